"""The upstream processing of the single-cell workflow: from droplet
sequencing reads (10x Genomics 3' chemistry) to a count matrix of the cells
of each sample, with STARsolo (or kallisto | bustools).

    singlecell_pipeline.py --stage singlecell_upstream --input-dir D --workspace W
                           --config-file F [--prefix P] [--job-id J]

F holds the step's settings, named as in the published parameter schema the
catalogue keeps for the step. A STAR index is built from `fasta` and `gtf`
(or the one given in `star_index` is used); per sample of the sheet, STAR
aligns read 2 and STARsolo reads the cell barcode and the UMI from read 1
(their lengths from `protocol`, or from read 1 when it is "auto"), keeps
barcodes of the whitelist given (or every barcode), collapses UMIs and
counts the molecules of each gene; cells are told from empty droplets by
EmptyDrops (its Cell Ranger form) or, with `skip_emptydrops`, by the knee
filter alone. With `aligner` "kallisto", kallisto indexes the annotated
transcripts cut from the genome (or the index given in `kallisto_index`),
pseudoaligns read 2 and bustools corrects the barcodes, sorts and counts
the molecules of each gene; the knee filter picks the cells. Everything is
written into W/<stage>/ at once: the folder is
built beside it and renamed into place, so a failure leaves no result
folder.

A setting the pipeline has a use for is honoured; any other set to a value
other than its default is refused by name, never ignored.
Python 3.9 and the standard library only.
"""

import gzip
import json
import math
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, write_text_atomic  # noqa: E402
from zelqa_upstream import upstream_kit  # noqa: E402
from zelqa_upstream.upstream_kit import flag, number, run_tool, text, write_tsv  # noqa: E402

STAGE = "singlecell_upstream"
HERE = os.path.dirname(os.path.abspath(__file__))
# Each setting's default as the catalogue shows it (its configDefaults over
# the schema's default); a setting left at it asks for nothing.
DEFAULTS_FILE = os.path.join(HERE, "singlecell_defaults.json")

# The settings this pipeline puts to use.
USED = {
    "input", "outdir", "barcode_whitelist", "aligner", "protocol", "skip_emptydrops", "fasta", "gtf",
    "save_reference", "star_index", "star_feature", "save_align_intermeds", "kallisto_index", "txp2gene",
    "kb_workflow", "multiqc_title", "max_cpus",
}
# Settings of one aligner: set off their default with the other, refused.
ALIGNER_SETTINGS = {"star": ("star_index", "star_feature", "save_align_intermeds"),
                    "kallisto": ("kallisto_index", "txp2gene", "kb_workflow")}
# Parts of the published pipeline this one never runs: the value that
# leaves each out asks for what already happens.
NOT_RUN = {"skip_fastqc": (True, "FastQC"), "skip_multiqc": (True, "MultiQC"),
           "skip_cellbender": (True, "CellBender")}
# The published aligner choices this pipeline runs: STARsolo (the
# catalogue's default) and kallisto | bustools. The others name what is not
# installed on this system, each refused in its own words.
OWN_ALIGNER = "star"
ALIGNERS = ("star", "kallisto")
OTHER_ALIGNERS = {
    "simpleaf": "simpleaf / alevin-fry",
    "cellranger": "Cell Ranger",
    "cellrangerarc": "Cell Ranger ARC",
    "cellrangermulti": "Cell Ranger multi",
}
# 10x Genomics 3' chemistries: read 1 holds the barcode, then the UMI.
BARCODE_LENGTH = 16
UMI_LENGTH = {"10XV2": 10, "10XV3": 12}
# STARsolo's feature sets the published `star_feature` offers and this
# pipeline writes as the matrix.
FEATURES = ("Gene", "GeneFull")
# The expected number of cells the knee filter starts from when the sheet
# gives none (STARsolo's and Cell Ranger's own default).
EXPECTED_CELLS = 3000
# EmptyDrops as Cell Ranger runs it, after the knee filter: STARsolo's
# defaults for the ambient profile's barcode ranks and the test.
EMPTYDROPS = ("0.99", "10", "45000", "90000", "500", "0.01", "20000", "0.01", "10000")
# The least and most memory (MB) bustools sort is given for its buffer.
SORT_BUFFER_MB = (64, 4096)
# The lines of STARsolo's Summary.csv the summary keeps: its name -> ours.
SUMMARY_KEYS = (("Number of Reads", "reads"), ("Reads With Valid Barcodes", "valid_barcodes"),
                ("Sequencing Saturation", "saturation"), ("Reads Mapped to Genome: Unique", "mapped_unique"),
                ("Estimated Number of Cells", "cells"), ("UMIs in Cells", "umis_in_cells"),
                ("Mean UMI per Cell", "mean_umis_per_cell"), ("Median Gene per Cell", "median_genes_per_cell"),
                ("Total Gene Detected", "genes_detected"))
