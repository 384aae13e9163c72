"""The upstream processing of the single-cell workflow: from droplet
sequencing reads (10x Genomics 3' chemistry) to a count matrix of the cells
of each sample, with STARsolo.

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
filter alone. Everything is written into W/<stage>/ at once: the folder is
built beside it and renamed into place, so a failure leaves no result
folder.

A setting the pipeline has a use for is honoured; any other set to a value
other than its default is refused by name, never ignored.
Python 3.9 and the standard library only.
"""

import gzip
import math
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import rnaseq  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, write_text_atomic  # noqa: E402
from zelqa_upstream import upstream_kit  # noqa: E402
from zelqa_upstream.upstream_kit import SAMPLE_NAME, flag, number, run_tool, text, write_tsv  # noqa: E402

STAGE = "singlecell_upstream"
HERE = os.path.dirname(os.path.abspath(__file__))
# Each setting's default as the catalogue shows it (its configDefaults over
# the schema's default); a setting left at it asks for nothing.
DEFAULTS_FILE = os.path.join(HERE, "singlecell_defaults.json")

# The settings this pipeline puts to use.
USED = {
    "input", "outdir", "barcode_whitelist", "aligner", "protocol", "skip_emptydrops", "fasta", "gtf",
    "save_reference", "star_index", "star_feature", "save_align_intermeds", "multiqc_title", "max_cpus",
}
# Parts of the published pipeline this one never runs: the value that
# leaves each out asks for what already happens.
NOT_RUN = {"skip_fastqc": (True, "FastQC"), "skip_multiqc": (True, "MultiQC"),
           "skip_cellbender": (True, "CellBender")}
