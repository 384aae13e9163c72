"""The upstream processing of the methylation workflow: from paired-end
bisulfite reads to methylation calls per cytosine, by the three-letter
method, one library at a time and several at once.

    methyl_pipeline.py --stage methylseq_upstream --input-dir D --workspace W
                       --config-file F [--prefix P] [--job-id J]

F holds the step's settings, named as in the published parameter schema the
catalogue keeps for the step. The genome is converted in silico twice (C->T
of the top strand, G->A: C->T of the bottom strand), each copy indexed with
Bowtie 2 (once per run, or the index given in `bismark_index`). Per library
of the sample sheet: fastp trims the reads; read 1 is converted C->T and
read 2 G->A (a non-directional library also the other way round), each
strand aligned on its own (end-to-end, concordant pairs only); a pair keeps
its best alignment over the strands when it is unique (a tie between
strands, or a low mapping quality, drops it); the original read bases go
back into the alignment; samtools removes duplicates by position; the
methylation of every cytosine the reads cover is counted with its strand
and context (CpG, CHG, CHH, from the genome), the overlapping part of the
two mates counted once. Everything is written into W/<stage>/ at once: the
folder is built beside it and renamed into place, so a failure leaves no
result folder.

A setting the pipeline has a use for is honoured; any other set to a value
other than its default is refused by name, never ignored.
Python 3.9 and the standard library only.
"""

import gzip
import heapq
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, write_text_atomic  # noqa: E402
from zelqa_upstream import upstream_kit  # noqa: E402
from zelqa_upstream.upstream_kit import (  # noqa: E402
    RUNNING, SAMPLE_NAME, flag, number, percent, pipe, run_all, run_tool, text, write_tsv)

STAGE = "methylseq_upstream"
HERE = os.path.dirname(os.path.abspath(__file__))
# Each setting's default as the catalogue shows it (its configDefaults over
# the schema's default); a setting left at it asks for nothing.
DEFAULTS_FILE = os.path.join(HERE, "methyl_defaults.json")

# The settings this pipeline puts to use.
USED = {
    "input", "outdir", "fasta", "save_reference", "bismark_index", "aligner", "comprehensive", "clip_r1", "clip_r2",
    "three_prime_clip_r1", "three_prime_clip_r2", "nextseq_trim", "length_trim", "non_directional",
    "relax_mismatches", "num_mismatches", "meth_cutoff", "no_overlap", "ignore_r1", "ignore_r2", "ignore_3prime_r1",
    "ignore_3prime_r2", "minins", "maxins", "save_align_intermeds", "save_trimmed", "skip_trimming",
    "skip_deduplication", "multiqc_title", "max_cpus",
}
# Parts of the published pipeline this one never runs: the value that
# leaves each out asks for what already happens.
NOT_RUN = {"skip_fastqc": (True, "FastQC"), "skip_multiqc": (True, "MultiQC"),
           "run_qualimap": (False, "Qualimap（比对摘要见 qc/summary.tsv）")}
# The published aligner choice: its default stands for this pipeline's own
# three-letter alignment with Bowtie 2; the other two are not here.
OWN_ALIGNER = "bismark"

# The strands a pair may come from: (name, read 1 conversion, read 2
# conversion, genome copy, the fragment orientation Bowtie 2 leaves out).
# A directional library has the first two; a non-directional one all four.
STRANDS = (("OT", "CT", "GA", "CT", "--norc"), ("OB", "CT", "GA", "GA", "--nofw"),
           ("CTOT", "GA", "CT", "CT", "--nofw"), ("CTOB", "GA", "CT", "GA", "--norc"))
CONVERT = {"CT": bytes.maketrans(b"Cc", b"TT"), "GA": bytes.maketrans(b"Gg", b"AA")}
COMPLEMENT = bytes.maketrans(b"ACGTNacgtn", b"TGCANtgcan")
# The index layout of the usual bisulfite genome preparation, so that an
# index made by it (or saved by this pipeline) can be given back.
INDEX_PARTS = {"CT": ("CT_conversion", "BS_CT"), "GA": ("GA_conversion", "BS_GA")}
SUFFIX = {"CT": "_CT_converted", "GA": "_GA_converted"}
# A pair whose chosen alignment has a mate below this mapping quality is
# placed ambiguously within its strand (Bowtie 2 gives 0 and 1 to equally
# good other placements, and low values to barely aligned ones).
MIN_MAPQ = 10
# Insert sizes and the alignment score floor of the usual bisulfite settings.
MAXINS = 500
SCORE_MIN_SLOPE = 0.2
# Calls at positions this far behind the current read are final and written
# out, so the counters hold only a window of each chromosome.
FLUSH_SPAN = 100000
BAM_EXCLUDE = "0xF0C"  # unmapped, mate unmapped, secondary, QC fail, duplicate, supplementary
CONTEXTS = ("CpG", "CHG", "CHH")