GENE_READ_KEYS = ("Reads Mapped to Gene: Unique Gene", "Reads Mapped to GeneFull: Unique GeneFull")
# The files of a STAR index that mapping reads, and the ones that carry the
# genes STARsolo counts.
INDEX_FILES = ("Genome", "SA", "SAindex", "chrName.txt", "genomeParameters.txt")
INDEX_GENE_FILES = ("geneInfo.tab", "exonGeTrInfo.tab")


def parser():
    return upstream_kit.parser("单细胞上游处理（STARsolo 或 kallisto | bustools：细胞条形码与 UMI 计数）")


# ---------------------------------------------------------------- settings

def load_defaults():
    return upstream_kit.load_defaults(DEFAULTS_FILE, "scrnaseq")


def settings(config, input_dir):
    """The run's settings from the step's configuration, checked."""
    aligner = text(config, "aligner") or OWN_ALIGNER
    if aligner not in ALIGNERS:
        known = OTHER_ALIGNERS.get(aligner)
        raise StepFailure("本流程不支持此参数：aligner=%s（%s本流程以 STARsolo 或 kallisto | bustools 比对与计数，"
                          "请选择 star 或 kallisto）" % (aligner, "%s 在本系统中不可用；" % known if known else ""))
    defaults = load_defaults()
    s = {"skipped": upstream_kit.check_unsupported(config, defaults, USED, NOT_RUN), "aligner": aligner}
    for other, keys in ALIGNER_SETTINGS.items():
        for key in keys:
            if other != aligner and config.get(key) is not None \
                    and not upstream_kit.same_value(config[key], defaults.get(key)):
                raise StepFailure("本流程不支持此参数：%s（只用于 aligner=%s）" % (key, other))
    workflow = text(config, "kb_workflow") or "standard"
    if workflow != "standard":
        raise StepFailure("本流程不支持此参数：kb_workflow=%s（kallisto 路线只做 standard 计数）" % workflow)
    protocol = text(config, "protocol") or "auto"
    if protocol != "auto" and protocol not in UMI_LENGTH:
        raise StepFailure("本流程不支持此参数：protocol=%s（本流程支持 10x Genomics 3′ 的 10XV2、10XV3，或 auto 按读段 1 "
                          "长度判断）" % protocol)
    s["protocol"] = protocol
    feature = text(config, "star_feature") or "Gene"
    if feature not in FEATURES:
        raise StepFailure("本流程不支持此参数：star_feature=%s（本流程计数 Gene 或 GeneFull）" % feature)
    s["feature"] = feature
    given = text(config, "input")
    if not given:
        raise StepFailure("缺少样本表（input）")
    s["sheet"], s["sheet_name"] = input_file(input_dir, given, "样本表"), given
    s["index"] = ""
    index_key = "star_index" if aligner == "star" else "kallisto_index"
    index_name = "STAR 索引" if aligner == "star" else "kallisto 索引"
    index = text(config, index_key)
    if index:
        s["index"] = index if os.path.isabs(index) else os.path.join(input_dir, index)
        if not os.path.exists(s["index"]):
            raise StepFailure("%s不存在（%s）：%s" % (index_name, index_key, index))
    for key, what in (("fasta", "参考基因组 FASTA"), ("gtf", "基因注释 GTF"), ("txp2gene", "转录本-基因对应表")):
        name = text(config, key)
        s[key], s[key + "_name"] = (input_file(input_dir, name, what), name) if name else ("", "")
    if not s["index"]:
        for key, missing in (("fasta", "缺少参考基因组 FASTA（fasta），或请提供%s（%s）" % (index_name, index_key)),
                             ("gtf", "缺少基因注释 GTF（gtf），或请提供%s（%s）" % (
                                 "含基因注释的 STAR 索引" if aligner == "star" else "kallisto 索引", index_key))):
            if not s[key]:
                raise StepFailure(missing)
    elif aligner == "kallisto" and not s["txp2gene"] and not s["gtf"]:
        raise StepFailure("使用提供的 kallisto 索引时须同时提供转录本-基因对应表（txp2gene）或基因注释 GTF（gtf）")
    whitelist = text(config, "barcode_whitelist")
    s["whitelist"], s["whitelist_name"] = (input_file(input_dir, whitelist, "细胞条形码白名单"), whitelist) \
        if whitelist else ("", "")
    s["emptydrops"] = not flag(config, "skip_emptydrops", False) and aligner == "star"
    s["save_reference"] = flag(config, "save_reference", False)
    s["save_bam"] = flag(config, "save_align_intermeds", False)
    s["title"] = text(config, "multiqc_title")
    s["max_cpus"] = number(config, "max_cpus", int, least=1)
    return s


