"""Running and reading the sequence searches: hmmsearch domain tables and
BLAST or DIAMOND tabular hits."""

import os

from gfa_core.step_io import StepFailure, run_tool

BLAST_COLUMNS = "qseqid sseqid pident length qlen slen evalue bitscore qstart qend sstart send"


def hmmsearch(profiles, fasta, out_prefix, cpu, log):
    """Domain hits [dict] of one or more profile files against a FASTA."""
    hits = []
    for index, profile in enumerate(profiles):
        table = "%s.%d.domtbl" % (out_prefix, index)
        run_tool(["hmmsearch", "--noali", "--cpu", cpu, "--domtblout", table, profile, fasta], log)
        hits.extend(read_domtbl(table))
    return hits


def read_domtbl(path):
    hits = []
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            if line.startswith("#") or not line.strip():
                continue
            c = line.split()
            hits.append({
                "target": c[0], "tlen": int(c[2]), "profile": c[3], "qlen": int(c[5]),
                "seq_evalue": float(c[6]), "seq_score": float(c[7]), "i_evalue": float(c[12]),
                "score": float(c[13]), "hmm_from": int(c[15]), "hmm_to": int(c[16]),
                "ali_from": int(c[17]), "ali_to": int(c[18]), "env_from": int(c[19]), "env_to": int(c[20]),
            })
    return hits


def blast(program, queries, database_fasta, work_prefix, evalue, cpu, max_targets, log):
    """Tabular hits [dict] of `queries` against `database_fasta` with
    blastp or DIAMOND."""
    table = work_prefix + ".hits.tsv"
    if program == "diamond":
        run_tool(["diamond", "makedb", "--in", database_fasta, "-d", work_prefix + ".dmnd", "--quiet"], log)
        run_tool(["diamond", "blastp", "-q", queries, "-d", work_prefix + ".dmnd", "-o", table,
                  "--evalue", evalue, "--threads", cpu, "--max-target-seqs", max_targets, "--quiet",
                  "--sensitive", "--outfmt", "6"] + BLAST_COLUMNS.split(), log)
    elif program == "blastp":
        run_tool(["makeblastdb", "-in", database_fasta, "-dbtype", "prot", "-out", work_prefix + ".db"], log)
        run_tool(["blastp", "-query", queries, "-db", work_prefix + ".db", "-out", table, "-evalue", evalue,
                  "-num_threads", cpu, "-max_target_seqs", max_targets, "-seg", "no",
                  "-outfmt", "6 " + BLAST_COLUMNS], log)
    else:
        raise StepFailure("不支持的比对程序：%s" % program)
    return read_blast(table)


def read_blast(path):
    names = BLAST_COLUMNS.split()
    hits = []
    if not os.path.isfile(path):
        return hits
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            if not line.strip():
                continue
            row = dict(zip(names, line.rstrip("\n").split("\t")))
            for key in ("pident", "evalue", "bitscore"):
                row[key] = float(row[key])
            for key in ("length", "qlen", "slen", "qstart", "qend", "sstart", "send"):
                row[key] = int(row[key])
            hits.append(row)
    return hits