# The published aligner choice: STARsolo is the one here. The others name
# what is not installed on this system, each refused in its own words.
OWN_ALIGNER = "star"
OTHER_ALIGNERS = {
    "simpleaf": "simpleaf / alevin-fry",
    "kallisto": "kallisto | bustools",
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
    return upstream_kit.parser("单细胞上游处理（STARsolo 比对、细胞条形码与 UMI 计数）")


# ---------------------------------------------------------------- settings

def load_defaults():
    return upstream_kit.load_defaults(DEFAULTS_FILE, "scrnaseq")


def settings(config, input_dir):
    """The run's settings from the step's configuration, checked."""
    aligner = text(config, "aligner") or OWN_ALIGNER
    if aligner != OWN_ALIGNER:
        known = OTHER_ALIGNERS.get(aligner)
        raise StepFailure("本流程不支持此参数：aligner=%s（%s本流程以 STARsolo 比对与计数，请选择 %s）"
                          % (aligner, "%s 在本系统中不可用；" % known if known else "", OWN_ALIGNER))
    s = {"skipped": upstream_kit.check_unsupported(config, load_defaults(), USED, NOT_RUN)}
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
    index = text(config, "star_index")
    if index:
        s["index"] = index if os.path.isabs(index) else os.path.join(input_dir, index)
        if not os.path.exists(s["index"]):
            raise StepFailure("STAR 索引不存在（star_index）：%s" % index)
    for key, what in (("fasta", "参考基因组 FASTA"), ("gtf", "基因注释 GTF")):
        name = text(config, key)
        s[key], s[key + "_name"] = (input_file(input_dir, name, what), name) if name else ("", "")
    if not s["index"]:
        for key, missing in (("fasta", "缺少参考基因组 FASTA（fasta），或请提供 STAR 索引（star_index）"),
                             ("gtf", "缺少基因注释 GTF（gtf），或请提供含基因注释的 STAR 索引（star_index）")):
            if not s[key]:
                raise StepFailure(missing)
    whitelist = text(config, "barcode_whitelist")
    s["whitelist"], s["whitelist_name"] = (input_file(input_dir, whitelist, "细胞条形码白名单"), whitelist) \
        if whitelist else ("", "")
    s["emptydrops"] = not flag(config, "skip_emptydrops", False)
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
    label = "样本表 %s" % name
    columns, rows = upstream_kit.sheet_rows(path, label, ["sample", "fastq_1", "fastq_2"])
    samples, order = {}, []
    for number_, row in rows:
        where = "%s 第 %d 行" % (label, number_)
        sample = upstream_kit.cell(columns, row, "sample")
        if not sample or not SAMPLE_NAME.match(sample):
            raise StepFailure("%s的样本名无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, sample))
        expected = upstream_kit.cell(columns, row, "expected_cells")
        if expected and not (expected.isdigit() and int(expected) > 0):
            raise StepFailure("%s的 expected_cells 须为正整数：%r" % (where, expected))
        expected = int(expected) if expected else None
        reads = upstream_kit.sheet_reads(columns, row, where, sample, input_dir)
        entry = samples.get(sample)
        if entry is None:
            entry = samples[sample] = {"id": sample, "expected": expected, "runs": []}
            order.append(sample)
        elif entry["expected"] != expected:
            raise StepFailure("%s：样本 %s 的各行 expected_cells 不一致" % (where, sample))
        upstream_kit.add_run(entry, reads, where)
    for sample in order:
        upstream_kit.check_fastq_start(samples[sample])
    return [samples[sample] for sample in order]


def sheet_files(input_dir, name):
    """The read files the sample sheet `name` names, read and checked as the
    run reads them, for the plan to list: (sample, column, path relative to
    the input folder), in sheet order."""
    samples = read_sheet(input_file(input_dir, name, "样本表"), name, input_dir)
    return [(sample["id"], column, os.path.relpath(path, input_dir))
            for sample in samples for run in sample["runs"] for column, path in zip(("fastq_1", "fastq_2"), run)]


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
    whitelist = ("细胞条形码须在白名单 %s 中（允许 1 个错配的校正）" % s["whitelist_name"] if s["whitelist"]
                 else "未提供白名单，读段中出现的每个条形码都参与计数")
    lines = [
        "STAR 索引：%s。" % ("由参考基因组 FASTA %s 与注释 GTF %s 构建" % (s["fasta_name"], s["gtf_name"]) if built
                           else "用户提供（star_index）"),
        "STARsolo（CB_UMI_Simple）：读段 2 比对到基因组，读段 1 前 %d bp 为细胞条形码，其后为 UMI（%s）；%s。"
        % (BARCODE_LENGTH, "，".join("%s：%d bp" % (kind, UMI_LENGTH[kind]) for kind in sorted(kinds)), whitelist),
        "计数：--soloFeatures %s，唯一比对到一个基因的读段计入，同一细胞、同一基因内 1 个错配以内的 UMI 合并，"
        "每个 UMI 计为一个分子。" % s["feature"],
        "细胞判定：%s。" % ("先按期望细胞数（样本表 expected_cells，缺省 %d）的拐点过滤，再对其余条形码作 EmptyDrops 检验"
                          "（EmptyDrops_CR）" % EXPECTED_CELLS if s["emptydrops"]
                          else "只按期望细胞数（样本表 expected_cells，缺省 %d）的拐点过滤（skip_emptydrops）"
                          % EXPECTED_CELLS),
        "FastQC、CellBender、MultiQC 不在本流程中运行；质控见本报告与 qc/ 文件夹。",
    ]
    return lines


def make_result(out, args, s, samples, cpu):
    """Every sample processed, the matrices and reports written into `out`."""
    work = os.path.join(out, ".work")
    for folder in ("matrices", "qc", os.path.join("qc", "logs"), ".work"):
        os.makedirs(os.path.join(out, folder))
    if s["save_bam"]:
        os.makedirs(os.path.join(out, "bam"))
    log = os.path.join(out, "qc", "logs", "genome.log")
    index, built, gtf = star_index(s, work, log, str(cpu))
    whitelist = whitelist_copy(s, work)
    # one sample at a time: STAR shares its threads well within a sample,
    # and one genome in memory at a time is what a node can hold
    numbers = {sample["id"]: process_sample(s, sample, index, gtf, whitelist, out, work, str(cpu))
               for sample in samples}
    if s["save_reference"] and built:
        shutil.move(index, os.path.join(out, "star_index"))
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
        "barcodes.tsv.gz）、qc/（STARsolo 汇总、比对日志、条形码统计、summary.tsv）。"))
    write_text_atomic(os.path.join(out, "report.md"),
                      "# 单细胞上游处理\n\n%s\n\n| 样本 | 细胞数 | 细胞内 UMI | 每细胞基因数中位数 |\n|---|---|---|---|\n%s"
                      % ("\n".join("- " + line for line in context),
                         "".join("| %s | %s | %s | %s |\n" % (
                             x["id"], numbers[x["id"]]["cells"], numbers[x["id"]]["umis_in_cells"],
                             numbers[x["id"]]["median_genes_per_cell"]) for x in samples)))


def run(argv):
    args = parser().parse_args(argv)
    if args.stage != STAGE:
        raise StepFailure("未知的步骤：%s" % args.stage)
    if not os.path.isdir(args.workspace):
        raise StepFailure("工作目录不存在：%s" % args.workspace)
    s = settings(upstream_kit.read_config(args.config_file), args.input_dir)
    samples = read_sheet(s["sheet"], s["sheet_name"], args.input_dir)
    for sample in samples:
        chemistry(s, sample)
    cpu = upstream_kit.processors(s["max_cpus"])
    upstream_kit.build_result(args.workspace, args.stage, lambda out: make_result(out, args, s, samples, cpu))


if __name__ == "__main__":
    main(run)