# ---------------------------------------------------------------- sample sheet

def read_sheet(path, name, input_dir):
    """The samples of the sheet (sample,fastq_1,fastq_2 and an optional
    expected_cells), in sheet order: id, expected cells, read files (rows of
    one sample are runs of one library)."""
    def expected_of(expected, where):
        if expected and not (expected.isdigit() and int(expected) > 0):
            raise StepFailure("%s的 expected_cells 须为正整数：%r" % (where, expected))
        return int(expected) if expected else None
    return upstream_kit.sample_runs(path, name, input_dir, "expected_cells", "expected", expected_of,
                                    " expected_cells ")


def sheet_files(input_dir, name):
    """The read files the sample sheet `name` names, read and checked as the
    run reads them, for the plan to list: (sample, column, path relative to
    the input folder), in sheet order."""
    return upstream_kit.listed_reads(read_sheet(input_file(input_dir, name, "样本表"), name, input_dir), input_dir)


# ---------------------------------------------------------------- chemistry

def first_read_length(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="ascii", errors="replace") as handle:
        handle.readline()
        return len(handle.readline().rstrip("\r\n"))


def chemistry(s, sample):
    """The sample's 10x chemistry: the one set, or from read 1's length (26
    bases: v2's barcode and 10-base UMI; 28 or more: v3's 12-base UMI)."""
    lengths = {first_read_length(run[0]) for run in sample["runs"]}
    shortest = min(lengths)
    if s["protocol"] != "auto":
        need = BARCODE_LENGTH + UMI_LENGTH[s["protocol"]]
        if shortest < need:
            raise StepFailure("样本 %s 的读段 1 长 %d bp，短于 %s 的细胞条形码与 UMI（%d bp）"
                              % (sample["id"], shortest, s["protocol"], need))
        return s["protocol"]
    if lengths == {BARCODE_LENGTH + UMI_LENGTH["10XV2"]}:
        return "10XV2"
    if shortest >= BARCODE_LENGTH + UMI_LENGTH["10XV3"]:
        return "10XV3"
    raise StepFailure("无法从样本 %s 的读段 1 长度（%s bp）判断建库方案，请设置 protocol（10XV2 或 10XV3）"
                      % (sample["id"], "、".join(str(n) for n in sorted(lengths))))


def whitelist_copy(s, work):
    """The whitelist as STARsolo reads it (plain text, one barcode a line),
    each barcode checked: BARCODE_LENGTH bases."""
    if not s["whitelist"]:
        return "None"
    label = "细胞条形码白名单 %s" % s["whitelist_name"]
    target = os.path.join(work, "whitelist.txt")
    opener = gzip.open if s["whitelist"].endswith(".gz") else open
    count = 0
    try:
        with opener(s["whitelist"], "rt", encoding="ascii", errors="replace") as source, \
                open(target, "w", encoding="ascii") as copy:
            for line_number, line in enumerate(source, 1):
                barcode = line.strip()
                if not barcode:
                    continue
                if len(barcode) != BARCODE_LENGTH or set(barcode) - set("ACGTN"):
                    raise StepFailure("%s 第 %d 行不是 %d 个碱基的条形码：%r"
                                      % (label, line_number, BARCODE_LENGTH, barcode[:40]))
                copy.write(barcode + "\n")
                count += 1
    except (OSError, EOFError) as error:
        raise StepFailure("%s 无法读取：%s" % (label, error))
    if not count:
        raise StepFailure("%s 为空" % label)
    return target


# ---------------------------------------------------------------- genome

def plain_copy(path, work, name):
    """STAR reads FASTA and GTF uncompressed: a .gz is unpacked into `work`."""
    if not path.endswith(".gz"):
        return path
    target = os.path.join(work, name)
    with gzip.open(path, "rb") as source, open(target, "wb") as copy:
        shutil.copyfileobj(source, copy)
    return target


def index_folder(given, work):
    """The folder of a given STAR index (a folder, or its .tar.gz), checked."""
    root = upstream_kit.unpacked_index(given, work, "STAR 索引")
    if not os.path.isdir(root):
        raise StepFailure("STAR 索引须为文件夹或其 .tar.gz 压缩包（star_index）")
    for folder, _, names in sorted(os.walk(root)):
        if all(part in names for part in INDEX_FILES):
            return folder
    raise StepFailure("STAR 索引不完整：缺少 %s（star_index）" % "、".join(INDEX_FILES))


def sa_index_bases(total):
    """STAR's --genomeSAindexNbases for a genome of `total` bases."""
    return max(4, min(14, int(math.log2(max(total, 2)) / 2 - 1)))


