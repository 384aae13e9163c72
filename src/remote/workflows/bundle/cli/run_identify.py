"""Identifies the members of a gene family in a proteome: domains found by
the family's profile HMM (hmmsearch) and homologues of seed members found
by BLAST or DIAMOND, each filtered by its thresholds and merged as chosen.
The profile searched is the user's, or the built-in SBP profile when the
family asked for is SBP. Writes the candidate table with the evidence of
each protein, the family's ids and its protein sequences."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, search, seqio  # noqa: E402
from gfa_core.family import PREPARE  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, input_file, main, step_folder,  # noqa: E402
                              write_report, write_text_atomic)

BUNDLE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILT_IN_FAMILY = "SBP"
BUILT_IN_PROFILE = os.path.join(BUNDLE, "assets", "hmm", "SBP.hmm")
MERGE_MODES = ["hmm_plus_blast", "intersection", "union", "hmm", "blast"]
# What each mode keeps, and what it gives up, in the report's words.
MERGE_MEANING = {
    "hmm_plus_blast": "以 HMM 为主：HMM 找到的全部计入，BLAST 另外找到且 HMM 报告有该结构域（未达阈值）的也计入",
    "intersection": "两种方法都支持才计入：只被 HMM 找到的成员（与种子差异大的）不计入",
    "union": "任一方法支持即计入：BLAST 经其他结构域找到的蛋白也会计入",
    "hmm": "只用 HMM：只被 BLAST 找到的成员不计入",
    "blast": "只用 BLAST：与种子差异大、只被 HMM 找到的成员不计入",
}


def parse(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--proteome", default="")
    p.add_argument("--seeds", default="")
    p.add_argument("--hmm-profile", dest="hmm_profile", default="")
    p.add_argument("--family-name", dest="family_name", default="")
    p.add_argument("--hmm-combine-mode", dest="hmm_combine_mode", choices=["union", "intersection"], default="union")
    p.add_argument("--dom-i-evalue-max", dest="dom_i_evalue_max", type=float, default=0.01)
    p.add_argument("--hmm-cov-min", dest="hmm_cov_min", type=float, default=0.5)
    p.add_argument("--seq-evalue-max", dest="seq_evalue_max", type=float, default=1e-5)
    p.add_argument("--blast-program", dest="blast_program", choices=["blastp", "diamond"], default="blastp")
    p.add_argument("--blast-evalue", dest="blast_evalue", type=float, default=1e-5)
    p.add_argument("--blast-identity-min", dest="blast_identity_min", type=float, default=25.0)
    p.add_argument("--blast-cov-min", dest="blast_cov_min", type=float, default=0.2)
    p.add_argument("--seed-top-n", dest="seed_top_n", type=int, default=5)
    p.add_argument("--max-target-seqs", dest="max_target_seqs", type=int, default=500)
    p.add_argument("--merge-mode", dest="merge_mode", choices=MERGE_MODES, default="hmm_plus_blast")
    p.add_argument("--min-length", dest="min_length", type=int, default=50)
    p.add_argument("--max-length", dest="max_length", type=int, default=5000)
    p.add_argument("--retention-days", dest="retention_days", type=int, default=30)
    p.add_argument("--countdown-action", dest="countdown_action", choices=["continue", "stop"], default="stop")
    args = p.parse_args(argv)
    if not 0 <= args.hmm_cov_min <= 1 or not 0 <= args.blast_cov_min <= 1:
        raise StepFailure("覆盖度阈值须在 0 到 1 之间")
    if args.retention_days < 0 or args.seed_top_n < 1 or args.min_length > args.max_length:
        raise StepFailure("保留天数、种子数或长度范围无效")
    return args


def sweep(folder, days):
    """Removes the search files of earlier runs older than `days` days."""
    limit = time.time() - days * 86400
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and os.path.getmtime(path) < limit:
            os.remove(path)


def keep_best(table, hit, coverage):
    """Keeps in table[protein][profile] the hit's (i-Evalue, coverage, score)
    when it is the best domain so far."""
    best = table.setdefault(hit["target"], {}).get(hit["profile"])
    if best is None or (hit["i_evalue"], -coverage) < (best[0], -best[1]):
        table[hit["target"]][hit["profile"]] = (hit["i_evalue"], coverage, hit["score"])


def combined(by_protein, profiles_used, mode):
    """The proteins hit by every profile ("intersection") or by any."""
    if mode == "intersection":
        return {t for t, by in by_protein.items() if set(by) >= profiles_used}
    return set(by_protein)


def hmm_evidence(hits, profiles_used, args):
    """protein -> {profile -> (best i-Evalue, coverage, score)} of the domains
    that pass the thresholds and of every domain hmmsearch reported, and the
    proteins passing the combine mode."""
    passing, reported = {}, {}
    for hit in hits:
        coverage = (hit["hmm_to"] - hit["hmm_from"] + 1) / float(hit["qlen"])
        keep_best(reported, hit, coverage)
        if hit["i_evalue"] > args.dom_i_evalue_max or coverage < args.hmm_cov_min:
            continue
        if hit["seq_evalue"] > args.seq_evalue_max:
            continue
        keep_best(passing, hit, coverage)
    return passing, reported, combined(passing, profiles_used, args.hmm_combine_mode)


def family_profiles(args):
    """[(profile file, where it comes from)] to search. The built-in profile is
    SBP's, so it is searched only for that family: when no profile is given,
    or when the family asked for is SBP."""
    asked = args.family_name.strip()
    wants_built_in = asked.upper() == BUILT_IN_FAMILY
    profiles = []
    if args.hmm_profile:
        profiles.append((input_file(args.input_dir, args.hmm_profile, "HMM 模型文件"),
                         "用户提供的 %s" % args.hmm_profile))
    elif asked and not wants_built_in:
        raise StepFailure("内置的 HMM 模型只有 SBP 家族的；鉴定 %s 家族请提供该家族的 HMM 模型（hmm_profile）" % asked)
    if wants_built_in or not args.hmm_profile:
        profiles.append((BUILT_IN_PROFILE, "内置模型，由一条 SBP-box 共有序列及据其模拟的成员训练"))
    return profiles


def run(argv):
    args = parse(argv)
    folder = step_folder(args.workspace, "identify")
    work = os.path.join(folder, "search")
    os.makedirs(work, exist_ok=True)
    sweep(work, args.retention_days)
    log = os.path.join(folder, "tools.log")
    cpu = arguments.positive_cpu(args)

    profiles = family_profiles(args)
    if args.proteome:
        proteome = input_file(args.input_dir, args.proteome, "蛋白序列文件")
    else:
        proteome = earlier_result(args.workspace, PREPARE, "pep.fa")
    records = seqio.read_fasta(proteome, "protein", "蛋白序列文件")
    lengths = {name: len(seq.rstrip("*")) for name, _, seq in records}
    clean = os.path.join(work, "proteome.fa")
    seqio.write_fasta(clean, [(name, seq.rstrip("*")) for name, _, seq in records])

    names_by_file = [(profile_names_of(path), origin) for path, origin in profiles]
    hits = search.hmmsearch([path for path, _ in profiles], clean, os.path.join(work, "hmm"), cpu, log)
    profile_names = {hit["profile"] for hit in hits} | {n for names, _ in names_by_file for n in names}
    passing, reported, hmm_set = hmm_evidence(hits, profile_names, args)

    if args.seeds:
        seeds_path = input_file(args.input_dir, args.seeds, "种子序列文件")
        seed_records = seqio.read_fasta(seeds_path, "protein", "种子序列文件")
    else:
        ranked = sorted(hmm_set, key=lambda t: (-max(v[2] for v in passing[t].values()), t))
        top = set(ranked[:args.seed_top_n])
        seed_records = [r for r in records if r[0] in top]
    blast_set = set()
    best_blast = {}
    if seed_records:
        seeds_fa = os.path.join(work, "seeds.fa")
        seqio.write_fasta(seeds_fa, [(name, seq.rstrip("*")) for name, _, seq in seed_records])
        for hit in search.blast(args.blast_program, seeds_fa, clean, os.path.join(work, "db"),
                                args.blast_evalue, cpu, args.max_target_seqs, log):
            coverage = hit["length"] / float(hit["qlen"])
            if hit["pident"] < args.blast_identity_min or coverage < args.blast_cov_min:
                continue
            blast_set.add(hit["sseqid"])
            best = best_blast.get(hit["sseqid"])
            if best is None or hit["evalue"] < best["evalue"]:
                best_blast[hit["sseqid"]] = hit

    # A homologue BLAST adds must still carry the family's domain, if only
    # below the profile's thresholds: a seed's other domains bring in
    # proteins of other families.
    with_domain = combined(reported, profile_names, args.hmm_combine_mode)
    by_mode = {"hmm_plus_blast": hmm_set | (blast_set & with_domain), "intersection": hmm_set & blast_set,
               "union": hmm_set | blast_set, "hmm": hmm_set, "blast": blast_set}
    by_mode = {mode: sorted(t for t in found if args.min_length <= lengths.get(t, 0) <= args.max_length)
               for mode, found in by_mode.items()}
    family = by_mode[args.merge_mode]

    rows = ["protein\tlength\thmm_i_evalue\thmm_coverage\tblast_best_evalue\tblast_identity\tby_hmm\tby_blast\tin_family"]
    for name in sorted(set(passing) | blast_set | set(family)):
        # The best passing domain, else the best one reported below the thresholds.
        domains = passing.get(name) or reported.get(name)
        hmm_best = min(domains.values()) if domains else None
        b = best_blast.get(name)
        rows.append("\t".join([
            name, str(lengths.get(name, 0)),
            "%.3g" % hmm_best[0] if hmm_best else "", "%.3f" % hmm_best[1] if hmm_best else "",
            "%.3g" % b["evalue"] if b else "", "%.1f" % b["pident"] if b else "",
            "yes" if name in hmm_set else "no", "yes" if name in blast_set else "no",
            "yes" if name in family else "no"]))
    write_text_atomic(os.path.join(folder, "candidates.tsv"), "\n".join(rows) + "\n")
    by_name = {name: seq.rstrip("*") for name, _, seq in records}
    write_text_atomic(os.path.join(folder, "family_ids.txt"), "".join(name + "\n" for name in family))
    seqio.write_fasta(os.path.join(folder, "family.pep.fa"), [(name, by_name[name]) for name in family])
    # Refinement may add back a candidate; its sequences outlive the search files.
    candidates = sorted(set(passing) | blast_set | set(family))
    seqio.write_fasta(os.path.join(folder, "candidates.pep.fa"), [(name, by_name[name]) for name in candidates])
    if args.retention_days == 0:
        sweep(work, -1)
    discordant = sorted(hmm_set ^ blast_set)
    left_out = (hmm_set | blast_set) - set(family)
    family_name = args.family_name.strip() or ", ".join(n for names, _ in names_by_file for n in names)
    write_report(folder, "%s 家族鉴定" % family_name, [
        "- 家族成员：%d 个；HMM 找到 %d 个，BLAST 找到 %d 个（%s，种子 %d 条），两种方法都找到 %d 个" % (
            len(family), len(hmm_set), len(blast_set), args.blast_program, len(seed_records),
            len(hmm_set & blast_set)),
        "- 合并方式：%s（%s）" % (args.merge_mode, MERGE_MEANING[args.merge_mode]),
        "- 各合并方式的成员数：%s" % "，".join("%s %d 个" % (mode, len(by_mode[mode])) for mode in MERGE_MODES),
        "- 找到但未计入家族的候选：%d 个（见 candidates.tsv）" % len(left_out),
        "- 搜索的 HMM 模型：%s" % "；".join("%s（%s）" % (", ".join(names), origin) for names, origin in names_by_file),
        "- 仅一种方法支持的候选：%s" % (", ".join(discordant) or "无"),
    ])
    if not family:
        raise StepFailure("未鉴定到任何家族成员，请检查蛋白序列或放宽阈值（候选见 candidates.tsv）")
    if discordant and args.countdown_action == "stop":
        raise StepFailure("有 %d 个候选只被一种方法支持，已按设置停止；请查看 candidates.tsv 后再继续" % len(discordant))


def profile_names_of(path):
    """The NAME of each model in a profile file."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        names = [line.split()[1] for line in handle if line.startswith("NAME ") and len(line.split()) > 1]
    if not names:
        raise StepFailure("HMM 模型文件格式无效（没有 NAME 行）")
    return names


if __name__ == "__main__":
    main(run)
