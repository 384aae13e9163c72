"""The assembly and binning road of the metagenome workflow: from paired
short reads to metagenome-assembled genomes (bins).

    mag_pipeline.py --stage metagenome_mag --input-dir D --workspace W
                    --config-file F [--prefix P] [--job-id J]

F holds the step's settings, named as in the published parameter schema the
catalogue keeps for the step. Per sample of the sheet
(sample,group,short_reads_1,short_reads_2,long_reads) fastp clips the
reads; MEGAHIT assembles each sample, or each group's samples together
(`coassemble_group`); Bowtie 2 maps the reads of the samples
`binning_map_mode` names to each assembly and samtools gives each contig's
mean depth per sample; the contigs of at least `min_contig_size` are binned
by CONCOCT's method (our implementation: the contigs cut into 10 kb pieces,
tetranucleotide composition and log coverage reduced by PCA, a Gaussian
mixture whose number of components the BIC chooses, each contig to the bin
most of its pieces fall in); each bin is written as FASTA with its genes
from Prodigal, and, with `run_binqc`, its completeness and contamination
from the single-copy markers the user names (HMMER 3). Everything is
written into W/<stage>/ at once: the folder is built beside it and renamed
into place, so a failure leaves no result folder.

A setting the pipeline has a use for is honoured; any other set to a value
other than its default is refused by name, never ignored. Python 3.9; the
binning imports NumPy and scikit-learn.
"""

import gzip
import os
import re
import resource
import shlex
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core.step_io import StepFailure, input_file, main, write_text_atomic  # noqa: E402
from zelqa_upstream import mag_quality, upstream_kit  # noqa: E402
from zelqa_upstream.upstream_kit import (  # noqa: E402
    SAMPLE_NAME, flag, number, pipe, run_all, run_tool, text, write_tsv)

STAGE = "metagenome_mag"
HERE = os.path.dirname(os.path.abspath(__file__))
# Each setting's default as the catalogue shows it (its configDefaults over
# the schema's default); a setting left at it asks for nothing.
DEFAULTS_FILE = os.path.join(HERE, "mag_defaults.json")

# The settings this pipeline puts to use.
USED = {
    "input", "outdir", "clip_tool", "reads_minlength", "skip_clipping", "coassemble_group", "megahit_options",
    "skip_megahit", "skip_spades", "skip_spadeshybrid", "skip_prodigal", "binning_map_mode", "skip_binning",
    "skip_metabat2", "skip_maxbin2", "skip_concoct", "min_contig_size", "min_length_unbinned_contigs",
    "max_unbinned_contigs", "run_binqc", "binqc_tool", "marker_hmms", "multiqc_title", "max_cpus",
}
# Parts of the published pipeline this one never runs: the value that
# leaves each out asks for what already happens.
NOT_RUN = {"skip_quast": (True, "metaQUAST"), "skip_prokka": (True, "Prokka"), "skip_gtdbtk": (True, "GTDB-Tk"),
           "keep_phix": (True, "PhiX 读段去除"), "skip_krona": (True, "Krona")}
# Published parts whose programs this system does not have: the setting
# must leave them out.
NOT_PACKAGED = {"skip_spades": "SPAdes", "skip_spadeshybrid": "SPAdes 混合组装", "skip_metabat2": "MetaBAT2",
                "skip_maxbin2": "MaxBin2"}
CLIP_TOOL = "fastp"
OTHER_CLIP_TOOLS = {"adapterremoval": "AdapterRemoval", "trimmomatic": "Trimmomatic"}
# "checkm" stands for CheckM's method in its single-set form, built here on
# HMMER 3 with the marker set the user names.
BINQC_TOOL = "checkm"
OTHER_BINQC_TOOLS = {"busco": "BUSCO", "checkm2": "CheckM2"}
MAP_MODES = ("all", "group", "own")
# MEGAHIT's options that this pipeline sets itself (inputs, outputs,
# threads, memory, restarts); any other is passed on as given.
MEGAHIT_OWN = {"-1", "-2", "-r", "--read", "--12", "-o", "--out-dir", "--out-prefix", "-t", "--num-cpu-threads",
               "--tmp-dir", "--continue", "-f", "--force", "-m", "--memory", "--mem-flag", "-v", "--version", "-h",
               "--help"}