def star_index(s, work, log, cpu):
    """The STAR index folder, and whether it was built here; the GTF to give
    at mapping when a given index holds no genes."""
    if s["index"]:
        folder = index_folder(s["index"], work)
        has_genes = all(os.path.isfile(os.path.join(folder, name)) for name in INDEX_GENE_FILES)
        if not has_genes and not s["gtf"]:
            raise StepFailure("STAR 索引不含基因注释（%s），请同时提供基因注释 GTF（gtf）" % "、".join(INDEX_GENE_FILES))
        gtf = "" if has_genes else plain_copy(s["gtf"], work, "genes.gtf")
        return folder, False, gtf
    label = "参考基因组 FASTA %s" % s["fasta_name"]
    lengths = rnaseq.fasta_names(s["fasta"], label)
    genes = rnaseq.read_gtf(s["gtf"], "基因注释 GTF %s" % s["gtf_name"])
    if not any(gene["chrom"] in lengths for gene in genes.values()):
        raise StepFailure("基因注释 GTF %s 的序列名与参考基因组 FASTA 中的均不相符" % s["gtf_name"])
    folder = os.path.join(work, "star_index")
    os.makedirs(folder)
    run_tool(["STAR", "--runMode", "genomeGenerate", "--runThreadN", cpu, "--genomeDir", folder,
              "--genomeFastaFiles", plain_copy(s["fasta"], work, "genome.fa"),
              "--sjdbGTFfile", plain_copy(s["gtf"], work, "genes.gtf"),
              "--genomeSAindexNbases", sa_index_bases(sum(lengths.values())),
              "--outFileNamePrefix", os.path.join(work, "genome_"),
              "--outTmpDir", os.path.join(work, "genome_tmp")], log)
    return folder, True, ""


# ---------------------------------------------------------------- kallisto's index

COMPLEMENT = bytes.maketrans(b"ACGTNacgtn", b"TGCANtgcan")


def read_fasta(path):
    """name -> sequence (bytes, upper case) of a FASTA file."""
    opener = gzip.open if path.endswith(".gz") else open
    sequences, name, parts = {}, None, []
    with opener(path, "rb") as handle:
        for line in handle:
            if line.startswith(b">"):
                if name is not None:
                    sequences[name] = b"".join(parts).upper()
                name, parts = line[1:].split()[0].decode("utf-8", "replace"), []
            else:
                parts.append(line.strip())
    if name is not None:
        sequences[name] = b"".join(parts).upper()
    return sequences


def gtf_transcripts(path, label):
    """transcript id -> (gene id, gene name, chromosome, strand, exons) of a
    GTF's exon lines."""
    transcripts = {}
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8", errors="replace") as handle:
        for number, fields in rnaseq.gtf_fields(handle, label):
            if fields[2] != "exon":
                continue
            attributes = rnaseq.gtf_attributes(fields[8])
            gene = attributes.get("gene_id")
            if not gene:
                raise StepFailure("%s 第 %d 行的 exon 缺少 gene_id" % (label, number))
            key = attributes.get("transcript_id") or gene
            entry = transcripts.setdefault(key, (gene, attributes.get("gene_name") or gene, fields[0], fields[6], []))
            entry[4].append((int(fields[3]) - 1, int(fields[4])))
    if not transcripts:
        raise StepFailure("%s 中没有 exon 记录，无法定量基因表达" % label)
    return transcripts


def kallisto_reference(s, work, log):
    """The kallisto index, whether it was built here, and the transcript ->
    (gene id, gene name) map: from the FASTA and GTF (the transcripts cut
    from the genome, spliced, on their strand), or the index given with its
    txp2gene (transcript, gene[, name]) or the GTF's transcripts."""
    genes = {}
    if s["gtf"]:
        transcripts = gtf_transcripts(s["gtf"], "基因注释 GTF %s" % s["gtf_name"])
        genes = {key: (value[0], value[1]) for key, value in transcripts.items()}
    if s["index"]:
        if s["txp2gene"]:
            genes = {}
            with open(s["txp2gene"], encoding="utf-8", errors="replace") as handle:
                for number, line in enumerate(handle, 1):
                    fields = line.rstrip("\r\n").split("\t")
                    if not line.strip():
                        continue
                    if len(fields) < 2 or not fields[0] or not fields[1]:
                        raise StepFailure("转录本-基因对应表 %s 第 %d 行应为“转录本<TAB>基因[<TAB>基因名]”"
                                          % (s["txp2gene_name"], number))
                    genes[fields[0]] = (fields[1], fields[2] if len(fields) > 2 and fields[2] else fields[1])
        if not os.path.isfile(s["index"]):
            raise StepFailure("kallisto 索引须为 kallisto index 生成的文件（kallisto_index）")
        return s["index"], False, genes
    genome = read_fasta(s["fasta"])
    if not any(value[2] in genome for value in transcripts.values()):
        raise StepFailure("基因注释 GTF %s 的序列名与参考基因组 FASTA 中的均不相符" % s["gtf_name"])
    cdna = os.path.join(work, "transcripts.fa")
    with open(cdna, "wb") as handle:
        for key in sorted(transcripts):
            gene, _, chrom, strand, exons = transcripts[key]
            if chrom not in genome:
                continue
            sequence = b"".join(genome[chrom][start:end] for start, end in sorted(exons))
            if strand == "-":
                sequence = sequence.translate(COMPLEMENT)[::-1]
            handle.write(b">%s\n%s\n" % (key.encode("utf-8"), sequence))
    index = os.path.join(work, "kallisto.idx")
    run_tool(["kallisto", "index", "-i", index, cdna], log)
    return index, True, genes


