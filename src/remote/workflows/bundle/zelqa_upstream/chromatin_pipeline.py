"""The upstream processing of the chromatin workflows (ATAC-seq, ChIP-seq,
CUT&RUN / CUT&Tag): from paired-end reads to filtered alignments, peaks and
coverage tracks, one library at a time and several at once.

    chromatin_pipeline.py --stage <wf>_upstream --input-dir D --workspace W
                          --config-file F [--prefix P] [--job-id J]

F holds the step's settings, named as in the published parameter schema the
catalogue keeps for the step. For each library of the sample sheet: fastp
(adapter and quality trimming, JSON report), Bowtie 2 (against an index built
from the FASTA or the one given), samtools (sort, filters: mapping quality,
proper pairs, mitochondrial reads, blacklist, orphaned mates), Picard
MarkDuplicates, deepTools bamCoverage (bigWig); then MACS2 per target library
with its control where the sheet names one, and the fraction of reads in
peaks. Everything is written into W/<stage>/ at once: the folder is built
beside it and renamed into place, so a failure leaves no result folder.

A setting the pipeline has a use for is honoured; any other set to a value
other than its default is refused by name, never ignored.
Python 3.9 and the standard library only.
"""

import bisect
import gzip
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, require_tool, write_text_atomic  # noqa: E402
from zelqa_upstream import upstream_kit  # noqa: E402
# (picard_command and check_fastq_start are this module's names too, for its tests)
from zelqa_upstream.upstream_kit import (  # noqa: E402,F401
    RUNNING, SAMPLE_NAME, check_fastq_start, percent, picard_command, pipe, read_config, run_all, run_tool, write_tsv)

ASSAYS = ("atacseq", "chipseq", "cutandrun")
ASSAY_NAMES = {"atacseq": "ATAC-seq", "chipseq": "ChIP-seq", "cutandrun": "CUT&RUN / CUT&Tag"}
HERE = os.path.dirname(os.path.abspath(__file__))
# Each setting's default as the catalogue shows it (its configDefaults over
# the schema's default); a setting left at it asks for nothing.
DEFAULTS_FILE = os.path.join(HERE, "chromatin_defaults.json")

# The settings this pipeline puts to use, per assay.
COMMON_USED = {
    "input", "outdir", "fasta", "gtf", "gene_bed", "blacklist", "macs_gsize", "save_reference", "save_trimmed",
    "save_unaligned", "clip_r1", "clip_r2", "three_prime_clip_r1", "three_prime_clip_r2", "trim_nextseq",
    "skip_trimming", "multiqc_title", "max_cpus",
}
USED = {
    "atacseq": COMMON_USED | {
        "tss_bed", "bowtie2_index", "seq_center", "aligner", "keep_dups", "keep_multi_map", "save_align_intermeds",
        "narrow_peak", "broad_cutoff", "macs_fdr", "macs_pvalue", "save_macs_pileup", "mito_name", "keep_mito"},
    "chipseq": COMMON_USED | {
        "bowtie2_index", "seq_center", "aligner", "keep_dups", "keep_multi_map", "save_align_intermeds",
        "narrow_peak", "broad_cutoff", "macs_fdr", "macs_pvalue", "save_macs_pileup"},
    "cutandrun": COMMON_USED | {
        "bowtie2", "save_align_intermed", "minimum_alignment_q_score", "remove_mitochondrial_reads", "mito_name",
        "dedup_target_reads", "skip_removeduplicates", "end_to_end", "normalisation_mode", "normalisation_binsize",
        "peakcaller", "use_control", "extend_fragments", "macs2_qvalue", "macs2_pvalue", "macs2_narrow_peak",
        "macs2_broad_cutoff", "min_frip_overlap"},
}
# Switches that leave out a part of the published pipeline this one never
# runs: turning them on asks for what already happens.
NOT_RUN = {key: (True, part) for key, part in {
    "skip_fastqc": "FastQC", "skip_picard_metrics": "Picard CollectMultipleMetrics", "skip_preseq": "Preseq",
    "skip_plot_profile": "deepTools plotProfile", "skip_plot_fingerprint": "deepTools plotFingerprint",
    "skip_ataqv": "ataqv", "skip_igv": "IGV", "skip_multiqc": "MultiQC", "skip_qc": "FastQC / Preseq 等质控",
    "skip_peak_qc": "峰质控图", "skip_peak_annotation": "HOMER 峰注释", "skip_consensus_peaks": "一致峰（在下游“区域”步骤中生成）",
    "skip_deseq2_qc": "DESeq2 质控（在下游“样本质控”步骤中进行）", "skip_spp": "phantompeakqualtools",
    "skip_merge_replicates": "重复合并（本流程按文库分别处理）", "skip_dt_qc": "deepTools 质控",
    "skip_heatmaps": "deepTools 热图（在下游“覆盖度”步骤中生成）",
}.items()}
# bamCoverage's normalisations offered by the CUT&RUN schema.
NORMALISATIONS = {"CPM": "CPM", "RPKM": "RPKM", "BPM": "BPM", "None": "None"}
# Alignment settings: the longest fragment a concordant pair may span.
MAX_INSERT = {"atacseq": 2000, "chipseq": 1000, "cutandrun": 700}
# Mapping quality below which a pair counts as placed ambiguously (Bowtie 2
# gives 0 and 1 to reads with equally good other placements).
MULTI_MAP_MAPQ = 20
BIGWIG_BIN = 10
FRIP_OVERLAP = 0.2  # of a read's length inside a peak, as the CUT&RUN schema's default
TSS_WINDOW = 1000
BAM_EXCLUDE = "0x90C"  # unmapped, mate unmapped, secondary, supplementary