MEGAHIT_TOKEN = re.compile(r"^[A-Za-z0-9_.,:=+-]+$")
# CONCOCT's defaults: contigs cut into pieces of this length (the last piece
# joined to the one before), and the variance the principal components keep.
CHUNK = 10000
PCA_VARIANCE = 0.90
MAX_CLUSTERS = 400
SEED = 1
CANONICAL = None


def parser():
    return upstream_kit.parser("宏基因组组装与分箱（fastp / MEGAHIT / Bowtie 2 / samtools / CONCOCT 方法分箱 / Prodigal）")


# ---------------------------------------------------------------- settings

def load_defaults():
    return upstream_kit.load_defaults(DEFAULTS_FILE, "mag")


def settings(config, input_dir):
    """The run's settings from the step's configuration, checked."""
    defaults = load_defaults()
    for key, name in NOT_PACKAGED.items():
        if flag(config, key, True) is not True:
            raise StepFailure("本流程不支持此参数：%s=false（%s 在本系统中不可用，请保持 true）" % (key, name))
    clip = text(config, "clip_tool") or CLIP_TOOL
    if clip != CLIP_TOOL:
        raise StepFailure("本流程不支持此参数：clip_tool=%s（%s 在本系统中不可用，本流程以 fastp 修剪读段）"
                          % (clip, OTHER_CLIP_TOOLS.get(clip, clip)))
    binqc = text(config, "binqc_tool") or BINQC_TOOL
    if binqc != BINQC_TOOL:
        raise StepFailure("本流程不支持此参数：binqc_tool=%s（%s 在本系统中不可用；checkm 表示本流程以 HMMER 3 单拷贝标记基因"
                          "按 CheckM 方法估计完整度与污染度，标记基因集由 marker_hmms 给出）"
                          % (binqc, OTHER_BINQC_TOOLS.get(binqc, binqc)))
    s = {"skipped": upstream_kit.check_unsupported(config, defaults, USED, NOT_RUN)}
    if flag(config, "skip_megahit", False):
        raise StepFailure("本流程不支持此参数：skip_megahit=true（MEGAHIT 是本流程唯一的组装器，SPAdes 不可用）")
    given = text(config, "input")
    if not given:
        raise StepFailure("缺少样本表（input）")
    s["sheet"], s["sheet_name"] = input_file(input_dir, given, "样本表"), given
    s["skip_clipping"] = flag(config, "skip_clipping", False)
    s["min_read"] = number(config, "reads_minlength", int, least=1) or 15
    s["coassemble"] = flag(config, "coassemble_group", False)
    s["megahit_options"] = megahit_options(text(config, "megahit_options"))
    s["map_mode"] = text(config, "binning_map_mode") or "group"
    if s["map_mode"] not in MAP_MODES:
        raise StepFailure("参数 binning_map_mode 的取值无效：%s（可选 all、group、own）" % s["map_mode"])
    s["binning"] = not flag(config, "skip_binning", False)
    if s["binning"] and flag(config, "skip_concoct", False):
        raise StepFailure("本流程不支持此参数：skip_concoct=true（本流程的分箱方法为 CONCOCT 方法，MetaBAT2、MaxBin2 "
                          "不可用；不分箱请设 skip_binning=true）")
    s["prodigal"] = not flag(config, "skip_prodigal", False)
    s["min_contig"] = number(config, "min_contig_size", int, least=1) or 1500
    s["unbinned_least"] = number(config, "min_length_unbinned_contigs", int, least=1) or 1000000
    s["unbinned_most"] = number(config, "max_unbinned_contigs", int, least=0)
    s["unbinned_most"] = 100 if s["unbinned_most"] is None else s["unbinned_most"]
    s["binqc"] = flag(config, "run_binqc", False) and s["binning"]
    s["marker_hmms"] = text(config, "marker_hmms")
    if s["binqc"]:
        if not s["marker_hmms"]:
            raise StepFailure("缺少单拷贝标记基因 HMM 文件（marker_hmms）：分箱质量评估（run_binqc）需要用户提供的标记基因集")
        s["hmm"] = input_file(input_dir, s["marker_hmms"], "单拷贝标记基因 HMM 文件（marker_hmms）")
        s["markers"], s["gathering"] = mag_quality.marker_set(
            s["hmm"], "单拷贝标记基因 HMM 文件 %s" % os.path.basename(s["marker_hmms"]))
    s["title"] = text(config, "multiqc_title")
    s["max_cpus"] = number(config, "max_cpus", int, least=1)
    return s


