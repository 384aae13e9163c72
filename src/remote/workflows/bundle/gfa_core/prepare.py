"""Genome preparation: from a genome FASTA and its GFF3 annotation to the
files every later step of the gene-family workflow reads. The whole
preparation (`genome_prepare`) and each of its substeps run the same
stages; a substep runs one stage and finds what it needs in the folders of
the substeps before it, or in the user's input files."""

import os
import re
import shutil

from gfa_core import gff, seqio
from gfa_core.step_io import StepFailure, input_file, write_text_atomic

# The stages in run order.
STAGE_NAMES = ["organize", "normalize_gff", "longest_transcript", "extract_pep", "extract_cds", "filter_fasta",
               "simplify_ncbi"]
PREPARED_STEP = "genome_prepare"
NCBI_ID = re.compile(r"^(?:[a-z]{2,4}\|)*([^|\s]+)\|?")


class Options:
    def __init__(self, args):
        self.input_dir = args.input_dir
        self.genome = getattr(args, "genome", "")
        self.gff = getattr(args, "gff", "")
        self.proteome = getattr(args, "proteome", "")
        self.feature_type = getattr(args, "feature_type", "mRNA") or "mRNA"
        self.min_length = int(getattr(args, "min_length", 30))


def run_stage(stage, options, find, folder):
    """Run one stage: `find(name)` gives the path of a file it reads."""
    RUNNERS[stage](options, find, folder)


def _organize(options, find, folder):
    genome = input_file(options.input_dir, options.genome, "基因组序列文件")
    annotation = input_file(options.input_dir, options.gff, "基因组注释文件（GFF3）")
    records = seqio.read_fasta(genome, "dna", "基因组序列文件")
    seqio.write_fasta(os.path.join(folder, "genome.fa"), [(name, seq) for name, _, seq in records])
    gff.read_gff3(annotation, "基因组注释文件")
    shutil.copyfile(annotation, os.path.join(folder, "annotation.gff3"))
    write_text_atomic(os.path.join(folder, "chromosomes.tsv"),
                      "".join("%s\t%d\n" % (name, len(seq)) for name, _, seq in records))


def _normalize_gff(options, find, folder):
    features = gff.read_gff3(find("annotation.gff3"), "基因组注释文件")
    # Parents before children at one position, so readers meet genes first.
    rank = {"gene": 0, options.feature_type: 1, "exon": 2, "CDS": 3}
    features.sort(key=lambda f: (f["seqid"], f["start"], rank.get(f["type"], 4), -f["end"]))
    lines = ["##gff-version 3"]
    for f in features:
        attributes = ";".join("%s=%s" % (k, v) for k, v in f["attributes"].items())
        lines.append("\t".join([f["seqid"], "zelqa", f["type"], str(f["start"]), str(f["end"]), ".",
                                f["strand"], f["phase"], attributes]))
    write_text_atomic(os.path.join(folder, "annotation.gff3"), "\n".join(lines) + "\n")


def _longest_transcript(options, find, folder):
    chosen = gff.transcripts(gff.read_gff3(find("annotation.gff3"), "基因组注释文件"),
                             options.feature_type, "基因组注释文件")
    longest = gff.longest_per_gene(chosen)
    write_text_atomic(os.path.join(folder, "longest.tsv"), "gene\ttranscript\tcds_length\n" + "".join(
        "%s\t%s\t%d\n" % (t["gene"], t["id"], gff.coding_length(t)) for t in longest))
    write_text_atomic(os.path.join(folder, "genes.tsv"), "gene\ttranscript\tseqid\tstart\tend\tstrand\n" + "".join(
        "%s\t%s\t%s\t%d\t%d\t%s\n" % (t["gene"], t["id"], t["seqid"], t["start"], t["end"], t["strand"])
        for t in sorted(longest, key=lambda t: (t["seqid"], t["start"]))))


def read_longest(path):
    with open(path, encoding="utf-8") as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle][1:]
    return {transcript: gene for gene, transcript, _ in rows}


def _chosen_longest(options, find):
    genome = {name: seq for name, _, seq in seqio.read_fasta(find("genome.fa"), "dna", "基因组序列文件")}
    chosen = gff.transcripts(gff.read_gff3(find("annotation.gff3"), "基因组注释文件"),
                             options.feature_type, "基因组注释文件")
    longest = read_longest(find("longest.tsv"))
    return genome, [(gene, chosen[transcript]) for transcript, gene in longest.items() if transcript in chosen]


def _extract_pep(options, find, folder):
    if options.proteome:
        _pep_from_proteome(options, find, folder)
        return
    genome, pairs = _chosen_longest(options, find)
    records = [(gene, seqio.translate(gff.spliced(genome, t, "cds", "基因组注释文件"))) for gene, t in pairs]
    seqio.write_fasta(os.path.join(folder, "pep.fa"), records)


def _pep_from_proteome(options, find, folder):
    """The user's proteome, kept for the longest transcript of each gene and
    named by its gene."""
    path = input_file(options.input_dir, options.proteome, "蛋白序列文件")
    longest = read_longest(find("longest.tsv"))
    genes = set(longest.values())
    records = []
    for name, _, sequence in seqio.read_fasta(path, "protein", "蛋白序列文件"):
        name = simple_id(name)
        gene = longest.get(name, name if name in genes else None)
        if gene is not None:
            records.append((gene, sequence.rstrip("*")))
    if not records:
        raise StepFailure("蛋白序列文件中的序列名称与注释中的基因或转录本都不对应")
    seqio.write_fasta(os.path.join(folder, "pep.fa"), records)


def _extract_cds(options, find, folder):
    genome, pairs = _chosen_longest(options, find)
    seqio.write_fasta(os.path.join(folder, "cds.fa"),
                      [(gene, gff.spliced(genome, t, "cds", "基因组注释文件")) for gene, t in pairs])


def _filter_fasta(options, find, folder):
    """Drops proteins with an internal stop or shorter than the minimum."""
    kept = [(name, seq) for name, _, seq in seqio.read_fasta(find("pep.fa"), "protein", "蛋白序列")
            if "*" not in seq.rstrip("*") and len(seq) >= options.min_length]
    if not kept:
        raise StepFailure("过滤后没有剩余的蛋白序列（最短长度 %d）" % options.min_length)
    seqio.write_fasta(os.path.join(folder, "pep.fa"), kept)


def simple_id(name):
    """"ref|XP_001.1|" or "lcl|XP_001.1" -> "XP_001.1"."""
    match = NCBI_ID.match(name)
    return match.group(1) if match else name


def _simplify_ncbi(options, find, folder):
    records = []
    seen = set()
    for name, _, sequence in seqio.read_fasta(find("pep.fa"), "protein", "蛋白序列"):
        name = simple_id(name)
        if name in seen:
            raise StepFailure("简化序列名称后出现重复：%s" % name)
        seen.add(name)
        records.append((name, sequence))
    seqio.write_fasta(os.path.join(folder, "pep.fa"), records)


RUNNERS = {"organize": _organize, "normalize_gff": _normalize_gff, "longest_transcript": _longest_transcript,
           "extract_pep": _extract_pep, "extract_cds": _extract_cds, "filter_fasta": _filter_fasta,
           "simplify_ncbi": _simplify_ncbi}