def parser():
    return upstream_kit.parser("染色质上游处理（fastp / Bowtie 2 / samtools / Picard / MACS2 / deepTools）")


# ---------------------------------------------------------------- settings

def load_defaults(assay):
    return upstream_kit.load_defaults(DEFAULTS_FILE, assay)


_number, _flag, _text = upstream_kit.number, upstream_kit.flag, upstream_kit.text


def check_unsupported(assay, config, defaults):
    """Refuses the first setting the pipeline has no use for that differs
    from its default; returns the skipped parts a user switched off."""
    return upstream_kit.check_unsupported(config, defaults, USED[assay], NOT_RUN)


def settings(assay, config, input_dir):
    """The run's settings from the step's configuration, checked."""
    defaults = load_defaults(assay)
    s = {"assay": assay, "skipped": check_unsupported(assay, config, defaults)}
    s.update(upstream_kit.sheet_and_genome(config, input_dir))
    for key in ("gtf", "gene_bed", "tss_bed", "blacklist"):
        given = _text(config, key)
        s[key] = input_file(input_dir, given, "参数 %s 所指文件" % key) if given else ""
    index_key = "bowtie2" if assay == "cutandrun" else "bowtie2_index"
    given = _text(config, index_key)
    s["index"] = ""
    if given:
        s["index"] = given if os.path.isabs(given) else os.path.join(input_dir, given)
        if not os.path.exists(s["index"]):
            raise StepFailure("Bowtie 2 索引不存在（%s）：%s" % (index_key, given))
    if assay != "cutandrun":
        aligner = _text(config, "aligner") or "bowtie2"
        if aligner != "bowtie2":
            raise StepFailure("本流程不支持此参数：aligner=%s（只支持 bowtie2）" % aligner)
    s["gsize"] = _number(config, "macs_gsize", float, above=0)
    s["seq_center"] = _text(config, "seq_center")
    if re.search(r"[\t\n\r]", s["seq_center"]):
        raise StepFailure("参数 seq_center 不能含制表符或换行")
    s["save_reference"] = _flag(config, "save_reference", False)
    s["save_trimmed"] = _flag(config, "save_trimmed", False)
    s["save_unaligned"] = _flag(config, "save_unaligned", False)
    s["save_intermediate"] = _flag(config, "save_align_intermed" if assay == "cutandrun" else "save_align_intermeds",
                                   False)
    s["skip_trimming"] = _flag(config, "skip_trimming", False)
    s["clip"] = {key: _number(config, key, int, least=0) or 0
                 for key in ("clip_r1", "clip_r2", "three_prime_clip_r1", "three_prime_clip_r2")}
    s["nextseq"] = _number(config, "trim_nextseq", int, least=0) or 0
    s["title"] = _text(config, "multiqc_title")
    s["max_cpus"] = _number(config, "max_cpus", int, least=1)

    if assay == "cutandrun":
        s["min_mapq"] = _number(config, "minimum_alignment_q_score", int, least=0)
        if s["min_mapq"] is None:
            s["min_mapq"] = 20
        s["mito"] = (_text(config, "mito_name") or "chrM") if _flag(config, "remove_mitochondrial_reads", False) else ""
        # as the assay's own pipeline: duplicates marked, removed from the
        # IgG controls and, only when asked, from the targets
        s["markdup"] = not _flag(config, "skip_removeduplicates", False)
        s["remove_controls"] = s["markdup"]
        s["remove_targets"] = s["markdup"] and _flag(config, "dedup_target_reads", False)
        s["end_to_end"] = _flag(config, "end_to_end", True)
        mode = _text(config, "normalisation_mode") or "CPM"
        if mode not in NORMALISATIONS:
            raise StepFailure("本流程不支持此参数：normalisation_mode=%s（可用 CPM、RPKM、BPM 或 None；"
                              "内参归一化需要内参基因组，本流程未提供）" % mode)
        s["normalisation"] = NORMALISATIONS[mode]
        s["bin"] = _number(config, "normalisation_binsize", int, least=1) or 1
        callers = [part.strip().lower() for part in (_text(config, "peakcaller") or "macs2").split(",") if part.strip()]
        if callers != ["macs2"]:
            raise StepFailure("本流程不支持此参数：peakcaller=%s（只支持 macs2）" % _text(config, "peakcaller"))
        s["use_control"] = _flag(config, "use_control", True)
        s["extend"] = _flag(config, "extend_fragments", True)
        q, p = _number(config, "macs2_qvalue", float, above=0, most=1), _number(config, "macs2_pvalue", float,
                                                                             above=0, most=1)
        s["cutoff"] = ("-p", p) if p is not None else ("-q", q if q is not None else 0.01)
        s["narrow"] = _flag(config, "macs2_narrow_peak", True)
        s["broad_cutoff"] = _number(config, "macs2_broad_cutoff", float, above=0, most=1) or 0.1
        s["frip_overlap"] = _number(config, "min_frip_overlap", float, above=0, most=1) or FRIP_OVERLAP
    else:
        s["min_mapq"] = 0 if _flag(config, "keep_multi_map", False) else MULTI_MAP_MAPQ
        s["mito"] = ""
        if assay == "atacseq" and not _flag(config, "keep_mito", False):
            s["mito"] = _text(config, "mito_name")
        s["markdup"] = True
        s["remove_controls"] = s["remove_targets"] = not _flag(config, "keep_dups", False)
        s["end_to_end"] = True
        s["normalisation"] = "CPM"
        s["bin"] = BIGWIG_BIN
        s["use_control"] = True
        s["extend"] = True
        fdr, pvalue = _number(config, "macs_fdr", float, above=0, most=1), _number(config, "macs_pvalue", float,
                                                                                 above=0, most=1)
        if fdr is not None and pvalue is not None:
            raise StepFailure("参数 macs_fdr 与 macs_pvalue 只能给出一个")
        s["cutoff"] = ("-p", pvalue) if pvalue is not None else ("-q", fdr if fdr is not None else 0.05)
        s["narrow"] = _flag(config, "narrow_peak", True)
        s["broad_cutoff"] = _number(config, "broad_cutoff", float, above=0, most=1) or 0.1
        s["frip_overlap"] = FRIP_OVERLAP
    s["pileup"] = assay != "cutandrun" and _flag(config, "save_macs_pileup", False)
    return s