def parser():
    return upstream_kit.parser("甲基化上游处理（fastp / Bowtie 2 三字母比对 / samtools / 甲基化提取）")


# ---------------------------------------------------------------- settings

def load_defaults():
    return upstream_kit.load_defaults(DEFAULTS_FILE, "methylseq")


def settings(config, input_dir):
    """The run's settings from the step's configuration, checked."""
    s = {"skipped": upstream_kit.check_unsupported(config, load_defaults(), USED, NOT_RUN)}
    aligner = text(config, "aligner") or OWN_ALIGNER
    if aligner != OWN_ALIGNER:
        raise StepFailure("本流程不支持此参数：aligner=%s（本流程以 Bowtie 2 三字母法比对，对应默认值 %s）"
                          % (aligner, OWN_ALIGNER))
    s.update(upstream_kit.sheet_and_genome(config, input_dir))
    given = text(config, "bismark_index")
    s["index"] = ""
    if given:
        s["index"] = given if os.path.isabs(given) else os.path.join(input_dir, given)
        if not os.path.exists(s["index"]):
            raise StepFailure("亚硫酸盐基因组索引不存在（bismark_index）：%s" % given)
    s["comprehensive"] = flag(config, "comprehensive", False)
    s["non_directional"] = flag(config, "non_directional", False)
    s["no_overlap"] = flag(config, "no_overlap", True)
    s["skip_trimming"] = flag(config, "skip_trimming", False)
    s["skip_dedup"] = flag(config, "skip_deduplication", False)
    s["save_reference"] = flag(config, "save_reference", False)
    s["save_trimmed"] = flag(config, "save_trimmed", False)
    s["save_intermediate"] = flag(config, "save_align_intermeds", False)
    s["clip"] = {key: number(config, key, int, least=0) or 0
                 for key in ("clip_r1", "clip_r2", "three_prime_clip_r1", "three_prime_clip_r2")}
    s["nextseq"] = number(config, "nextseq_trim", int, least=0) or 0
    s["length"] = number(config, "length_trim", int, least=1) or 0
    slope = SCORE_MIN_SLOPE
    if flag(config, "relax_mismatches", False):
        slope = number(config, "num_mismatches", float, above=0)
        slope = 0.6 if slope is None else slope
    s["score_min"] = "L,0,-%g" % slope
    s["minins"] = number(config, "minins", int, least=0) or 0
    s["maxins"] = number(config, "maxins", int, least=1) or MAXINS
    if s["minins"] > s["maxins"]:
        raise StepFailure("参数 minins 不能大于 maxins")
    s["cutoff"] = number(config, "meth_cutoff", int, least=1) or 1
    # bases left out of the calls at each read's 5' and 3' ends, per mate
    s["ignore"] = {1: (number(config, "ignore_r1", int, least=0) or 0,
                       number(config, "ignore_3prime_r1", int, least=0) or 0),
                   2: (number(config, "ignore_r2", int, least=0) or 0,
                       number(config, "ignore_3prime_r2", int, least=0) or 0)}
    s["title"] = text(config, "multiqc_title")
    s["max_cpus"] = number(config, "max_cpus", int, least=1)
    return s


# ---------------------------------------------------------------- sample sheet