def mtx_entries(path):
    """(row, column, value) of each entry of a MatrixMarket file, 1-based,
    read one line at a time: a sample's raw matrix holds every barcode."""
    with open(path, encoding="ascii") as handle:
        header = True
        for line in handle:
            if line.startswith("%"):
                continue
            if header:
                header = False
                continue
            row, column, value = line.split()
            yield int(row), int(column), float(value)


def knee_cells(totals, expected):
    """The barcodes kept by the knee filter Cell Ranger 2.2 uses: a total of
    at least a tenth of the 99th percentile of the `expected` largest."""
    ranked = sorted(totals, reverse=True)
    if not ranked:
        return set()
    top = ranked[:min(expected, len(ranked))]
    robust = top[min(len(top) - 1, int(round(len(top) * 0.01)))]
    return {index for index, total in enumerate(totals) if total >= max(1.0, robust / 10.0)}


def process_sample_kallisto(s, sample, index, genes, whitelist, out, work, cpu):
    """kallisto bus, bustools correct (the whitelist given, or the one
    bustools finds), sort and gene counts; the knee filter picks the cells."""
    name = sample["id"]
    scratch = os.path.join(work, name)
    os.makedirs(scratch)
    log = os.path.join(out, "qc", "logs", name + ".log")
    kind = chemistry(s, sample)
    bus = os.path.join(scratch, "bus")
    reads = [path for run in sample["runs"] for path in run]
    run_tool(["kallisto", "bus", "-i", index, "-o", bus, "-x", kind.lower(), "-t", cpu] + reads, log)
    if whitelist == "None":
        whitelist = os.path.join(scratch, "whitelist.txt")
        run_tool(["bustools", "whitelist", "-o", whitelist, os.path.join(bus, "output.bus")], log)
    corrected, ordered = os.path.join(scratch, "corrected.bus"), os.path.join(scratch, "sorted.bus")
    run_tool(["bustools", "correct", "-w", whitelist, "-o", corrected, os.path.join(bus, "output.bus")], log)
    # bustools sort takes its whole buffer at once (4 GB unless told): twice
    # the records, within bounds, and the rest spilled to its temporary files
    buffer_mb = max(SORT_BUFFER_MB[0], min(SORT_BUFFER_MB[1], 2 * os.path.getsize(corrected) // 2 ** 20))
    run_tool(["bustools", "sort", "-t", cpu, "-m", "%dM" % buffer_mb, "-T", os.path.join(scratch, "tmp"),
              "-o", ordered, corrected], log)
    counts = os.path.join(scratch, "counts")
    os.makedirs(counts)
    t2g = os.path.join(scratch, "t2g.txt")
    with open(t2g, "w", encoding="utf-8") as handle:
        handle.write("".join("%s\t%s\n" % (key, gene) for key, (gene, _) in sorted(genes.items())))
    prefix = os.path.join(counts, "cells_x_genes")
    run_tool(["bustools", "count", "-o", prefix, "-g", t2g, "-e", os.path.join(bus, "matrix.ec"),
              "-t", os.path.join(bus, "transcripts.txt"), "--genecounts", ordered], log)
    with open(prefix + ".barcodes.txt", encoding="ascii") as handle:
        barcodes = [line.strip() for line in handle if line.strip()]
    with open(prefix + ".genes.txt", encoding="utf-8") as handle:
        gene_ids = [line.strip() for line in handle if line.strip()]
    # bustools writes cells in rows, genes in columns
    totals, detected = [0.0] * len(barcodes), [0] * len(barcodes)
    for cell, _, value in mtx_entries(prefix + ".mtx"):
        totals[cell - 1] += value
        detected[cell - 1] += 1 if value else 0
    keep = sorted(knee_cells(totals, sample["expected"] or EXPECTED_CELLS))
    with open(os.path.join(bus, "run_info.json"), encoding="utf-8") as handle:
        info = json.load(handle)
    if not keep:
        raise StepFailure("样本 %s 没有检出细胞：读段 %s，假比对率 %s"
                          % (name, info.get("n_processed"), info.get("p_pseudoaligned")))
    column = {cell: number for number, cell in enumerate(keep, 1)}
    names = {gene: gene_name for gene, gene_name in genes.values()}
    matrix = os.path.join(out, "matrices", name)
    os.makedirs(matrix)
    seen = set()
    with gzip.open(os.path.join(matrix, "matrix.mtx.gz"), "wt", encoding="ascii") as handle:
        handle.write("%%%%MatrixMarket matrix coordinate integer general\n%d %d %d\n"
                     % (len(gene_ids), len(keep), sum(detected[cell] for cell in keep)))
        for cell, gene, value in mtx_entries(prefix + ".mtx"):
            if value and cell - 1 in column:
                handle.write("%d %d %d\n" % (gene, column[cell - 1], round(value)))
                seen.add(gene)
    with gzip.open(os.path.join(matrix, "features.tsv.gz"), "wt", encoding="utf-8") as handle:
        handle.write("".join("%s\t%s\tGene Expression\n" % (gene, names.get(gene, gene)) for gene in gene_ids))
    with gzip.open(os.path.join(matrix, "barcodes.tsv.gz"), "wt", encoding="ascii") as handle:
        handle.write("".join(barcodes[cell] + "\n" for cell in keep))
    shutil.copyfile(os.path.join(bus, "run_info.json"), os.path.join(out, "qc", name + ".run_info.json"))
    in_cells = sum(totals[cell] for cell in keep)
    per_cell_genes = sorted(detected[cell] for cell in keep)
    numbers = {key: "" for _, key in SUMMARY_KEYS}
    numbers.update(protocol=kind, reads=str(info.get("n_processed", "")),
                   mapped_to_gene=str(round(info.get("p_pseudoaligned", 0) / 100.0, 6)),
                   cells=str(len(keep)), umis_in_cells=str(int(in_cells)),
                   mean_umis_per_cell=str(int(round(in_cells / len(keep)))),
                   median_genes_per_cell=str(per_cell_genes[len(per_cell_genes) // 2]),
                   genes_detected=str(len(seen)))
    numbers["mapped_unique"] = ""
    shutil.rmtree(scratch, ignore_errors=True)
    return numbers


# ---------------------------------------------------------------- one sample

def linked_reads(sample, scratch):
    """Read 2 and read 1 file lists under names of our own: STAR splits its
    file lists at commas and hands each name to a shell, so no name from the
    sheet reaches either."""
    runs = sample["runs"]
    gz = {run[mate].endswith(".gz") for run in runs for mate in (0, 1)}
    if len(gz) > 1:
        runs, gz = [upstream_kit.joined_reads(runs, scratch)], {True}
    cdna, barcodes = [], []
    for index, (r1, r2) in enumerate(runs, 1):
        suffix = ".fastq.gz" if r1.endswith(".gz") else ".fastq"
        for path, mate, names in ((r1, "R1", barcodes), (r2, "R2", cdna)):
            link = os.path.join(scratch, "run%d_%s%s" % (index, mate, suffix))
            os.symlink(os.path.abspath(path), link)
            names.append(link)
    return ",".join(cdna), ",".join(barcodes), gz == {True}


def solo_summary(path):
    values = {}
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            key, _, value = line.rstrip("\n").rpartition(",")
            if key:
                values[key] = value
    return values


def gzipped(source, target):
    with open(source, "rb") as plain, gzip.open(target, "wb", compresslevel=6) as packed:
        shutil.copyfileobj(plain, packed)


def process_sample(s, sample, index, gtf, whitelist, out, work, cpu):
    name = sample["id"]
    scratch = os.path.join(work, name)
    os.makedirs(scratch)
    log = os.path.join(out, "qc", "logs", name + ".log")
    kind = chemistry(s, sample)
    cdna, barcodes, packed = linked_reads(sample, scratch)
    expected = str(sample["expected"] or EXPECTED_CELLS)
    cell_filter = ["EmptyDrops_CR", expected] + list(EMPTYDROPS) if s["emptydrops"] \
        else ["CellRanger2.2", expected, "0.99", "10"]
    command = ["STAR", "--runThreadN", cpu, "--genomeDir", index, "--readFilesIn", cdna, barcodes,
               "--outFileNamePrefix", os.path.join(scratch, "star_"), "--outTmpDir", os.path.join(scratch, "tmp"),
               "--soloType", "CB_UMI_Simple", "--soloCBwhitelist", whitelist,
               "--soloCBstart", "1", "--soloCBlen", BARCODE_LENGTH,
               "--soloUMIstart", BARCODE_LENGTH + 1, "--soloUMIlen", UMI_LENGTH[kind],
               # read 1 may run past the UMI (into the poly-T)
               "--soloBarcodeReadLength", "0",
               "--soloFeatures", s["feature"], "--soloCellFilter"] + cell_filter
    if packed:
        command += ["--readFilesCommand", "gzip", "-cd"]
    if gtf:
        command += ["--sjdbGTFfile", gtf]
    if s["save_bam"]:
        command += ["--outSAMtype", "BAM", "Unsorted", "--outSAMattributes", "NH", "HI", "nM", "AS", "CR", "UR",
                    "CB", "UB", "GX", "GN"]
    else:
        command += ["--outSAMtype", "None"]
    run_tool(command, log)

    solo = os.path.join(scratch, "star_Solo.out", s["feature"])
    summary = solo_summary(os.path.join(solo, "Summary.csv"))
    numbers = {ours: summary.get(theirs, "") for theirs, ours in SUMMARY_KEYS}
    numbers["mapped_to_gene"] = next((summary[key] for key in GENE_READ_KEYS if key in summary), "")
    numbers["protocol"] = kind
    filtered = os.path.join(solo, "filtered")
    with open(os.path.join(filtered, "barcodes.tsv"), encoding="ascii") as handle:
        cells = sum(1 for line in handle if line.strip())
    if not cells:
        raise StepFailure("样本 %s 没有检出细胞：读段 %s，带有效条形码的比例 %s，比对到基因的比例 %s"
                          % (name, numbers["reads"], numbers["valid_barcodes"], numbers["mapped_to_gene"]))
    numbers["cells"] = str(cells)
    matrix = os.path.join(out, "matrices", name)
    os.makedirs(matrix)
    for part in ("matrix.mtx", "features.tsv", "barcodes.tsv"):
        gzipped(os.path.join(filtered, part), os.path.join(matrix, part + ".gz"))
    for part, kept in (("Summary.csv", name + ".Summary.csv"),):
        shutil.copyfile(os.path.join(solo, part), os.path.join(out, "qc", kept))
    shutil.copyfile(os.path.join(scratch, "star_Log.final.out"), os.path.join(out, "qc", name + ".Log.final.out"))
    shutil.copyfile(os.path.join(scratch, "star_Solo.out", "Barcodes.stats"),
                    os.path.join(out, "qc", name + ".Barcodes.stats"))
    if s["save_bam"]:
        shutil.move(os.path.join(scratch, "star_Aligned.out.bam"), os.path.join(out, "bam", name + ".bam"))
    shutil.rmtree(scratch, ignore_errors=True)
    return numbers


# ---------------------------------------------------------------- results

SUMMARY = ("protocol", "reads", "valid_barcodes", "mapped_unique", "mapped_to_gene", "saturation", "cells",
           "umis_in_cells", "mean_umis_per_cell", "median_genes_per_cell", "genes_detected")


def fraction(value):
    try:
        return upstream_kit.percent(float(value))
    except ValueError:
        return value


def method_lines(s, built, kinds):
    layout = "，".join("%s：%d bp" % (kind, UMI_LENGTH[kind]) for kind in sorted(kinds))
    knee = "按期望细胞数（样本表 expected_cells，缺省 %d）的拐点过滤" % EXPECTED_CELLS
    if s["aligner"] == "kallisto":
        return [
            "kallisto 索引：%s。" % ("由参考基因组 FASTA %s 按注释 GTF %s 拼接的转录本构建" % (s["fasta_name"], s["gtf_name"])
                                  if built else "用户提供（kallisto_index）"),
            "kallisto bus：读段 2 假比对到转录本，读段 1 前 %d bp 为细胞条形码，其后为 UMI（%s）；bustools correct 按%s"
            "校正条形码（1 个错配），bustools sort 排序。" % (BARCODE_LENGTH, layout, "白名单 %s " % s["whitelist_name"]
                                                             if s["whitelist"] else "bustools whitelist 从数据得出的白名单"),
            "计数：bustools count --genecounts，同一细胞、同一基因的 UMI 计为一个分子，假比对到多个基因的读段不计入。",
            "细胞判定：只%s；EmptyDrops 只在 STARsolo 路线运行。" % knee,
            "FastQC、CellBender、MultiQC 不在本流程中运行；质控见本报告与 qc/ 文件夹。",
        ]
    whitelist = ("细胞条形码须在白名单 %s 中（允许 1 个错配的校正）" % s["whitelist_name"] if s["whitelist"]
                 else "未提供白名单，读段中出现的每个条形码都参与计数")
    return [
        "STAR 索引：%s。" % ("由参考基因组 FASTA %s 与注释 GTF %s 构建" % (s["fasta_name"], s["gtf_name"]) if built
                           else "用户提供（star_index）"),
        "STARsolo（CB_UMI_Simple）：读段 2 比对到基因组，读段 1 前 %d bp 为细胞条形码，其后为 UMI（%s）；%s。"
        % (BARCODE_LENGTH, layout, whitelist),
        "计数：--soloFeatures %s，唯一比对到一个基因的读段计入，同一细胞、同一基因内 1 个错配以内的 UMI 合并，"
        "每个 UMI 计为一个分子。" % s["feature"],
        "细胞判定：%s。" % ("先%s，再对其余条形码作 EmptyDrops 检验（EmptyDrops_CR）" % knee if s["emptydrops"]
                          else "只%s（skip_emptydrops）" % knee),
        "FastQC、CellBender、MultiQC 不在本流程中运行；质控见本报告与 qc/ 文件夹。",
    ]


def make_result(out, args, s, samples, cpu):
    """Every sample processed, the matrices and reports written into `out`."""
    work = os.path.join(out, ".work")
    for folder in ("matrices", "qc", os.path.join("qc", "logs"), ".work"):
        os.makedirs(os.path.join(out, folder))
    if s["save_bam"]:
        os.makedirs(os.path.join(out, "bam"))
    log = os.path.join(out, "qc", "logs", "genome.log")
    whitelist = whitelist_copy(s, work)
    # one sample at a time: the tools share their threads well within a
    # sample, and one index in memory at a time is what a node can hold
    if s["aligner"] == "star":
        index, built, gtf = star_index(s, work, log, str(cpu))
        numbers = {sample["id"]: process_sample(s, sample, index, gtf, whitelist, out, work, str(cpu))
                   for sample in samples}
    else:
        index, built, genes = kallisto_reference(s, work, log)
        numbers = {sample["id"]: process_sample_kallisto(s, sample, index, genes, whitelist, out, work, str(cpu))
                   for sample in samples}
    if s["save_reference"] and built:
        shutil.move(index, os.path.join(out, "star_index" if s["aligner"] == "star" else "kallisto.idx"))
    shutil.rmtree(work)

    write_tsv(os.path.join(out, "samples.tsv"), ["sample", "protocol", "matrix", "cells"],
              [[x["id"], numbers[x["id"]]["protocol"], "matrices/%s" % x["id"], numbers[x["id"]]["cells"]]
               for x in samples])
    write_tsv(os.path.join(out, "qc", "summary.tsv"), ("sample",) + SUMMARY,
              [[x["id"]] + [numbers[x["id"]][key] for key in SUMMARY] for x in samples])
    context = ["运行：%s（%s），%d 个样本，%d 个处理器。" % (args.prefix or "-", args.job_id, len(samples), cpu)]
    context += method_lines(s, built, {n["protocol"] for n in numbers.values()})
    head = ["样本", "建库方案", "读段", "有效条形码", "唯一比对", "比对到基因", "测序饱和度", "细胞数", "细胞内 UMI",
            "每细胞平均 UMI", "每细胞基因数中位数"]
    cells = [[x["id"]] + [fraction(numbers[x["id"]][key]) if key in (
        "valid_barcodes", "mapped_unique", "mapped_to_gene", "saturation") else numbers[x["id"]][key]
        for key in SUMMARY[:-1]] for x in samples]
    title = s["title"] or "单细胞上游处理报告"
    write_text_atomic(os.path.join(out, "report.html"), upstream_kit.report_html(
        title, head, cells, context,
        "文件：samples.tsv（样本表）、matrices/<样本>/（10x 格式的细胞计数矩阵：matrix.mtx.gz、features.tsv.gz、"
        "barcodes.tsv.gz）、qc/（%s、summary.tsv）。" % ("STARsolo 汇总、比对日志、条形码统计" if s["aligner"] == "star"
                                                     else "kallisto 运行信息")))
    write_text_atomic(os.path.join(out, "report.md"),
                      "# 单细胞上游处理\n\n%s\n\n| 样本 | 细胞数 | 细胞内 UMI | 每细胞基因数中位数 |\n|---|---|---|---|\n%s"
                      % ("\n".join("- " + line for line in context),
                         "".join("| %s | %s | %s | %s |\n" % (
                             x["id"], numbers[x["id"]]["cells"], numbers[x["id"]]["umis_in_cells"],
                             numbers[x["id"]]["median_genes_per_cell"]) for x in samples)))


def run(argv):
    args = upstream_kit.step_arguments(parser(), argv, (STAGE,))
    s = settings(upstream_kit.read_config(args.config_file), args.input_dir)
    samples = read_sheet(s["sheet"], s["sheet_name"], args.input_dir)
    for sample in samples:
        chemistry(s, sample)
    cpu = upstream_kit.processors(s["max_cpus"])
    upstream_kit.build_result(args.workspace, args.stage, lambda out: make_result(out, args, s, samples, cpu))


if __name__ == "__main__":
    main(run)