# ---------------------------------------------------------------- sample sheet

def read_sheet(path, name, assay, input_dir):
    """The libraries of the assay's sample sheet, in sheet order: id, group,
    replicate, read files (several runs of one library are joined), control
    library id or "", antibody. ATAC-seq: sample,fastq_1,fastq_2,replicate;
    ChIP-seq: sample,fastq_1,fastq_2,replicate,antibody,control,control_replicate;
    CUT&RUN: group,replicate,fastq_1,fastq_2,control ("sample" for "group" and
    an optional control_replicate are accepted too)."""
    label = "样本表 %s" % name

    def need(columns):
        group_column = "group" if assay == "cutandrun" and "group" in columns else "sample"
        return [group_column, "fastq_1", "fastq_2", "replicate"] + ([] if assay == "atacseq" else ["control"])

    columns, rows = upstream_kit.sheet_rows(path, label, need)
    group_column = need(columns)[0]

    def cell(row, column):
        return upstream_kit.cell(columns, row, column)

    libraries, order = {}, []
    for number, row in rows:
        where = "%s 第 %d 行" % (label, number)
        group = cell(row, group_column)
        if not group or not SAMPLE_NAME.match(group):
            raise StepFailure("%s的样本名无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, group))
        replicate = cell(row, "replicate")
        if not re.match(r"^[1-9][0-9]*$", replicate):
            raise StepFailure("%s的 replicate 须为正整数：%r" % (where, replicate))
        library = "%s_REP%d" % (group, int(replicate))
        reads = upstream_kit.sheet_reads(columns, row, where, library, input_dir)
        control, control_replicate = cell(row, "control"), cell(row, "control_replicate")
        if control and not SAMPLE_NAME.match(control):
            raise StepFailure("%s的对照名无效：%r" % (where, control))
        if control_replicate and not re.match(r"^[1-9][0-9]*$", control_replicate):
            raise StepFailure("%s的 control_replicate 须为正整数：%r" % (where, control_replicate))
        entry = libraries.get(library)
        if entry is None:
            entry = libraries[library] = {"id": library, "group": group, "replicate": int(replicate), "runs": [],
                                          "control_name": control, "control_replicate": control_replicate,
                                          "antibody": cell(row, "antibody"), "row": number}
            order.append(library)
        elif (entry["control_name"], entry["control_replicate"]) != (control, control_replicate):
            raise StepFailure("%s：文库 %s 的各行对照不一致" % (where, library))
        upstream_kit.add_run(entry, reads, where)

    for library in order:
        check_fastq_start(libraries[library])
    groups = {}
    for library in order:
        groups.setdefault(libraries[library]["group"], []).append(libraries[library])
    for library in order:
        entry = libraries[library]
        entry["control"] = ""
        if not entry["control_name"]:
            continue
        where = "%s 第 %d 行" % (label, entry["row"])
        candidates = groups.get(entry["control_name"])
        if not candidates:
            raise StepFailure("%s的对照 %s 不在样本表中" % (where, entry["control_name"]))
        if entry["control_replicate"]:
            wanted = int(entry["control_replicate"])
            chosen = [c for c in candidates if c["replicate"] == wanted]
            if not chosen:
                raise StepFailure("%s的对照 %s_REP%d 不在样本表中" % (where, entry["control_name"], wanted))
        else:
            # the same replicate of the control group, or its first one
            chosen = [c for c in candidates if c["replicate"] == entry["replicate"]] or \
                sorted(candidates, key=lambda c: c["replicate"])[:1]
        if chosen[0]["id"] == library:
            raise StepFailure("%s的文库 %s 不能作自身的对照" % (where, library))
        entry["control"] = chosen[0]["id"]
    controls = {libraries[library]["control"] for library in order if libraries[library]["control"]}
    for library in order:
        entry = libraries[library]
        entry["is_control"] = library in controls
        if entry["is_control"] and entry["control"]:
            raise StepFailure("%s 第 %d 行：文库 %s 是对照，本身不能再有对照" % (label, entry["row"], library))
    if all(libraries[library]["is_control"] for library in order):
        raise StepFailure("%s 中只有对照文库" % label)
    return [libraries[library] for library in order]


def sheet_files(input_dir, name, assay):
    """The read files the sample sheet `name` names, read and checked as the
    run reads them, for the plan to list: (library, column, path relative to
    the input folder), in sheet order."""
    libraries = read_sheet(input_file(input_dir, name, "样本表"), name, assay, input_dir)
    return [(library["id"], column, os.path.relpath(path, input_dir))
            for library in libraries for run in library["runs"] for column, path in zip(("fastq_1", "fastq_2"), run)]


# ---------------------------------------------------------------- reference

def genome_facts(path, label):
    """Sequence lengths (checked by the shared FASTA reader) and the number of
    called bases (not N), MACS2's genome size when none is given."""
    lengths = rnaseq.fasta_names(path, label)
    called = 0
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rb") as handle:
        for line in handle:
            if not line.startswith(b">"):
                line = line.strip()
                called += len(line) - line.count(b"N") - line.count(b"n")
    return lengths, called


def read_bed(path, label, columns=3):
    regions = []
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            if not line.strip() or line.startswith(("#", "track", "browser")):
                continue
            fields = line.rstrip("\r\n").split("\t")
            try:
                if len(fields) < columns:
                    raise ValueError
                start, end = int(fields[1]), int(fields[2])
            except ValueError:
                raise StepFailure("%s 第 %d 行不是 BED 格式" % (label, number))
            if start < 0 or end <= start:
                raise StepFailure("%s 第 %d 行的区间无效" % (label, number))
            regions.append((fields[0], start, end, fields))
    return regions


def tss_positions(s):
    """Transcription start sites (chrom -> sorted positions) from the TSS BED,
    the gene BED or the GTF, the first given; None when none is."""
    sites = {}
    if s["tss_bed"]:
        for chrom, start, _, _ in read_bed(s["tss_bed"], "TSS 文件"):
            sites.setdefault(chrom, []).append(start)
    elif s["gene_bed"]:
        for chrom, start, end, fields in read_bed(s["gene_bed"], "基因 BED 文件", 6):
            sites.setdefault(chrom, []).append(end - 1 if fields[5] == "-" else start)
    elif s["gtf"]:
        extents = {}
        with open(s["gtf"], encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                if line.startswith("#") or not line.strip():
                    continue
                fields = line.rstrip("\r\n").split("\t")
                if len(fields) != 9:
                    raise StepFailure("基因注释 GTF 第 %d 行不是 GTF 格式（应有 9 列，以制表符分隔）" % number)
                if fields[2] not in ("gene", "transcript", "exon"):
                    continue
                gene = re.search(r'gene_id\s+"([^"]+)"', fields[8])
                if not gene:
                    continue
                try:
                    start, end = int(fields[3]) - 1, int(fields[4])
                except ValueError:
                    raise StepFailure("基因注释 GTF 第 %d 行的起止位置不是整数" % number)
                key = (gene.group(1), fields[0], fields[6])
                low, high = extents.get(key, (start, end))
                extents[key] = (min(low, start), max(high, end))
        for (_, chrom, strand), (start, end) in extents.items():
            sites.setdefault(chrom, []).append(end - 1 if strand == "-" else start)
        if not extents:
            raise StepFailure("基因注释 GTF 中没有基因（没有带 gene_id 的 gene、transcript 或 exon 行）")
    else:
        return None
    return {chrom: sorted(positions) for chrom, positions in sites.items()}


def bowtie2_index(s, work, log, cpu, lengths):
    """The index prefix: the given one (a folder, a prefix, or a .tar.gz of
    either) checked against the FASTA's sequence names, or one built."""
    if not s["index"]:
        folder = os.path.join(work, "index")
        os.makedirs(folder)
        run_tool(["bowtie2-build", "--threads", cpu, "-q", s["fasta"], os.path.join(folder, "genome")], log)
        return os.path.join(folder, "genome"), True
    given = upstream_kit.unpacked_index(s["index"], work, "Bowtie 2 索引")
    if os.path.isdir(given):
        prefixes = upstream_kit.index_prefixes(given)
        if len(prefixes) != 1:
            raise StepFailure("Bowtie 2 索引目录中应恰有一套索引（*.1.bt2 与 *.rev.1.bt2），找到 %d 套" % len(prefixes))
        prefix = prefixes.pop()
    else:
        prefix = re.sub(r"(\.rev)?\.[1-4]\.bt2l?$", "", given)
        if not (os.path.isfile(prefix + ".1.bt2") or os.path.isfile(prefix + ".1.bt2l")):
            raise StepFailure("找不到 Bowtie 2 索引：%s" % s["index"])
    names = upstream_kit.index_names(prefix, "Bowtie 2 索引")
    if names != set(lengths):
        raise StepFailure("Bowtie 2 索引的序列名与参考基因组 FASTA 不一致，请确认两者来自同一版本")
    return prefix, False


# ---------------------------------------------------------------- one library


def paired_only(source, target):
    """Keeps the reads of a name-grouped SAM stream whose mate is there too
    (filters drop one mate of some pairs)."""
    with open(source, "rb") as reader, open(target, "wb") as writer:
        held, held_name = [], None
        for line in reader:
            if line.startswith(b"@"):
                writer.write(line)
                continue
            name = line.split(b"\t", 1)[0]
            if name != held_name:
                if len(held) == 2:
                    writer.writelines(held)
                held, held_name = [], name
            held.append(line)
        if len(held) == 2:
            writer.writelines(held)


def flagstat_numbers(path):
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    total = re.search(r"^(\d+) \+ \d+ in total", text, re.M)
    mapped = re.search(r"^(\d+) \+ \d+ mapped \(", text, re.M)
    return (int(total.group(1)) if total else 0), (int(mapped.group(1)) if mapped else 0)


def duplicate_fraction(path):
    """PERCENT_DUPLICATION of Picard's metrics file (a fraction), or None."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        lines = [line.rstrip("\n") for line in handle]
    for index, line in enumerate(lines):
        if line.startswith("LIBRARY") and index + 1 < len(lines):
            columns = line.split("\t")
            values = lines[index + 1].split("\t")
            if "PERCENT_DUPLICATION" in columns and len(values) == len(columns):
                try:
                    return float(values[columns.index("PERCENT_DUPLICATION")])
                except ValueError:
                    return None
    return None


def process_library(s, library, index, lengths, out, work, threads):
    """Trimming, alignment, filtering, duplicates and the coverage track of
    one library; returns its numbers for the report."""
    name = library["id"]
    log = os.path.join(out, "qc", "logs", name + ".log")
    scratch = os.path.join(work, name)
    os.makedirs(scratch)
    # several sequencing runs of one library: one pair of files
    pair = upstream_kit.joined_reads(library["runs"], scratch)
    numbers = {"library": name}

    # fastp: trimming (or, with skip_trimming, only its report)
    report = os.path.join(out, "qc", name + ".fastp.json")
    reads, numbers["raw_pairs"], numbers["clean_pairs"] = upstream_kit.fastp(
        name, pair, scratch, report, log, threads,
        {"skip": s["skip_trimming"], "clip": s["clip"], "nextseq": s["nextseq"]})
    if s["save_trimmed"] and not s["skip_trimming"]:
        for mate, path in zip(("R1", "R2"), reads):
            shutil.copyfile(path, os.path.join(out, "trimmed", "%s_%s.fastq.gz" % (name, mate)))

    # Bowtie 2, then coordinate order
    summary_path = os.path.join(out, "qc", name + ".bowtie2.log")
    sorted_bam = os.path.join(scratch, "aligned.bam")
    bowtie2 = ["bowtie2", "-p", threads, "--very-sensitive", "--end-to-end" if s["end_to_end"] else "--local",
               "--no-mixed", "--no-discordant", "--dovetail", "-X", MAX_INSERT[s["assay"]], "-x", index,
               "-1", reads[0], "-2", reads[1], "--rg-id", name, "--rg", "SM:%s" % name]
    if s["seq_center"]:
        bowtie2 += ["--rg", "CN:%s" % s["seq_center"]]
    if s["save_unaligned"]:
        bowtie2 += ["--un-conc-gz", os.path.join(out, "unaligned", name + "_R%.fastq.gz")]
    said = pipe([bowtie2, ["samtools", "sort", "-@", max(0, int(threads) - 1), "-m", "256M", "-T",
                           os.path.join(scratch, "sort"), "-o", sorted_bam, "-"]], log)[0]
    write_text_atomic(summary_path, said)
    rate = re.search(r"([0-9.]+)% overall alignment rate", said)
    numbers["alignment_rate"] = float(rate.group(1)) if rate else 0.0
    run_tool(["samtools", "index", sorted_bam], log)
    if s["mito"]:
        idx = subprocess.run([require_tool("samtools"), "idxstats", sorted_bam], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=False).stdout.decode("utf-8", "replace")
        counts = {fields[0]: int(fields[2]) for fields in (line.split("\t") for line in idx.splitlines())
                  if len(fields) >= 3 and fields[2].isdigit()}
        total = sum(counts.values())
        numbers["mito_fraction"] = counts.get(s["mito"], 0) / total if total else 0.0
    if s["save_intermediate"]:
        shutil.copyfile(sorted_bam, os.path.join(out, "intermediate", name + ".sorted.bam"))

    # filters: mapping quality, proper pairs, mitochondrial reads, blacklist;
    # then mates left alone by them are dropped
    keep = os.path.join(scratch, "keep.bed")
    with open(keep, "w", encoding="utf-8") as handle:
        for chrom, length in lengths.items():
            if chrom != s["mito"]:
                handle.write("%s\t0\t%d\n" % (chrom, length))
    selected = ["samtools", "view", "-u", "-f", "2", "-F", BAM_EXCLUDE, "-q", s["min_mapq"], "-L", keep, sorted_bam]
    named_sam = os.path.join(scratch, "by_name.sam")
    stages = [selected]
    if s["blacklist"]:
        stages.append(["samtools", "view", "-u", "-L", s["blacklist"], "-U", "/dev/stdout", "-o", "/dev/null", "-"])
    stages.append(["samtools", "sort", "-n", "-@", max(0, int(threads) - 1), "-m", "256M", "-O", "sam", "-T",
                   os.path.join(scratch, "name"), "-"])
    pipe(stages, log, stdout_path=named_sam)
    paired_sam = os.path.join(scratch, "paired.sam")
    paired_only(named_sam, paired_sam)
    os.remove(named_sam)
    filtered = os.path.join(scratch, "filtered.bam")
    run_tool(["samtools", "sort", "-@", max(0, int(threads) - 1), "-m", "256M", "-T", os.path.join(scratch, "sort2"),
              "-o", filtered, paired_sam], log)
    os.remove(paired_sam)

    # duplicates: marked, and removed unless kept (CUT&RUN keeps its targets'
    # by default, as the assay's own pipeline does)
    final = os.path.join(out, "bam", name + ".bam")
    remove = s["remove_controls"] if library["is_control"] else s["remove_targets"]
    if s["markdup"]:
        metrics = os.path.join(out, "qc", name + ".markdup.txt")
        # the JVM's collector keeps to the library's share of processors
        run_tool(picard_command(threads) + ["MarkDuplicates", "-I", filtered, "-O", final,
                  "-M", metrics,
                  "--REMOVE_DUPLICATES", "true" if remove else "false", "--ASSUME_SORT_ORDER", "coordinate",
                  "--VALIDATION_STRINGENCY", "LENIENT", "--TMP_DIR", scratch, "--QUIET", "true",
                  "--VERBOSITY", "WARNING"], log)
        numbers["duplicate_fraction"] = duplicate_fraction(metrics)
    else:
        shutil.move(filtered, final)
        numbers["duplicate_fraction"] = None
    numbers["duplicates_removed"] = bool(remove)
    run_tool(["samtools", "index", final], log)
    flagstat = os.path.join(out, "qc", name + ".flagstat.txt")
    run_tool(["samtools", "flagstat", final], log, stdout_path=flagstat)
    numbers["final_reads"] = flagstat_numbers(flagstat)[1]
    if numbers["final_reads"] == 0:
        raise StepFailure("文库 %s 过滤后没有保留任何比对" % name)

    # coverage track
    coverage = ["bamCoverage", "-b", final, "-o", os.path.join(out, "bigwig", name + ".bw"), "-of", "bigwig",
                "--binSize", s["bin"], "--normalizeUsing", s["normalisation"], "-p", threads]
    if s["extend"]:
        coverage.append("--extendReads")
    run_tool(coverage, log)
    shutil.rmtree(scratch, ignore_errors=True)
    return numbers


def call_peaks(s, library, out, gsize, log_folder):
    """MACS2 on one target library, with its control where it has one; the
    blacklist's peaks removed; the fraction of reads in peaks."""
    name = library["id"]
    log = os.path.join(log_folder, name + ".log")
    macs = ["macs2", "callpeak", "-t", os.path.join(out, "bam", name + ".bam"), "-f", "BAMPE", "-g", "%d" % gsize,
            "-n", name, "--outdir", os.path.join(out, "peaks"), "--keep-dup", "all", s["cutoff"][0], s["cutoff"][1]]
    control = library["control"] if s["use_control"] else ""
    if control:
        macs += ["-c", os.path.join(out, "bam", control + ".bam")]
    if not s["narrow"]:
        macs += ["--broad", "--broad-cutoff", s["broad_cutoff"]]
    if s["pileup"]:
        macs += ["-B", "--SPMR"]
    run_tool(macs, log)
    kind = "narrowPeak" if s["narrow"] else "broadPeak"
    peaks = os.path.join(out, "peaks", "%s_peaks.%s" % (name, kind))
    if not os.path.isfile(peaks):
        raise StepFailure("MACS2 没有写出文库 %s 的峰文件" % name)
    if s["blacklist"]:
        kept = peaks + ".kept"
        run_tool(["bedtools", "intersect", "-v", "-a", peaks, "-b", s["blacklist"]], log, stdout_path=kept)
        os.replace(kept, peaks)
    with open(peaks, encoding="utf-8") as handle:
        count = sum(1 for line in handle if line.strip())
    in_peaks = 0
    if count:
        counted = os.path.join(log_folder, ".%s.in_peaks" % name)
        pipe([["bedtools", "intersect", "-u", "-f", s["frip_overlap"], "-abam",
               os.path.join(out, "bam", name + ".bam"), "-b", peaks],
              ["samtools", "view", "-c", "-"]], log, stdout_path=counted)
        with open(counted, encoding="utf-8") as handle:
            in_peaks = int(handle.read().strip() or 0)
        os.remove(counted)
    return {"peaks": count, "peak_file": "peaks/%s_peaks.%s" % (name, kind), "control_used": control,
            "reads_in_peaks": in_peaks}


def near_tss(peak_file, sites):
    """The share of peaks whose summit (or middle) lies within TSS_WINDOW of a TSS."""
    total = near = 0
    with open(peak_file, encoding="utf-8") as handle:
        for line in handle:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 3:
                continue
            start, end = int(fields[1]), int(fields[2])
            centre = start + int(fields[9]) if len(fields) >= 10 and fields[9].isdigit() else (start + end) // 2
            total += 1
            positions = sites.get(fields[0], [])
            where = bisect.bisect_left(positions, centre)
            for neighbour in positions[max(0, where - 1):where + 1]:
                if abs(neighbour - centre) <= TSS_WINDOW:
                    near += 1
                    break
    return near / total if total else None


# ---------------------------------------------------------------- results

def report_html(s, libraries, numbers, context):
    title = s["title"] or "%s 上游处理报告" % ASSAY_NAMES[s["assay"]]
    cells = []
    for library in libraries:
        n = numbers[library["id"]]
        cells.append([library["id"], library["group"], str(library["replicate"]),
                      "对照" if library["is_control"] else (library["control"] or "无"),
                      "%d" % n["raw_pairs"], "%d" % n["clean_pairs"], "%.1f%%" % n["alignment_rate"],
                      percent(n.get("mito_fraction")) if s["mito"] else "",
                      percent(n["duplicate_fraction"]), "是" if n["duplicates_removed"] else "否",
                      "%d" % n["final_reads"], "" if library["is_control"] else "%d" % n["peaks"],
                      "" if library["is_control"] else percent(n["frip"]),
                      "" if library["is_control"] or n.get("near_tss") is None else percent(n["near_tss"])])
    head = ["文库", "分组", "重复", "对照", "原始读段对", "修剪后读段对", "比对率", "线粒体读段", "重复率",
            "去除重复", "保留读段", "峰数", "FRiP", "TSS ±1 kb 内的峰"]
    return upstream_kit.report_html(title, head, cells, context,
                                    "文件：libraries.tsv（文库表）、bam/（过滤后的比对）、peaks/（MACS2 峰）、bigwig/（覆盖度）、"
                                    "qc/（fastp、Bowtie 2、flagstat、重复与 FRiP 统计）。")


def method_lines(s, gsize, gsize_given, skipped, tss_source):
    assay = s["assay"]
    lines = []
    if s["skip_trimming"]:
        lines.append("fastp：未修剪（skip_trimming），只生成读段统计。")
    else:
        extra = ", ".join("%s=%d" % (k, v) for k, v in s["clip"].items() if v)
        lines.append("fastp：自动识别双端接头并按质量修剪%s。" % ("（%s）" % extra if extra else ""))
    lines.append("Bowtie 2：--very-sensitive %s，只保留一致的成对比对（片段不超过 %d bp）。"
                 % ("--end-to-end" if s["end_to_end"] else "--local", MAX_INSERT[assay]))
    filters = ["比对质量 MAPQ ≥ %d" % s["min_mapq"] if s["min_mapq"] else "保留多重比对（不按 MAPQ 过滤）",
               "正确配对", "去除失去配对的读段"]
    if s["mito"]:
        filters.append("去除线粒体 %s 上的读段" % s["mito"])
    elif assay == "atacseq":
        filters.append("未去除线粒体读段（未给出 mito_name 或设置了 keep_mito）")
    if s["blacklist"]:
        filters.append("去除与黑名单区域重叠的读段和峰")
    lines.append("过滤（samtools）：%s。" % "、".join(filters))
    if not s["markdup"]:
        lines.append("Picard MarkDuplicates：未运行（skip_removeduplicates），保留全部重复读段。")
    elif s["remove_targets"]:
        lines.append("Picard MarkDuplicates：标记并去除重复读段。")
    elif s["remove_controls"] and assay == "cutandrun":
        lines.append("Picard MarkDuplicates：标记重复；IgG 对照文库去除重复，目标文库保留（dedup_target_reads 为 false）。")
    else:
        lines.append("Picard MarkDuplicates：只标记，保留重复读段（keep_dups）。")
    mode = "窄峰" if s["narrow"] else "宽峰（broad cutoff %g）" % s["broad_cutoff"]
    lines.append("MACS2 callpeak：-f BAMPE（按成对片段），--keep-dup all（重复已由 Picard 处理），%s，阈值 %s %g，"
                 "有效基因组大小 %d（%s）。" % (mode, "q" if s["cutoff"][0] == "-q" else "p", s["cutoff"][1], gsize,
                                      "用户设定 macs_gsize" if gsize_given else "参考基因组中非 N 碱基数"))
    if assay == "cutandrun" and not s["use_control"]:
        lines.append("未使用 IgG 对照识别峰（use_control 为 false）。")
    elif assay != "atacseq":
        lines.append("样本表给出对照的文库以其对照（input / IgG）为背景识别峰；未给出的文库不用对照。")
    lines.append("deepTools bamCoverage：bigWig，%s 归一化，区间 %d bp%s。"
                 % (s["normalisation"], s["bin"], "，按成对片段延伸" if s["extend"] else ""))
    lines.append("FRiP：落在本文库峰内（至少 %g 的长度重叠）的读段占保留读段的比例。" % s["frip_overlap"])
    if tss_source:
        lines.append("TSS 邻近：峰顶点距转录起始位点 %d bp 以内的峰所占比例（TSS 来自 %s）。" % (TSS_WINDOW, tss_source))
    if skipped:
        lines.append("未运行的部分：%s。" % "、".join(sorted(set(skipped))))
    return lines


def run(argv):
    args = upstream_kit.step_arguments(parser(), argv, [assay + "_upstream" for assay in ASSAYS])
    assay = args.stage.split("_", 1)[0]
    config = read_config(args.config_file)
    s = settings(assay, config, args.input_dir)
    libraries = read_sheet(s["sheet"], s["sheet_name"], assay, args.input_dir)
    lengths, called = genome_facts(s["fasta"], "参考基因组 FASTA %s" % s["fasta_name"])
    if s["mito"] and s["mito"] not in lengths:
        raise StepFailure("线粒体序列名 %s 不在参考基因组中，请检查 mito_name" % s["mito"])
    if s["blacklist"]:
        read_bed(s["blacklist"], "黑名单 BED 文件")
    sites = tss_positions(s)
    tss_source = ("tss_bed" if s["tss_bed"] else "gene_bed" if s["gene_bed"] else "gtf") if sites is not None else ""
    gsize = int(s["gsize"]) if s["gsize"] else called
    cpu = upstream_kit.processors(s["max_cpus"])

    upstream_kit.build_result(args.workspace, args.stage, lambda out: make_result(
        out, args, s, libraries, lengths, sites, tss_source, gsize, cpu))


def make_result(out, args, s, libraries, lengths, sites, tss_source, gsize, cpu):
    """Every library processed, peaks called, the tables and reports written into `out`."""
    assay = s["assay"]
    work = os.path.join(out, ".work")
    for folder in ("bam", "peaks", "bigwig", "qc", os.path.join("qc", "logs"), ".work"):
        os.makedirs(os.path.join(out, folder))
    for wanted, folder in ((s["save_trimmed"] and not s["skip_trimming"], "trimmed"),
                           (s["save_unaligned"], "unaligned"), (s["save_intermediate"], "intermediate")):
        if wanted:
            os.makedirs(os.path.join(out, folder))
    log = os.path.join(out, "qc", "logs", "genome.log")
    index, built = bowtie2_index(s, work, log, cpu, lengths)

    # libraries side by side, the processors shared among them
    parallel = max(1, min(len(libraries), cpu))
    threads = str(max(1, cpu // parallel))
    numbers = run_all(lambda library: process_library(s, library, index, lengths, out, work, threads),
                      libraries, parallel)
    targets = [library for library in libraries if not library["is_control"]]
    peaks = run_all(lambda library: call_peaks(s, library, out, gsize, os.path.join(out, "qc", "logs")),
                    targets, max(1, min(len(targets), cpu)))
    for name, found in peaks.items():
        numbers[name].update(found)
    for library in targets:
        n = numbers[library["id"]]
        n["frip"] = n["reads_in_peaks"] / n["final_reads"] if n["final_reads"] else 0.0
        n["near_tss"] = near_tss(os.path.join(out, n["peak_file"]), sites) if sites is not None else None

    if s["save_reference"] and built:
        shutil.move(os.path.join(work, "index"), os.path.join(out, "genome"))
    shutil.rmtree(work)
    write_tsv(os.path.join(out, "libraries.tsv"),
              ["library", "group", "replicate", "control", "bam", "peaks", "bigwig"],
              [[l["id"], l["group"], l["replicate"], l["control"] if s["use_control"] else "",
                "bam/%s.bam" % l["id"], "" if l["is_control"] else numbers[l["id"]]["peak_file"],
                "bigwig/%s.bw" % l["id"]] for l in libraries])
    write_tsv(os.path.join(out, "qc", "summary.tsv"),
              ["library", "raw_pairs", "clean_pairs", "alignment_rate", "mito_fraction", "duplicate_fraction",
               "final_reads", "peaks", "reads_in_peaks", "frip", "tss_fraction"],
              [[l["id"]] + [("" if numbers[l["id"]].get(k) is None else
                             ("%.4f" % numbers[l["id"]][k] if isinstance(numbers[l["id"]][k], float)
                              else numbers[l["id"]][k]))
                            for k in ("raw_pairs", "clean_pairs", "alignment_rate", "mito_fraction",
                                      "duplicate_fraction", "final_reads", "peaks", "reads_in_peaks", "frip",
                                      "near_tss")] for l in libraries])
    context = ["运行：%s（%s），%s，%d 个文库（%d 个对照），%d 个处理器。"
               % (args.prefix or "-", args.job_id, ASSAY_NAMES[assay], len(libraries),
                  len(libraries) - len(targets), cpu),
               "参考基因组：%s，%d 条序列，%d bp；Bowtie 2 索引%s。"
               % (s["fasta_name"], len(lengths), sum(lengths.values()), "由 FASTA 构建" if built else "为用户提供")]
    context += method_lines(s, gsize, bool(s["gsize"]), s["skipped"], tss_source)
    write_text_atomic(os.path.join(out, "report.html"), report_html(s, libraries, numbers, context))
    write_text_atomic(os.path.join(out, "report.md"),
                      "# %s 上游处理\n\n%s\n\n| 文库 | 保留读段 | 峰数 | FRiP |\n|---|---|---|---|\n%s"
                      % (ASSAY_NAMES[assay], "\n".join("- " + line for line in context),
                         "".join("| %s | %d | %s | %s |\n" % (
                             l["id"], numbers[l["id"]]["final_reads"],
                             "" if l["is_control"] else numbers[l["id"]]["peaks"],
                             "" if l["is_control"] else percent(numbers[l["id"]]["frip"]))
                             for l in libraries)))


if __name__ == "__main__":
    main(run)