def read_sheet(path, name, input_dir):
    """The libraries of the sample sheet (sample,fastq_1,fastq_2 and an
    optional group), in sheet order: id (the sample), group, read files
    (rows of one sample are runs of one library, joined)."""
    def group_of(group, where):
        if group and not SAMPLE_NAME.match(group):
            raise StepFailure("%s的分组名无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, group))
        return group
    return upstream_kit.sample_runs(path, name, input_dir, "group", "group", group_of, "分组")


def sheet_files(input_dir, name):
    """The read files the sample sheet `name` names, read and checked as the
    run reads them, for the plan to list: (library, column, path relative to
    the input folder), in sheet order."""
    return upstream_kit.listed_reads(read_sheet(input_file(input_dir, name, "样本表"), name, input_dir), input_dir)


# ---------------------------------------------------------------- genome

def fasta_records(path):
    """(name, sequence in upper case as bytes) of each FASTA record in file
    order, one at a time (the file is checked beforehand)."""
    opener = gzip.open if path.endswith(".gz") else open
    name, parts = None, []
    with opener(path, "rb") as handle:
        for line in handle:
            if line.startswith(b">"):
                if name is not None:
                    yield name, b"".join(parts).upper()
                name, parts = line[1:].split()[0].decode("utf-8", "replace"), []
            else:
                parts.append(line.strip())
    if name is not None:
        yield name, b"".join(parts).upper()


def converted_genomes(fasta, folder):
    """The two converted copies of the genome as FASTA files: conversion -> path."""
    paths = {kind: os.path.join(folder, "genome_%s.fa" % kind) for kind in CONVERT}
    handles = {kind: open(path, "wb") for kind, path in paths.items()}
    try:
        for name, sequence in fasta_records(fasta):
            for kind, handle in handles.items():
                handle.write(b">%s%s\n" % (name.encode("utf-8"), SUFFIX[kind].encode("ascii")))
                converted = sequence.translate(CONVERT[kind])
                for start in range(0, len(converted), 80):
                    handle.write(converted[start:start + 80] + b"\n")
    finally:
        for handle in handles.values():
            handle.close()
    return paths


def bisulfite_index(s, work, log, cpu, lengths):
    """The two index prefixes (conversion -> prefix): built from the FASTA,
    or the given ones checked against its sequence names; and whether built."""
    if not s["index"]:
        folder = os.path.join(work, "index", "Bisulfite_Genome")
        os.makedirs(folder)
        genomes = converted_genomes(s["fasta"], os.path.join(work, "index"))
        prefixes = {}
        for kind, (sub, base) in INDEX_PARTS.items():
            os.makedirs(os.path.join(folder, sub))
            prefixes[kind] = os.path.join(folder, sub, base)
        threads = str(max(1, cpu // 2))
        run_all(lambda job: run_tool(["bowtie2-build", "--threads", threads, "-q", genomes[job["id"]],
                                      prefixes[job["id"]]], log),
                [{"id": kind} for kind in INDEX_PARTS], min(2, cpu))
        for path in genomes.values():
            os.remove(path)
        return prefixes, True
    given = upstream_kit.unpacked_index(s["index"], work, "亚硫酸盐基因组索引")
    if not os.path.isdir(given):
        raise StepFailure("亚硫酸盐基因组索引（bismark_index）须为文件夹或其 .tar.gz 压缩包：%s" % s["index"])
    found = upstream_kit.index_prefixes(given)
    prefixes = {}
    for kind, (_, base) in INDEX_PARTS.items():
        matching = [prefix for prefix in found if os.path.basename(prefix) == base]
        if len(matching) != 1:
            raise StepFailure("亚硫酸盐基因组索引中应恰有一套 %s 索引（Bisulfite_Genome/%s/%s.*.bt2），找到 %d 套"
                              % (base, INDEX_PARTS[kind][0], base, len(matching)))
        names = upstream_kit.index_names(matching[0], "亚硫酸盐基因组索引 %s " % base)
        if names != {name + SUFFIX[kind] for name in lengths}:
            raise StepFailure("亚硫酸盐基因组索引 %s 的序列名与参考基因组 FASTA 不一致，请确认两者来自同一版本" % base)
        prefixes[kind] = matching[0]
    return prefixes, False


# ---------------------------------------------------------------- reads

def fastq_pairs(r1, r2):
    """(name, read 1 sequence, read 2 sequence) of each pair, as bytes."""
    opener = (lambda path: gzip.open(path, "rb")) if r1.endswith(".gz") else (lambda path: open(path, "rb"))
    with opener(r1) as one, opener(r2) as two:
        while True:
            head = one.readline()
            if not head:
                return
            seq1 = one.readline().rstrip(b"\r\n")
            one.readline()
            one.readline()
            two.readline()
            seq2 = two.readline().rstrip(b"\r\n")
            two.readline()
            two.readline()
            name = head[1:].split()[0] if head[1:].split() else b""
            if name.endswith((b"/1", b"/2")):
                name = name[:-2]
            yield name, seq1, seq2


def convert_reads(reads, scratch, kinds):
    """The reads converted for alignment, renamed by their number in the
    file: (read 1 conversion, read 2 conversion) -> (path 1, path 2)."""
    paths = {pair: (os.path.join(scratch, "R1_%s.fq" % pair[0]), os.path.join(scratch, "R2_%s.fq" % pair[1]))
             for pair in kinds}
    handles = {pair: (open(p1, "wb"), open(p2, "wb")) for pair, (p1, p2) in paths.items()}
    try:
        with (gzip.open(reads[0], "rb") if reads[0].endswith(".gz") else open(reads[0], "rb")) as one, \
                (gzip.open(reads[1], "rb") if reads[1].endswith(".gz") else open(reads[1], "rb")) as two:
            index = 0
            while True:
                record1 = [one.readline() for _ in range(4)]
                record2 = [two.readline() for _ in range(4)]
                if not record1[0] or not record2[0]:
                    break
                head = b"@%d\n" % index
                for (c1, c2), (h1, h2) in handles.items():
                    h1.write(head + record1[1].translate(CONVERT[c1]) + b"+\n" + record1[3])
                    h2.write(head + record2[1].translate(CONVERT[c2]) + b"+\n" + record2[3])
                index += 1
    finally:
        for h1, h2 in handles.values():
            h1.close()
            h2.close()
    return paths


def revcomp(sequence):
    return sequence.translate(COMPLEMENT)[::-1]


def aligned_pairs(stream, strand):
    """(read number, strand, score sum, lower mapping quality, the two SAM
    records as field lists) of each aligned pair Bowtie 2 writes."""
    held = None
    for line in stream:
        if line.startswith(b"@"):
            continue
        fields = line.rstrip(b"\n").split(b"\t")
        if held is None:
            held = fields
            continue
        first, second = held, fields
        held = None
        if first[0] != second[0]:
            raise StepFailure("Bowtie 2 的输出中读段对不完整（%s）" % first[0].decode("ascii", "replace"))
        score = 0
        for record in (first, second):
            for tag in record[11:]:
                if tag.startswith(b"AS:i:"):
                    score += int(tag[5:])
        yield int(first[0]), strand, score, min(int(first[4]), int(second[4])), (first, second)


def pick_pairs(streams, counts):
    """The chosen alignment of each read number, in read order, over the
    strands' streams: the best score when no other strand ties it and both
    mates are placed confidently."""
    for _, group in _by_number(heapq.merge(*streams, key=lambda item: item[0])):
        best = max(item[2] for item in group)
        top = [item for item in group if item[2] == best]
        if len(top) > 1:
            counts["ambiguous"] += 1
            continue
        chosen = top[0]
        if chosen[3] < MIN_MAPQ:
            counts["low_mapq"] += 1
            continue
        counts[chosen[1]] += 1
        yield chosen


def _by_number(items):
    group, current = [], None
    for item in items:
        if item[0] != current:
            if group:
                yield current, group
            group, current = [], item[0]
        group.append(item)
    if group:
        yield current, group


def restored_records(chosen, originals, strand_table):
    """SAM text of the chosen pairs with the reads' own names and original
    bases (the converted ones never leave this function), the reference
    names of the genome, and the conversions as XR/XG tags."""
    position = -1
    for number_, strand, _, _, records in chosen:
        while position < number_:
            name, seq1, seq2 = next(originals)
            position += 1
        _, read1, read2, genome, _ = strand_table[strand]
        lines = []
        for record, original, conversion in zip(records, (seq1, seq2), (read1, read2)):
            flag_ = int(record[1])
            sequence = revcomp(original) if flag_ & 16 else original
            if len(sequence) != len(record[9]):
                raise StepFailure("比对结果与读段长度不一致（读段 %s）" % name.decode("ascii", "replace"))
            reference = record[2][:-len(SUFFIX[genome])] if record[2].endswith(SUFFIX[genome].encode()) else record[2]
            mate = record[6]
            if mate not in (b"=", b"*") and mate.endswith(SUFFIX[genome].encode()):
                mate = mate[:-len(SUFFIX[genome])]
            tags = [tag for tag in record[11:] if tag.startswith(b"AS:i:")]
            tags += [b"XR:Z:" + conversion.encode(), b"XG:Z:" + genome.encode()]
            lines.append(b"\t".join([name, record[1], reference] + record[3:6] + [mate, record[7], record[8],
                                                                                  sequence, record[10]] + tags))
        yield b"\n".join(lines) + b"\n"


def align_library(s, prefixes, reads, scratch, log, threads, header, target):
    """Each strand aligned, the pairs chosen and restored, written name
    grouped through samtools fixmate into a coordinate-sorted BAM; returns
    the counts of pairs per outcome."""
    strands = STRANDS if s["non_directional"] else STRANDS[:2]
    converted = convert_reads(reads, scratch, sorted({(read1, read2) for _, read1, read2, _, _ in strands}))
    counts = {"ambiguous": 0, "low_mapq": 0}
    counts.update({strand[0]: 0 for strand in STRANDS})
    table = {strand[0]: strand for strand in STRANDS}
    each = str(max(1, int(threads) // len(strands)))

    def feed(sink):
        processes, errors, finished = [], [], False
        try:
            for name, read1, read2, genome, leave_out in strands:
                one, two = converted[(read1, read2)]
                command = [upstream_kit.require_tool("bowtie2"), "-p", each, "--reorder", "--no-unal", "--no-hd",
                           "-q", "--end-to-end", "--no-mixed", "--no-discordant", "--dovetail", leave_out,
                           "--score-min", s["score_min"], "-I", str(s["minins"]), "-X", str(s["maxins"]),
                           "-x", prefixes[genome], "-1", one, "-2", two]
                with open(log, "a", encoding="utf-8") as handle:
                    handle.write("$ %s\n" % " ".join(command))
                error = tempfile.TemporaryFile()
                errors.append(error)
                processes.append((name, RUNNING.start(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                      stderr=error)))
            sink.write(header)
            streams = [aligned_pairs(process.stdout, name) for name, process in processes]
            originals = fastq_pairs(*reads)
            for text_ in restored_records(pick_pairs(streams, counts), originals, table):
                sink.write(text_)
            finished = True
        finally:
            for _, process in processes:
                if not finished and process.poll() is None:
                    process.terminate()
                process.stdout.close()
                process.wait()
                RUNNING.finished(process)
        with open(log, "a", encoding="utf-8") as handle:
            for (name, process), error in zip(processes, errors):
                error.seek(0)
                said = error.read().decode("utf-8", "replace")
                error.close()
                handle.write("[%s]\n%s" % (name, said))
                if process.returncode != 0:
                    raise StepFailure("bowtie2 运行失败（%s 链，退出码 %d）：%s"
                                      % (name, process.returncode, said.strip()[-1500:]))

    pipe([["samtools", "fixmate", "-m", "-u", "-", "-"],
          ["samtools", "sort", "-@", max(0, int(threads) - 1), "-m", "256M", "-T", os.path.join(scratch, "sort"),
           "-o", target, "-"]], log, feed=feed)
    for paths in converted.values():
        for path in paths:
            os.remove(path)
    return counts


# ---------------------------------------------------------------- methylation calls

_CIGAR = re.compile(rb"(\d+)([MIDNSHP=X])")
C, G, T, A = ord("C"), ord("G"), ord("T"), ord("A")


def reference_length(cigar):
    return sum(int(size) for size, op in _CIGAR.findall(cigar) if op in b"MDN=X")


class Calls:
    """The methylation calls of one library, written per context as the
    usual coverage files (chromosome, position, position, percentage,
    methylated, unmethylated; one line per cytosine, each strand's C its
    own line), and the CpG calls once more with a CpG's two strands summed
    (chromosome, the + strand C's position, the G's position, percentage,
    methylated, unmethylated), which only the genome can pair rightly.
    Holds one chromosome's sequence and the counters of the positions within
    FLUSH_SPAN behind the current read: position -> [methylated,
    unmethylated] per written context, and per CpG for the summed file."""

    def __init__(self, s, paths, merged_path):
        self.cutoff = s["cutoff"]
        self.files = {context: gzip.open(path, "wt", encoding="ascii") for context, path in paths.items()}
        self.counters = {context: {} for context in paths}
        self.merged_file = gzip.open(merged_path, "wt", encoding="ascii")
        # the + strand C's position -> counts of both strands
        self.merged = {}
        self.totals = {context: [0, 0] for context in CONTEXTS}
        self.chrom = None
        self.flushed = 0

    @staticmethod
    def _write(out, chrom, position, end, methylated, unmethylated):
        covered = methylated + unmethylated
        out.write("%s\t%d\t%d\t%.6g\t%d\t%d\n" % (chrom, position + 1, end + 1, 100.0 * methylated / covered,
                                                      methylated, unmethylated))

    def flush(self, below):
        for context, counter in self.counters.items():
            positions = sorted(position for position in counter if position < below)
            out = self.files[context]
            for position in positions:
                methylated, unmethylated = counter.pop(position)
                if methylated + unmethylated >= self.cutoff:
                    self._write(out, self.chrom, position, position, methylated, unmethylated)
        # a CpG whose G is at `below` or after may still gain calls
        for position in sorted(position for position in self.merged if position + 1 < below):
            methylated, unmethylated = self.merged.pop(position)
            if methylated + unmethylated >= self.cutoff:
                self._write(self.merged_file, self.chrom, position, position + 1, methylated, unmethylated)
        self.flushed = below

    def close(self):
        if self.chrom is not None:
            self.flush(float("inf"))
        for handle in list(self.files.values()) + [self.merged_file]:
            handle.close()


def extract(s, bam, fasta, calls, log):
    """Walks the CIGAR of every kept read of the coordinate-sorted BAM and
    counts each cytosine call; returns the number of pairs read."""
    ignore = s["ignore"]
    no_overlap = s["no_overlap"]
    genome = fasta_records(fasta)
    sequence, length = b"", 0
    pairs = 0
    totals = calls.totals
    counters = calls.counters
    merged = calls.merged
    error = tempfile.TemporaryFile()
    process = RUNNING.start([upstream_kit.require_tool("samtools"), "view", "-F", BAM_EXCLUDE, bam],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=error)
    try:
        for line in process.stdout:
            fields = line.rstrip(b"\n").split(b"\t")
            flags = int(fields[1])
            chrom = fields[2].decode("utf-8", "replace")
            start = int(fields[3]) - 1
            if chrom != calls.chrom:
                if calls.chrom is not None:
                    calls.flush(float("inf"))
                # the BAM keeps the FASTA's order, so the genome is read once
                for name, sequence in genome:
                    if name == chrom:
                        break
                else:
                    raise StepFailure("比对中的序列 %s 不在参考基因组中" % chrom)
                length = len(sequence)
                calls.chrom, calls.flushed = chrom, 0
            elif start - calls.flushed > FLUSH_SPAN:
                calls.flush(start)
            if flags & 64:
                pairs += 1
            top = b"XG:Z:CT" in fields[11:]
            reverse = bool(flags & 16)
            read = fields[9]
            size = len(read)
            mate = 2 if flags & 128 else 1
            five, three = ignore[mate]
            if reverse:
                low, high = three, size - five
            else:
                low, high = five, size - three
            # read 2's calls where read 1 covers the fragment too are left out
            skip_from = skip_to = -1
            if no_overlap and mate == 2 and fields[6] == b"=":
                for tag in fields[11:]:
                    if tag.startswith(b"MC:Z:"):
                        skip_from = int(fields[7]) - 1
                        skip_to = skip_from + reference_length(tag[5:])
                        break
            reference, query = start, 0
            for size_text, op in _CIGAR.findall(fields[5]):
                step = int(size_text)
                if op in b"M=X":
                    end = reference + step
                    found = sequence.find(b"C" if top else b"G", reference, end)
                    while found != -1:
                        offset = query + found - reference
                        if low <= offset < high and not skip_from <= found < skip_to:
                            base = read[offset]
                            if top:
                                state = 0 if base == C else 1 if base == T else -1
                                if state >= 0 and found + 1 < length:
                                    after = sequence[found + 1]
                                    if after == G:
                                        context = "CpG"
                                    elif after == ord("N") or found + 2 >= length or sequence[found + 2] == ord("N"):
                                        context = None
                                    else:
                                        context = "CHG" if sequence[found + 2] == G else "CHH"
                                else:
                                    context = None
                            else:
                                state = 0 if base == G else 1 if base == A else -1
                                if state >= 0 and found >= 1:
                                    before = sequence[found - 1]
                                    if before == C:
                                        context = "CpG"
                                    elif before == ord("N") or found < 2 or sequence[found - 2] == ord("N"):
                                        context = None
                                    else:
                                        context = "CHG" if sequence[found - 2] == C else "CHH"
                                else:
                                    context = None
                            if context is not None:
                                totals[context][state] += 1
                                if context == "CpG":
                                    site = found if top else found - 1
                                    summed = merged.get(site)
                                    if summed is None:
                                        merged[site] = summed = [0, 0]
                                    summed[state] += 1
                                counter = counters.get(context)
                                if counter is not None:
                                    counted = counter.get(found)
                                    if counted is None:
                                        counter[found] = counted = [0, 0]
                                    counted[state] += 1
                        found = sequence.find(b"C" if top else b"G", found + 1, end)
                    reference = end
                    query += step
                elif op in b"IS":
                    query += step
                elif op in b"DN":
                    reference += step
    finally:
        process.stdout.close()
        process.wait()
        RUNNING.finished(process)
    error.seek(0)
    said = error.read().decode("utf-8", "replace")
    error.close()
    with open(log, "a", encoding="utf-8") as handle:
        handle.write(said)
    if process.returncode != 0:
        raise StepFailure("samtools view 运行失败（退出码 %d）：%s" % (process.returncode, said.strip()[-1500:]))
    return pairs


# ---------------------------------------------------------------- one library

def process_library(s, library, prefixes, lengths, out, work, threads):
    """Trimming, alignment, duplicates and methylation calls of one library;
    returns its numbers for the report."""
    name = library["id"]
    log = os.path.join(out, "qc", "logs", name + ".log")
    scratch = os.path.join(work, name)
    os.makedirs(scratch)
    pair = upstream_kit.joined_reads(library["runs"], scratch)
    numbers = {"library": name}
    report = os.path.join(out, "qc", name + ".fastp.json")
    reads, numbers["raw_pairs"], numbers["clean_pairs"] = upstream_kit.fastp(
        name, pair, scratch, report, log, threads,
        {"skip": s["skip_trimming"], "clip": s["clip"], "nextseq": s["nextseq"], "length": s["length"]})
    if s["save_trimmed"] and not s["skip_trimming"]:
        for mate, path in zip(("R1", "R2"), reads):
            shutil.copyfile(path, os.path.join(out, "trimmed", "%s_%s.fastq.gz" % (name, mate)))

    header = b"@HD\tVN:1.6\tSO:unsorted\n" + b"".join(
        b"@SQ\tSN:%s\tLN:%d\n" % (chrom.encode("utf-8"), size) for chrom, size in lengths.items()) + \
        b"@RG\tID:%s\tSM:%s\n@PG\tID:methyl_pipeline\tPN:methyl_pipeline\n" % (name.encode(), name.encode())
    aligned = os.path.join(scratch, "aligned.bam")
    counts = align_library(s, prefixes, reads, scratch, log, threads, header, aligned)
    numbers.update(counts)
    numbers["unique_pairs"] = sum(counts[strand[0]] for strand in STRANDS)
    if numbers["unique_pairs"] == 0:
        raise StepFailure("文库 %s 没有唯一比对的读段对" % name)
    if s["save_intermediate"]:
        shutil.copyfile(aligned, os.path.join(out, "intermediate", name + ".sorted.bam"))

    final = os.path.join(out, "bam", name + ".bam")
    if s["skip_dedup"]:
        shutil.move(aligned, final)
    else:
        # by the positions of both mates and the strand, as a bisulfite
        # deduplication does: one molecule's copies start alike
        run_tool(["samtools", "markdup", "-r", "-@", max(0, int(threads) - 1), "-T", os.path.join(scratch, "dup"),
                  aligned, final], log)
    run_tool(["samtools", "index", final], log)

    contexts = CONTEXTS if s["comprehensive"] else ("CpG",)
    paths = {context: os.path.join(out, "methylation", "%s.%s.cov.gz" % (name, context)) for context in contexts}
    calls = Calls(s, paths, os.path.join(out, "methylation", "%s.CpG.merged.cov.gz" % name))
    try:
        numbers["final_pairs"] = extract(s, final, s["fasta"], calls, log)
    finally:
        calls.close()
    numbers["duplicate_pairs"] = numbers["unique_pairs"] - numbers["final_pairs"]
    numbers["duplicate_fraction"] = numbers["duplicate_pairs"] / numbers["unique_pairs"]
    numbers["alignment_rate"] = numbers["unique_pairs"] / numbers["clean_pairs"]
    for context in CONTEXTS:
        methylated, unmethylated = calls.totals[context]
        numbers[context] = methylated / (methylated + unmethylated) if methylated + unmethylated else None
        numbers[context + "_calls"] = methylated + unmethylated
    non_cpg = [calls.totals["CHG"][i] + calls.totals["CHH"][i] for i in (0, 1)]
    numbers["conversion"] = non_cpg[1] / sum(non_cpg) if sum(non_cpg) else None
    if not numbers["CpG_calls"]:
        raise StepFailure("文库 %s 没有任何 CpG 甲基化检出" % name)
    shutil.rmtree(scratch, ignore_errors=True)
    return numbers


# ---------------------------------------------------------------- results

SUMMARY = ("raw_pairs", "clean_pairs", "unique_pairs", "ambiguous", "low_mapq", "alignment_rate", "duplicate_pairs",
           "duplicate_fraction", "final_pairs", "CpG", "CHG", "CHH", "conversion", "OT", "OB", "CTOT", "CTOB")
SUMMARY_HEADER = ("library", "raw_pairs", "clean_pairs", "unique_pairs", "ambiguous_pairs", "low_mapq_pairs",
                  "alignment_rate", "duplicate_pairs", "duplicate_fraction", "final_pairs", "cpg_methylation",
                  "chg_methylation", "chh_methylation", "conversion_rate", "pairs_ot", "pairs_ob", "pairs_ctot",
                  "pairs_ctob")


def method_lines(s, built):
    lines = []
    if s["skip_trimming"]:
        lines.append("fastp：未修剪（skip_trimming），只生成读段统计。")
    else:
        extra = ["%s=%d" % (k, v) for k, v in s["clip"].items() if v]
        if s["nextseq"]:
            extra.append("nextseq_trim=%d" % s["nextseq"])
        if s["length"]:
            extra.append("length_trim=%d" % s["length"])
        lines.append("fastp：自动识别双端接头并按质量修剪%s。" % ("（%s）" % "，".join(extra) if extra else ""))
    lines.append("三字母法比对：参考基因组在计算机中转换为 C→T 与 G→A 两份（Bowtie 2 索引%s），读段 1 作 C→T、读段 2 作 G→A "
                 "转换%s；Bowtie 2 --end-to-end --no-mixed --no-discordant，--score-min %s，片段 %d–%d bp，每条链分别比对。"
                 % ("由 FASTA 构建" if built else "为用户提供（bismark_index）",
                    "，非定向文库另加两条互补链（non_directional）" if s["non_directional"] else "（定向文库：OT、OB 两条链）",
                    s["score_min"], s["minins"], s["maxins"]))
    lines.append("每对读段取各链中得分最高的比对；两条链得分相同或比对质量 MAPQ < %d 的读段对舍弃；"
                 "输出的比对恢复为读段的原始碱基。" % MIN_MAPQ)
    lines.append("去除重复：未进行（skip_deduplication）。" if s["skip_dedup"] else
                 "去除重复：samtools markdup，按两端位置与链判定，重复读段对从比对中去除。")
    ignored = s["ignore"]
    lines.append("甲基化提取：逐个胞嘧啶按链与序列背景（CpG/CHG/CHH，依参考基因组）统计甲基化与未甲基化读段数%s%s%s。"
                 % ("，两端重叠部分只计读段 1（no_overlap）" if s["no_overlap"] else "，两端重叠部分分别计数",
                    "；忽略读段 1 的 5′ %d / 3′ %d 个碱基、读段 2 的 5′ %d / 3′ %d 个碱基"
                    % (ignored[1][0], ignored[1][1], ignored[2][0], ignored[2][1]) if any(ignored[1] + ignored[2])
                    else "",
                    "；覆盖度不低于 %d 的位点写入结果" % s["cutoff"] if s["cutoff"] > 1 else ""))
    lines.append("CHG/CHH 位点%s；亚硫酸盐转化率以非 CpG 胞嘧啶中未甲基化的比例估计。"
                 % ("写入覆盖度文件（comprehensive）" if s["comprehensive"] else "只用于转化率估计，未写出（comprehensive 为 false）"))
    # the parts a user switched off (s["skipped"]) are among these
    lines.append("FastQC、Qualimap、MultiQC 不在本流程中运行；质控见本报告与 qc/ 文件夹。")
    return lines


def make_result(out, args, s, libraries, lengths, cpu):
    """Every library processed, the tables and reports written into `out`."""
    work = os.path.join(out, ".work")
    for folder in ("bam", "methylation", "qc", os.path.join("qc", "logs"), ".work"):
        os.makedirs(os.path.join(out, folder))
    for wanted, folder in ((s["save_trimmed"] and not s["skip_trimming"], "trimmed"),
                           (s["save_intermediate"], "intermediate")):
        if wanted:
            os.makedirs(os.path.join(out, folder))
    log = os.path.join(out, "qc", "logs", "genome.log")
    prefixes, built = bisulfite_index(s, work, log, cpu, lengths)

    # libraries side by side, the processors shared among them
    parallel = max(1, min(len(libraries), cpu))
    threads = str(max(1, cpu // parallel))
    numbers = run_all(lambda library: process_library(s, library, prefixes, lengths, out, work, threads),
                      libraries, parallel)
    if s["save_reference"] and built:
        shutil.move(os.path.join(work, "index"), os.path.join(out, "genome"))
    shutil.rmtree(work)

    def shown(value):
        if value is None:
            return ""
        return "%.4f" % value if isinstance(value, float) else value

    write_tsv(os.path.join(out, "libraries.tsv"), ["library", "group", "bam", "cpg", "chg", "chh", "cpg_merged"],
              [[l["id"], l["group"], "bam/%s.bam" % l["id"], "methylation/%s.CpG.cov.gz" % l["id"]] +
               (["methylation/%s.%s.cov.gz" % (l["id"], c) for c in ("CHG", "CHH")] if s["comprehensive"]
                else ["", ""]) + ["methylation/%s.CpG.merged.cov.gz" % l["id"]] for l in libraries])
    write_tsv(os.path.join(out, "qc", "summary.tsv"), SUMMARY_HEADER,
              [[l["id"]] + [shown(numbers[l["id"]].get(k)) for k in SUMMARY] for l in libraries])
    context = ["运行：%s（%s），%d 个文库，%d 个处理器。" % (args.prefix or "-", args.job_id, len(libraries), cpu),
               "参考基因组：%s，%d 条序列，%d bp。" % (s["fasta_name"], len(lengths), sum(lengths.values()))]
    context += method_lines(s, built)
    head = ["文库", "分组", "原始读段对", "修剪后读段对", "唯一比对", "唯一比对率", "重复率", "保留读段对", "CpG 甲基化",
            "CHG 甲基化", "CHH 甲基化", "转化率"]
    cells = []
    for l in libraries:
        n = numbers[l["id"]]
        cells.append([l["id"], l["group"], "%d" % n["raw_pairs"], "%d" % n["clean_pairs"], "%d" % n["unique_pairs"],
                      percent(n["alignment_rate"]), percent(n["duplicate_fraction"]) if not s["skip_dedup"] else "",
                      "%d" % n["final_pairs"], percent(n["CpG"]), percent(n["CHG"]), percent(n["CHH"]),
                      percent(n["conversion"])])
    title = s["title"] or "DNA 甲基化上游处理报告"
    write_text_atomic(os.path.join(out, "report.html"), upstream_kit.report_html(
        title, head, cells, context,
        "文件：libraries.tsv（文库表）、bam/（去重后的比对，原始碱基）、methylation/（各位点甲基化覆盖度文件）、"
        "qc/（fastp 报告、比对与转化率汇总 summary.tsv、日志）。"))
    write_text_atomic(os.path.join(out, "report.md"),
                      "# DNA 甲基化上游处理\n\n%s\n\n| 文库 | 保留读段对 | CpG 甲基化 | 转化率 |\n|---|---|---|---|\n%s"
                      % ("\n".join("- " + line for line in context),
                         "".join("| %s | %d | %s | %s |\n" % (
                             l["id"], numbers[l["id"]]["final_pairs"], percent(numbers[l["id"]]["CpG"]),
                             percent(numbers[l["id"]]["conversion"])) for l in libraries)))


def run(argv):
    args = upstream_kit.step_arguments(parser(), argv, (STAGE,))
    s = settings(upstream_kit.read_config(args.config_file), args.input_dir)
    libraries = read_sheet(s["sheet"], s["sheet_name"], args.input_dir)
    lengths = rnaseq.fasta_names(s["fasta"], "参考基因组 FASTA %s" % s["fasta_name"])
    cpu = upstream_kit.processors(s["max_cpus"])
    upstream_kit.build_result(args.workspace, args.stage, lambda out: make_result(out, args, s, libraries, lengths,
                                                                                   cpu))


if __name__ == "__main__":
    main(run)
