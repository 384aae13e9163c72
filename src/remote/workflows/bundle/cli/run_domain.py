"""Annotates the domains of the family's proteins with hmmsearch against
the profile set the bundle ships (and the user's own profiles, if given).
Writes the domain table and the domain figure."""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, search, seqio, svg  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402

PROFILES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "assets", "hmm")


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--hmm-profile", dest="hmm_profile", default="")
    p.add_argument("--evalue", type=float, default=1e-3)
    args = p.parse_args(argv)
    members = family.members(args.workspace)
    folder = step_folder(args.workspace, "domain")
    pep = os.path.join(folder, "family.pep.fa")
    seqio.write_fasta(pep, members)
    profiles = sorted(glob.glob(os.path.join(PROFILES, "*.hmm")))
    if args.hmm_profile:
        profiles.append(input_file(args.input_dir, args.hmm_profile, "HMM 模型文件"))
    if not profiles:
        raise StepFailure("没有可用的结构域模型")
    hits = [h for h in search.hmmsearch(profiles, pep, os.path.join(folder, "hmm"),
                                        arguments.positive_cpu(args), os.path.join(folder, "tools.log"))
            if h["i_evalue"] <= args.evalue]
    hits.sort(key=lambda h: (h["target"], h["ali_from"]))
    rows = ["protein\tdomain\tstart\tend\thmm_from\thmm_to\ti_evalue\tscore"]
    rows += ["%s\t%s\t%d\t%d\t%d\t%d\t%.3g\t%.1f" % (h["target"], h["profile"], h["env_from"], h["env_to"],
                                                   h["hmm_from"], h["hmm_to"], h["i_evalue"], h["score"])
             for h in hits]
    write_text_atomic(os.path.join(folder, "domains.tsv"), "\n".join(rows) + "\n")
    names = sorted({h["profile"] for h in hits})
    boxes = [(h["target"], names.index(h["profile"]), h["env_from"], h["env_to"]) for h in hits]
    svg.protein_figure(members, boxes, names, os.path.join(folder, "domain.svg"), "%s 结构域分布" % args.prefix)
    without = [name for name, _ in members if name not in {h["target"] for h in hits}]
    write_report(folder, "结构域注释", [
        "- 模型：%s" % ", ".join(os.path.basename(path) for path in profiles),
        "- 结构域：%d 个，分布于 %d 个成员；无结构域的成员：%s" % (
            len(hits), len(members) - len(without), ", ".join(without) or "无")])


if __name__ == "__main__":
    main(run)