def megahit_options(given):
    """The user's MEGAHIT options as an argument list: split as a shell
    would split words (nothing is run through one), each word plain, none
    of the options this pipeline sets itself."""
    if not given:
        return []
    try:
        words = shlex.split(given)
    except ValueError as error:
        raise StepFailure("参数 megahit_options 无法解析：%s" % error)
    for word in words:
        if not MEGAHIT_TOKEN.match(word):
            raise StepFailure("参数 megahit_options 含有不允许的内容：%s（只能包含字母、数字和 _ . , : = + -）" % word)
        name = word.split("=", 1)[0]
        # MEGAHIT reads its options as getopt does: a short option may
        # carry its value ("-ofolder") and a long one may be shortened
        if name in MEGAHIT_OWN or (word[:2] in MEGAHIT_OWN and not word.startswith("--")) \
                or (name.startswith("--") and len(name) > 2
                    and any(own.startswith(name) for own in MEGAHIT_OWN if own.startswith("--"))):
            raise StepFailure("参数 megahit_options 不能设置 %s（输入、输出、线程与内存由本流程设定）" % word)
    return words


# ---------------------------------------------------------------- sample sheet

READ_COLUMNS = ("short_reads_1", "short_reads_2")


def read_sheet(path, name, input_dir):
    """The samples of the sheet in sheet order: id, group, read files (rows
    of one sample are runs of one library, joined)."""
    label = "样本表 %s" % name
    columns, rows = upstream_kit.sheet_rows(path, label, ["sample", "group", "short_reads_1", "short_reads_2"])
    samples, order = {}, []
    for number_, row in rows:
        where = "%s 第 %d 行" % (label, number_)
        sample = upstream_kit.cell(columns, row, "sample")
        if not sample or not SAMPLE_NAME.match(sample):
            raise StepFailure("%s的样本名无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, sample))
        group = upstream_kit.cell(columns, row, "group")
        if not group or not SAMPLE_NAME.match(group):
            raise StepFailure("%s的分组名无效：%r（只能包含字母、数字、点、下划线和连字符）" % (where, group))
        if upstream_kit.cell(columns, row, "long_reads"):
            raise StepFailure("%s给出了 long_reads：本流程只处理双端短读段（长读段的混合组装需要 SPAdes，在本系统中不可用）"
                              % where)
        reads = upstream_kit.sheet_reads(columns, row, where, sample, input_dir, READ_COLUMNS)
        entry = samples.get(sample)
        if entry is None:
            entry = samples[sample] = {"id": sample, "group": group, "runs": []}
            order.append(sample)
        elif entry["group"] != group:
            raise StepFailure("%s：样本 %s 的各行分组不一致" % (where, sample))
        upstream_kit.add_run(entry, reads, where)
    for sample in order:
        upstream_kit.check_fastq_start(samples[sample], READ_COLUMNS)
    return [samples[sample] for sample in order]


def sheet_files(input_dir, name):
    """The read files the sample sheet `name` names, read and checked as the
    run reads them, for the plan to list: (sample, column, path relative to
    the input folder), in sheet order."""
    samples = read_sheet(input_file(input_dir, name, "样本表"), name, input_dir)
    return upstream_kit.listed_reads(samples, input_dir, READ_COLUMNS)


# ---------------------------------------------------------------- assembly

def assemblies(s, samples):
    """(assembly id, its samples) in sheet order: one per sample, or one per
    group with `coassemble_group`."""
    if not s["coassemble"]:
        return [("MEGAHIT-%s" % sample["id"], [sample]) for sample in samples]
    groups = {}
    for sample in samples:
        groups.setdefault(sample["group"], []).append(sample)
    return [("MEGAHIT-group-%s" % group, members) for group, members in groups.items()]


def mapped_samples(s, members, samples):
    """The samples whose reads give an assembly's coverages."""
    if s["map_mode"] == "all":
        return samples
    if s["map_mode"] == "own":
        return members
    groups = {sample["group"] for sample in members}
    return [sample for sample in samples if sample["group"] in groups]


def megahit(s, assembly, members, clean, scratch, log, threads):
    """MEGAHIT on the members' clipped reads: (name, sequence) of its contigs."""
    folder = os.path.join(scratch, "megahit-" + assembly)
    temporary = os.path.join(scratch, "megahit-tmp-" + assembly)
    os.makedirs(temporary)
    command = ["megahit", "-1", ",".join(clean[m["id"]][0] for m in members),
               "-2", ",".join(clean[m["id"]][1] for m in members), "-t", threads, "-o", folder,
               "--tmp-dir", temporary]
    # MEGAHIT takes 90 % of the machine's memory unless told; under the
    # task's address-space limit it gets half of that limit instead
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit != resource.RLIM_INFINITY:
        command += ["-m", str(limit // 2)]
    run_tool(command + s["megahit_options"], log)
    contigs = os.path.join(folder, "final.contigs.fa")
    if not os.path.isfile(contigs) or os.path.getsize(contigs) == 0:
        return []
    records = mag_quality.fasta_records(contigs, "MEGAHIT 组装 %s" % assembly)
    shutil.rmtree(folder)
    shutil.rmtree(temporary, ignore_errors=True)
    return records


def write_fasta(path, records, packed=False):
    opener = (lambda p: gzip.open(p, "wt", encoding="ascii")) if packed else (lambda p: open(p, "w", encoding="ascii"))
    with opener(path) as handle:
        for name, sequence in records:
            handle.write(">%s\n" % name)
            for start in range(0, len(sequence), 80):
                handle.write(sequence[start:start + 80] + "\n")


# ---------------------------------------------------------------- coverage

def chunks(records, least):
    """CONCOCT's pieces of the contigs of at least `least` bp: (contig,
    start, end), CHUNK bp each, the last joined to the one before."""
    pieces = []
    for name, sequence in records:
        length = len(sequence)
        if length < least:
            continue
        count = max(1, length // CHUNK)
        for index in range(count):
            start = index * CHUNK
            end = length if index == count - 1 else start + CHUNK
            pieces.append((name, start, end))
    return pieces


def coverages(assembly, records, pieces, mapped, clean, scratch, log, threads):
    """Bowtie 2 maps each mapped sample's reads to the assembly; returns
    (contig -> [mean depth per sample], piece -> [mean depth per sample],
    sample -> share of its pairs aligned)."""
    index = os.path.join(scratch, "index-" + assembly)
    contigs_fa = os.path.join(scratch, "contigs-%s.fa" % assembly)
    write_fasta(contigs_fa, records)
    run_tool(["bowtie2-build", "--threads", threads, "-q", contigs_fa, index], log)
    bed = os.path.join(scratch, "regions-%s.bed" % assembly)
    regions = [(name, 0, len(sequence)) for name, sequence in records] + pieces
    with open(bed, "w", encoding="ascii") as handle:
        for name, start, end in regions:
            handle.write("%s\t%d\t%d\n" % (name, start, end))
    contig_depth = {name: [] for name, _ in records}
    piece_depth = {piece: [] for piece in pieces}
    rates = {}
    for sample in mapped:
        bam = os.path.join(scratch, "%s-%s.bam" % (assembly, sample["id"]))
        r1, r2 = clean[sample["id"]]
        said = pipe([["bowtie2", "-p", threads, "--no-unal", "-x", index, "-1", r1, "-2", r2],
                     ["samtools", "sort", "-@", max(0, int(threads) - 1), "-m", "256M",
                      "-T", os.path.join(scratch, "sort"), "-o", bam, "-"]], log)[0]
        found = re.search(r"([0-9.]+)% overall alignment rate", said)
        rates[sample["id"]] = float(found.group(1)) / 100.0 if found else None
        run_tool(["samtools", "index", bam], log)
        sums = os.path.join(scratch, "bedcov.tsv")
        run_tool(["samtools", "bedcov", "-j", bed, bam], log, sums)
        with open(sums, encoding="ascii") as handle:
            values = [line.rstrip("\n").split("\t") for line in handle if line.strip()]
        if len(values) != len(regions):
            raise StepFailure("samtools bedcov 的结果行数与区域数不一致（%s）" % assembly)
        for position, (region, fields) in enumerate(zip(regions, values)):
            depth = float(fields[3]) / max(1, region[2] - region[1])
            (contig_depth[region[0]] if position < len(records) else piece_depth[region]).append(depth)
        os.remove(bam)
        os.remove(bam + ".bai")
    return contig_depth, piece_depth, rates


# ---------------------------------------------------------------- binning

def canonical_kmers():
    """Index of each tetranucleotide in the 136 canonical ones (a word and
    its reverse complement counted together)."""
    global CANONICAL
    if CANONICAL is None:
        index, table = {}, {}
        for a in "ACGT":
            for b in "ACGT":
                for c in "ACGT":
                    for d in "ACGT":
                        word = a + b + c + d
                        key = min(word, word.translate(str.maketrans("ACGT", "TGCA"))[::-1])
                        table[word] = index.setdefault(key, len(index))
        CANONICAL = table
    return CANONICAL


def composition(sequence):
    table = canonical_kmers()
    counts = [0] * (max(table.values()) + 1)
    for start in range(len(sequence) - 3):
        slot = table.get(sequence[start:start + 4])
        if slot is not None:
            counts[slot] += 1
    return counts


def concoct(records, pieces, piece_depth):
    """CONCOCT's method on the pieces: composition (canonical
    tetranucleotide counts + 1, as shares, log) and coverage (depth + a
    pseudo-count, each sample's column as shares, each piece's row as
    shares, log, with the log of the piece's total coverage), PCA to
    PCA_VARIANCE of the variance, Gaussian mixtures of 1 .. n components
    (full covariance) and the one of least BIC; each contig goes to the
    component most of its pieces fall in. Returns contig -> bin number
    (1-based, numbered by the bins' first contig in assembly order) and the
    number of components chosen."""
    try:
        import numpy
        from sklearn.decomposition import PCA
        from sklearn.mixture import GaussianMixture
    except ImportError as error:
        raise StepFailure("运行环境缺少分箱所需的 Python 库（NumPy、scikit-learn）：%s" % error)

    sequences = dict(records)
    if not pieces:
        return {}, 0
    contigs = list(dict.fromkeys(piece[0] for piece in pieces))
    if len(pieces) < 3:
        return {name: 1 for name in contigs}, 1
    comp = numpy.array([composition(sequences[name][start:end]) for name, start, end in pieces], dtype=float) + 1.0
    comp = numpy.log(comp / comp.sum(axis=1, keepdims=True))
    cov = numpy.array([piece_depth[piece] for piece in pieces], dtype=float) + 0.1
    total = numpy.log(cov.sum(axis=1, keepdims=True))
    cov = cov / cov.sum(axis=0, keepdims=True)
    cov = numpy.log(cov / cov.sum(axis=1, keepdims=True))
    data = numpy.hstack([comp, cov, total])
    data = data - data.mean(axis=0)
    most = min(len(pieces) - 1, data.shape[1])
    pca = PCA(n_components=most, random_state=SEED).fit(data)
    keep = int(numpy.searchsorted(numpy.cumsum(pca.explained_variance_ratio_), PCA_VARIANCE) + 1)
    keep = max(1, min(keep, most))
    reduced = pca.transform(data)[:, :keep]
    best, best_bic = None, None
    for components in range(1, min(MAX_CLUSTERS, len(pieces) - 1) + 1):
        model = GaussianMixture(n_components=components, covariance_type="full", reg_covar=1e-4, n_init=3,
                                random_state=SEED).fit(reduced)
        bic = model.bic(reduced)
        if best_bic is None or bic < best_bic:
            best, best_bic = model, bic
        elif components > best.n_components + 5:
            break  # BIC has risen for several components in a row
    labels = best.predict(reduced)
    votes = {}
    for piece, label in zip(pieces, labels):
        votes.setdefault(piece[0], {}).setdefault(int(label), 0)
        votes[piece[0]][int(label)] += piece[2] - piece[1]
    assigned = {name: max(sorted(votes[name]), key=lambda label: votes[name][label]) for name in contigs}
    numbers = {}
    for name in contigs:
        numbers.setdefault(assigned[name], len(numbers) + 1)
    return {name: numbers[assigned[name]] for name in contigs}, best.n_components


# ---------------------------------------------------------------- one sample, one assembly

def clip_sample(s, sample, out, work, threads):
    """fastp on one sample's reads: (clipped read files, raw pairs, clean pairs)."""
    name = sample["id"]
    scratch = os.path.join(work, "sample-" + name)
    os.makedirs(scratch)
    log = os.path.join(out, "qc", "logs", name + ".log")
    pair = upstream_kit.joined_reads(sample["runs"], scratch)
    return upstream_kit.fastp(name, pair, scratch, os.path.join(out, "qc", name + ".fastp.json"), log, threads,
                              {"skip": s["skip_clipping"], "clip": {}, "length": s["min_read"]})


def bin_assembly(s, assembly, members, samples, clean, out, work, threads):
    """Assembly, coverage, bins and their genes of one assembly; returns its
    numbers, its bins (name -> FASTA path) and rows for the tables."""
    log = os.path.join(out, "qc", "logs", assembly + ".log")
    scratch = os.path.join(work, assembly)
    os.makedirs(scratch)
    records = megahit(s, assembly, members, clean, scratch, log, threads)
    lengths = [len(sequence) for _, sequence in records]
    numbers = {"assembly": assembly, "samples": ",".join(m["id"] for m in members), "contigs": len(records),
               "length": sum(lengths), "n50": mag_quality.n50(lengths), "longest": max(lengths) if lengths else 0,
               "binnable": sum(1 for length in lengths if length >= s["min_contig"]), "bins": 0, "rates": {}}
    if records:
        write_fasta(os.path.join(out, "assemblies", assembly + ".contigs.fa.gz"), records, packed=True)
    result = {"numbers": numbers, "bins": {}, "bin_rows": [], "contig_rows": [], "depth_rows": []}
    if not records or not s["binning"]:
        shutil.rmtree(scratch, ignore_errors=True)
        return result
    mapped = mapped_samples(s, members, samples)
    pieces = chunks(records, s["min_contig"])
    contig_depth, piece_depth, numbers["rates"] = coverages(assembly, records, pieces, mapped, clean, scratch, log,
                                                            threads)
    names = [sample["id"] for sample in mapped]
    for name, sequence in records:
        depths = contig_depth[name]
        result["depth_rows"].append([name, len(sequence), "%.4f" % sum(depths)] + ["%.4f" % d for d in depths])
    numbers["mapped"] = names
    assigned, numbers["components"] = concoct(records, pieces, piece_depth)
    members_of = {}
    for name, _ in records:
        if name in assigned:
            members_of.setdefault(assigned[name], []).append(name)
    sequences = dict(records)
    for number_ in sorted(members_of):
        bin_id = "%s.%d" % (assembly, number_)
        path = os.path.join(out, "bins", bin_id + ".fa")
        contigs = members_of[number_]
        write_fasta(path, [(name, sequences[name]) for name in contigs])
        result["bins"][bin_id] = path
        stats = mag_quality.sequence_stats([(name, sequences[name]) for name in contigs])
        depth = [sum(contig_depth[name][i] * len(sequences[name]) for name in contigs) / stats["length"]
                 for i in range(len(names))]
        result["bin_rows"].append([bin_id, assembly, stats["contigs"], stats["length"], "%.4f" % stats["gc"],
                                   stats["n50"], "%.4f" % sum(depth)])
        result["contig_rows"] += [[name, bin_id, assembly, len(sequences[name])] for name in contigs]
    numbers["bins"] = len(members_of)
    # contigs too short to bin: the long ones (min_length_unbinned_contigs,
    # at most max_unbinned_contigs, longest first) each its own genome, the
    # rest pooled
    unbinned = sorted(((name, sequence) for name, sequence in records if name not in assigned),
                      key=lambda record: -len(record[1]))
    single = [record for record in unbinned if len(record[1]) >= s["unbinned_least"]][:s["unbinned_most"]]
    for index, record in enumerate(single, 1):
        bin_id = "%s.unbinned.%d" % (assembly, index)
        path = os.path.join(out, "bins", bin_id + ".fa")
        write_fasta(path, [record])
        result["bins"][bin_id] = path
        stats = mag_quality.sequence_stats([record])
        result["bin_rows"].append([bin_id, assembly, 1, stats["length"], "%.4f" % stats["gc"], stats["n50"],
                                   "%.4f" % sum(contig_depth[record[0]])])
        result["contig_rows"].append([record[0], bin_id, assembly, len(record[1])])
    pooled = [record for record in unbinned if record not in single]
    numbers["unbinned"] = len(pooled)
    if pooled:
        write_fasta(os.path.join(out, "unbinned", assembly + ".unbinned.pooled.fa.gz"), pooled, packed=True)
    shutil.rmtree(scratch, ignore_errors=True)
    return result


# ---------------------------------------------------------------- results

def method_lines(s, assembled):
    lines = []
    if s["skip_clipping"]:
        lines.append("fastp：未修剪（skip_clipping），只生成读段统计。")
    else:
        lines.append("fastp：自动识别双端接头并按质量修剪，保留长度不低于 %d bp 的读段（reads_minlength）。" % s["min_read"])
    lines.append("组装：MEGAHIT，%s%s。" % ("同组样本合并组装（coassemble_group）" if s["coassemble"] else "每个样本单独组装",
                                         "，附加参数 %s" % " ".join(s["megahit_options"]) if s["megahit_options"] else ""))
    if not s["binning"]:
        lines.append("未分箱（skip_binning）。")
        return lines
    lines.append("覆盖度：Bowtie 2 将%s的读段比对到各组装（binning_map_mode=%s），samtools bedcov 计算每条重叠群在每个样本中的"
                 "平均深度。" % ({"all": "全部样本", "group": "同组样本", "own": "组装所用样本"}[s["map_mode"]], s["map_mode"]))
    lines.append("分箱：CONCOCT 方法（本系统实现，NumPy / scikit-learn）：长度不低于 %d bp 的重叠群（min_contig_size）切成 %d bp "
                 "的片段，以四核苷酸组成（136 个互补合并的四聚体，加 1 后取比例的对数）与覆盖度（加伪计数，按样本、再按片段归一化后取对数，"
                 "另加总覆盖度的对数）为特征，主成分保留 %d%% 方差，拟合 1 至 n 个成分的高斯混合模型（完全协方差），取 BIC 最小者；"
                 "每条重叠群归入其多数片段所在的分箱。MetaBAT2、MaxBin2 在本系统中不可用。"
                 % (s["min_contig"], CHUNK, int(PCA_VARIANCE * 100)))
    lines.append("未分箱的重叠群：长度不低于 %d bp 的（至多 %d 条）各自作为一个基因组写入 bins/，其余写入 unbinned/。"
                 % (s["unbinned_least"], s["unbinned_most"]))
    lines.append("基因预测：%s" % ("Prodigal（分箱总长不低于 %d bp 用 -p single，更短的用 -p meta），写入 genes/。"
                                  % mag_quality.SINGLE_MODE_LEAST if s["prodigal"] else "未进行（skip_prodigal）。"))
    if s["binqc"]:
        lines += mag_quality.method_lines(s["markers"], s["gathering"], os.path.basename(s["marker_hmms"]), 50.0, 10.0)
    else:
        lines.append("分箱质量评估：未进行（run_binqc 为 false）；可运行“MAG 质量评估”步骤。")
    lines.append("SPAdes、MetaBAT2、MaxBin2、BUSCO、CheckM2、GTDB-Tk、Prokka、metaQUAST、MultiQC 不在本流程中运行；"
                 "质控见本报告与 qc/ 文件夹。")
    return lines


def make_result(out, args, s, samples, cpu):
    work = os.path.join(out, ".work")
    for folder in ("assemblies", "bins", "unbinned", "qc", os.path.join("qc", "logs"), ".work"):
        os.makedirs(os.path.join(out, folder))
    parallel = max(1, min(len(samples), cpu))
    clipped = run_all(lambda sample: clip_sample(s, sample, out, work, str(max(1, cpu // parallel))), samples,
                      parallel)
    clean = {name: answer[0] for name, answer in clipped.items()}
    results = [bin_assembly(s, assembly, members, samples, clean, out, work, str(cpu))
               for assembly, members in assemblies(s, samples)]
    if not any(r["numbers"]["contigs"] for r in results):
        raise StepFailure("MEGAHIT 没有组装出任何重叠群（读段过少或覆盖度过低）")
    bins = {}
    for result in results:
        bins.update(result["bins"])
    quality = None
    if s["prodigal"] and bins:
        os.makedirs(os.path.join(out, "genes"))
    if s["binqc"] and bins:
        scratch = os.path.join(work, "binqc")
        os.makedirs(scratch)
        log = os.path.join(out, "qc", "logs", "binqc.log")
        genes = os.path.join(out, "genes") if s["prodigal"] else scratch
        quality, counts = mag_quality.assess(bins, s["hmm"], s["markers"], s["gathering"], 50.0, 10.0, cpu, scratch,
                                             genes, lambda argv: run_tool(argv, log))
        write_tsv(os.path.join(out, "mag_quality.tsv"), mag_quality.QUALITY_HEADER,
                  mag_quality.quality_rows(quality, len(s["markers"])))
    elif s["prodigal"]:
        log = os.path.join(out, "qc", "logs", "prodigal.log")
        for name in sorted(bins):
            length = sum(len(q) for _, q in mag_quality.fasta_records(bins[name], name))
            mag_quality.predict_genes(bins[name], length, os.path.join(out, "genes", name),
                                      lambda argv: run_tool(argv, log))
    shutil.rmtree(work)

    write_tsv(os.path.join(out, "samples.tsv"), ["sample", "group", "raw_pairs", "clean_pairs"],
              [[x["id"], x["group"], clipped[x["id"]][1], clipped[x["id"]][2]] for x in samples])
    write_tsv(os.path.join(out, "assemblies.tsv"),
              ["assembly", "samples", "contigs", "length", "n50", "longest", "binnable_contigs", "bins", "mapped"],
              [[r["numbers"][k] for k in ("assembly", "samples", "contigs", "length", "n50", "longest", "binnable",
                                          "bins")] + [",".join(r["numbers"].get("mapped", []))] for r in results])
    write_tsv(os.path.join(out, "bins.tsv"), ["bin", "assembly", "contigs", "length", "gc", "n50", "mean_depth"],
              [row for r in results for row in r["bin_rows"]])
    write_tsv(os.path.join(out, "contig_bins.tsv"), ["contig", "bin", "assembly", "length"],
              [row for r in results for row in r["contig_rows"]])
    for r in results:
        if r["depth_rows"]:
            write_tsv(os.path.join(out, "assemblies", r["numbers"]["assembly"] + ".depth.tsv"),
                      ["contig", "length", "total_depth"] + r["numbers"]["mapped"], r["depth_rows"])
    write_tsv(os.path.join(out, "qc", "summary.tsv"), ["sample", "group", "raw_pairs", "clean_pairs"] +
              ["alignment_rate_%s" % r["numbers"]["assembly"] for r in results],
              [[x["id"], x["group"], clipped[x["id"]][1], clipped[x["id"]][2]] +
               ["" if r["numbers"]["rates"].get(x["id"]) is None else "%.4f" % r["numbers"]["rates"][x["id"]]
                for r in results] for x in samples])
    context = ["运行：%s（%s），%d 个样本，%d 个组装，%d 个处理器。" % (args.prefix or "-", args.job_id, len(samples),
                                                          len(results), cpu)]
    context += method_lines(s, results)
    head = ["组装", "样本", "重叠群", "总长", "N50", "最长", "可分箱重叠群", "分箱数"]
    cells = [[str(r["numbers"][k]) for k in ("assembly", "samples", "contigs", "length", "n50", "longest", "binnable",
                                              "bins")] for r in results]
    title = s["title"] or "宏基因组组装与分箱报告"
    write_text_atomic(os.path.join(out, "report.html"), upstream_kit.report_html(
        title, head, cells, context,
        "文件：samples.tsv（样本与读段数）、assemblies.tsv 与 assemblies/（重叠群 FASTA、每个样本的平均深度）、bins/（各分箱 "
        "FASTA）、bins.tsv、contig_bins.tsv、unbinned/、genes/（Prodigal 蛋白、核酸与 GFF）%s、qc/（fastp 报告、比对率汇总、"
        "日志）。" % ("、mag_quality.tsv（完整度与污染度）" if quality is not None else "")))
    lines = ["- " + line for line in context] + ["", "| 组装 | 重叠群 | N50 | 分箱数 |", "|---|---|---|---|"]
    lines += ["| %s | %d | %d | %d |" % (r["numbers"]["assembly"], r["numbers"]["contigs"], r["numbers"]["n50"],
                                         r["numbers"]["bins"]) for r in results]
    if quality is not None:
        lines += ["", "| 分箱 | 完整度 | 污染度 | 分级 |", "|---|---|---|---|"]
        lines += ["| %s | %.1f%% | %.1f%% | %s |" % (q["bin"], q["completeness"], q["contamination"], q["quality"])
                  for q in quality]
    write_text_atomic(os.path.join(out, "report.md"), "# 宏基因组组装与分箱\n\n%s\n" % "\n".join(lines))


def run(argv):
    args = upstream_kit.step_arguments(parser(), argv, (STAGE,))
    s = settings(upstream_kit.read_config(args.config_file), args.input_dir)
    samples = read_sheet(s["sheet"], s["sheet_name"], args.input_dir)
    cpu = upstream_kit.processors(s["max_cpus"])
    upstream_kit.build_result(args.workspace, args.stage, lambda out: make_result(out, args, s, samples, cpu))


if __name__ == "__main__":
    main(run)
