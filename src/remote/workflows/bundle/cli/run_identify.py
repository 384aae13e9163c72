"""Identifies the members of a gene family in a proteome: domains found by
the family's profile HMM (hmmsearch) and homologues of seed members found
by BLAST or DIAMOND, each filtered by its thresholds and merged as chosen.
Writes the candidate table with the evidence of each protein, the family's
ids and its protein sequences."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, search, seqio  # noqa: E402
from gfa_core.family import PREPARE  # noqa: E402
from gfa_core.step_io import (StepFailure, earlier_result, input_file, main, step_folder,  # noqa: E402
                              write_report, write_text_atomic)

BUNDLE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAMILY_PROFILE = os.path.join(BUNDLE, "assets", "hmm", "SBP.hmm")


def parse(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--proteome", default="")
    p.add_argument("--seeds", default="")
    p.add_argument("--hmm-profile", dest="hmm_profile", default="")
    p.add_argument("--family-name", dest="family_name", default="SBP")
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
    p.add_argument("--merge-mode", dest="merge_mode", choices=["intersection", "union", "hmm", "blast"],
                   default="union")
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


def hmm_evidence(hits, profiles_used, args):
    """protein -> {profile -> (best i-Evalue, best coverage)} of the domains
    that pass both thresholds, and the proteins passing the combine mode."""
    passing = {}
    for hit in hits:
        coverage = (hit["hmm_to"] - hit["hmm_from"] + 1) / float(hit["qlen"])
        if hit["i_evalue"] > args.dom_i_evalue_max or coverage < args.hmm_cov_min:
            continue
        if hit["seq_evalue"] > args.seq_evalue_max:
            continue
        best = passing.setdefault(hit["target"], {}).get(hit["profile"])
        if best is None or (hit["i_evalue"], -coverage) < (best[0], -best[1]):
            passing[hit["target"]][hit["profile"]] = (hit["i_evalue"], coverage, hit["score"])
    if args.hmm_combine_mode == "intersection":
        chosen = {t for t, by in passing.items() if set(by) >= profiles_used}
    else:
        chosen = set(passing)
    return passing, chosen


def run(argv):
    args = parse(argv)
    folder = step_folder(args.workspace, "identify")
    work = os.path.join(folder, "search")
    os.makedirs(work, exist_ok=True)
    sweep(work, args.retention_days)
    log = os.path.join(folder, "tools.log")
    cpu = arguments.positive_cpu(args)

    if args.proteome:
        proteome = input_file(args.input_dir, args.proteome, "蛋白序列文件")
    else:
        proteome = earlier_result(args.workspace, PREPARE, "pep.fa")
    records = seqio.read_fasta(proteome, "protein", "蛋白序列文件")
    lengths = {name: len(seq.rstrip("*")) for name, _, seq in records}
    clean = os.path.join(work, "proteome.fa")
    seqio.write_fasta(clean, [(name, seq.rstrip("*")) for name, _, seq in records])

    profiles = [FAMILY_PROFILE]
    if args.hmm_profile:
        profiles.append(input_file(args.input_dir, args.hmm_profile, "HMM 模型文件"))
    hits = search.hmmsearch(profiles, clean, os.path.join(work, "hmm"), cpu, log)
    profile_names = {hit["profile"] for hit in hits} | set(profile_names_of(profiles))
    passing, hmm_set = hmm_evidence(hits, profile_names, args)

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

    merged = {"intersection": hmm_set & blast_set, "union": hmm_set | blast_set,
              "hmm": hmm_set, "blast": blast_set}[args.merge_mode]
    family = sorted(t for t in merged if args.min_length <= lengths.get(t, 0) <= args.max_length)

    rows = ["protein\tlength\thmm_i_evalue\thmm_coverage\tblast_best_evalue\tblast_identity\tby_hmm\tby_blast\tin_family"]
    for name in sorted(set(passing) | blast_set | set(family)):
        hmm_best = min(passing[name].values()) if name in passing else None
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
    write_report(folder, "%s 家族鉴定" % args.family_name, [
        "- HMM 鉴定：%d 个；BLAST 鉴定（%s，种子 %d 条）：%d 个" % (
            len(hmm_set), args.blast_program, len(seed_records), len(blast_set)),
        "- 合并方式：%s；家族成员：%d 个" % (args.merge_mode, len(family)),
        "- 仅一种方法支持的候选：%s" % (", ".join(discordant) or "无"),
    ])
    if not family:
        raise StepFailure("未鉴定到任何家族成员，请检查蛋白序列或放宽阈值（候选见 candidates.tsv）")
    if discordant and args.countdown_action == "stop":
        raise StepFailure("有 %d 个候选只被一种方法支持，已按设置停止；请查看 candidates.tsv 后再继续" % len(discordant))


def profile_names_of(profiles):
    names = []
    for path in profiles:
        with open(path, encoding="utf-8", errors="replace") as handle:
            names.extend(line.split()[1] for line in handle if line.startswith("NAME "))
    if not names:
        raise StepFailure("HMM 模型文件格式无效（没有 NAME 行）")
    return names


if __name__ == "__main__":
    main(run)
