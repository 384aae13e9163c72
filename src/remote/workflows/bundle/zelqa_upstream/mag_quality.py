"""The quality of metagenome-assembled genomes from single-copy marker genes,
as CheckM estimates it in its single-set form: the bins' genes found with
Prodigal, the markers of a set of profile HMMs the user names searched in
their proteins with HMMER 3 (hmmsearch, the models' gathering cutoffs when
every model has one, else a fixed E-value), each protein counted for its
best-scoring marker; completeness = markers found / markers in the set,
contamination = sum over markers of (copies - 1) / markers in the set.
CheckM's collocated marker sets and lineage-specific sets are not built
here. Shared by the assembly and binning pipeline and the bin quality stage.
Python 3.9 and the standard library only.
"""

import gzip
import os

from gfa_core.step_io import StepFailure

# Prodigal trains its gene model on the sequence itself from this length on
# (its own minimum); shorter bins are searched with its metagenomic models.
SINGLE_MODE_LEAST = 100000
# The E-value a hit must reach when the models carry no gathering cutoff.
EVALUE = 1e-10
BIN_SUFFIXES = (".fa", ".fasta", ".fna", ".fa.gz", ".fasta.gz", ".fna.gz")
# MIMAG's high-quality draft by the markers (its rRNA and tRNA conditions are
# not checked here): completeness above 90 %, contamination below 5 %.
HIGH_COMPLETENESS = 90.0
HIGH_CONTAMINATION = 5.0


def marker_set(path, label):
    """The names of the profile HMMs of a HMMER 3 file, in file order, and
    whether every one carries a gathering cutoff (GA)."""
    names, gathering, current, has_ga = [], True, None, False
    try:
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rt", encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                if number == 1 and not line.startswith("HMMER3"):
                    raise StepFailure("%s 不是 HMMER 3 格式的 HMM 文件（首行应以 HMMER3 开头）" % label)
                if line.startswith("HMMER3"):
                    current, has_ga = None, False
                elif line.startswith("NAME "):
                    current = line.split(None, 1)[1].strip()
                elif line.startswith("GA "):
                    has_ga = True
                elif line.startswith("//"):
                    if not current:
                        raise StepFailure("%s 第 %d 行之前的模型没有名称（NAME）" % (label, number))
                    if current in names:
                        raise StepFailure("%s 中的模型名称重复：%s" % (label, current))
                    names.append(current)
                    gathering = gathering and has_ga
                    current = None
    except (OSError, EOFError, gzip.BadGzipFile) as error:
        raise StepFailure("%s 无法读取：%s" % (label, error))
    if not names:
        raise StepFailure("%s 中没有完整的 HMM 模型" % label)
    return names, gathering


def fasta_records(path, label):
    """(name, sequence) of each record of a DNA FASTA file, refused when malformed."""
    records, name, parts = [], None, []
    opener = gzip.open if path.endswith(".gz") else open
    try:
        with opener(path, "rt", encoding="utf-8", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                line = line.strip()
                if line.startswith(">"):
                    if name is not None:
                        records.append((name, "".join(parts)))
                    fields = line[1:].split()
                    if not fields:
                        raise StepFailure("%s 第 %d 行的序列名为空" % (label, number))
                    name, parts = fields[0], []
                elif line:
                    if name is None:
                        raise StepFailure("%s 不是 FASTA 格式（第 1 条序列前没有 > 标题行）" % label)
                    parts.append(line.upper())
    except (OSError, EOFError, gzip.BadGzipFile) as error:
        raise StepFailure("%s 无法读取：%s" % (label, error))
    if name is not None:
        records.append((name, "".join(parts)))
    if not records or not any(sequence for _, sequence in records):
        raise StepFailure("%s 中没有序列" % label)
    return records


def n50(lengths):
    total, seen = sum(lengths), 0
    for length in sorted(lengths, reverse=True):
        seen += length
        if 2 * seen >= total:
            return length
    return 0


def sequence_stats(records):
    """Length, contigs, GC share (of the called bases) and N50 of a set of sequences."""
    lengths = [len(sequence) for _, sequence in records]
    gc = sum(sequence.count("G") + sequence.count("C") for _, sequence in records)
    called = sum(sum(sequence.count(base) for base in "ACGT") for _, sequence in records)
    return {"length": sum(lengths), "contigs": len(records), "gc": gc / called if called else 0.0,
            "n50": n50(lengths)}


def bin_name(path):
    base = os.path.basename(path)
    for suffix in BIN_SUFFIXES:
        if base.endswith(suffix):
            return base[:-len(suffix)]
    return base


def bin_files(folder):
    """The bins of a result folder: its bins/ subfolder's FASTA files, or the
    folder's own when it has none; in name order."""
    inner = os.path.join(folder, "bins")
    where = inner if os.path.isdir(inner) else folder
    return sorted(os.path.join(where, name) for name in os.listdir(where)
                  if name.endswith(BIN_SUFFIXES) and os.path.isfile(os.path.join(where, name)))


def predict_genes(path, length, prefix, run_tool):
    """Prodigal on one bin: proteins, genes and their table at `prefix`.faa,
    .fna, .gff; returns the mode used."""
    mode = "single" if length >= SINGLE_MODE_LEAST else "meta"
    source = path
    if path.endswith(".gz"):
        source = prefix + ".input.fa"
        with gzip.open(path, "rb") as packed, open(source, "wb") as plain:
            plain.write(packed.read())
    run_tool(["prodigal", "-i", source, "-p", mode, "-a", prefix + ".faa", "-d", prefix + ".fna",
              "-f", "gff", "-o", prefix + ".gff", "-q"])
    if source != path:
        os.remove(source)
    return mode


def search_markers(proteins, hmm, gathering, cpu, scratch, run_tool):
    """hmmsearch of the markers in every bin's proteins (bin name -> .faa
    path) at once: bin name -> marker -> copies, each protein counted for
    its best-scoring marker only."""
    joined = os.path.join(scratch, "proteins.faa")
    names = sorted(proteins)
    with open(joined, "w", encoding="utf-8") as out:
        for index, name in enumerate(names):
            with open(proteins[name], encoding="utf-8", errors="replace") as handle:
                for line in handle:
                    out.write(">b%d|%s" % (index, line[1:]) if line.startswith(">") else line)
    table = os.path.join(scratch, "hits.tblout")
    cutoff = ["--cut_ga"] if gathering else ["-E", "%g" % EVALUE]
    run_tool(["hmmsearch", "--cpu", str(cpu), "--noali", "--notextw", "--tblout", table,
              "-o", os.path.join(scratch, "hmmsearch.out")] + cutoff + [hmm, joined])
    best = {}
    with open(table, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.split()
            target, marker, score = fields[0], fields[2], float(fields[5])
            if target not in best or score > best[target][1]:
                best[target] = (marker, score)
    counts = {name: {} for name in names}
    for target, (marker, _) in best.items():
        name = names[int(target.split("|", 1)[0][1:])]
        counts[name][marker] = counts[name].get(marker, 0) + 1
    os.remove(joined)
    return counts


def tier(completeness, contamination, least, most):
    """high / medium / low: MIMAG's high-quality draft by the markers, then
    the user's bounds (whose defaults, 50 and 10, are MIMAG's medium)."""
    passes = completeness >= least and contamination <= most
    if passes and completeness > HIGH_COMPLETENESS and contamination < HIGH_CONTAMINATION:
        return "high", passes
    return ("medium" if passes else "low"), passes


def assess(bins, hmm, markers, gathering, least, most, cpu, scratch, genes_dir, run_tool):
    """Every bin (name -> FASTA path) assessed: rows of the quality table
    (completeness and contamination in percent) and bin -> marker -> copies."""
    proteins, rows = {}, []
    for name in sorted(bins):
        records = fasta_records(bins[name], "分箱 %s" % os.path.basename(bins[name]))
        stats = sequence_stats(records)
        prefix = os.path.join(genes_dir, name)
        stats["mode"] = predict_genes(bins[name], stats["length"], prefix, run_tool)
        with open(prefix + ".faa", encoding="utf-8", errors="replace") as handle:
            stats["proteins"] = sum(1 for line in handle if line.startswith(">"))
        proteins[name] = prefix + ".faa"
        rows.append(dict(stats, bin=name))
    counts = search_markers(proteins, hmm, gathering, cpu, scratch, run_tool)
    total = len(markers)
    for row in rows:
        copies = counts[row["bin"]]
        found = sum(1 for marker in markers if copies.get(marker, 0) > 0)
        extra = sum(copies.get(marker, 0) - 1 for marker in markers if copies.get(marker, 0) > 1)
        row["markers_found"] = found
        row["marker_copies"] = sum(copies.get(marker, 0) for marker in markers)
        row["completeness"] = 100.0 * found / total
        row["contamination"] = 100.0 * extra / total
        row["quality"], row["passes"] = tier(row["completeness"], row["contamination"], least, most)
    return rows, counts


QUALITY_HEADER = ("bin", "length", "contigs", "gc", "n50", "prodigal_mode", "proteins", "markers_in_set",
                  "markers_found", "marker_copies", "completeness", "contamination", "quality", "passes")


def quality_rows(rows, total):
    return [[row["bin"], row["length"], row["contigs"], "%.4f" % row["gc"], row["n50"], row["mode"], row["proteins"],
             total, row["markers_found"], row["marker_copies"], "%.2f" % row["completeness"],
             "%.2f" % row["contamination"], row["quality"], "yes" if row["passes"] else "no"] for row in rows]


def method_lines(markers, gathering, hmm_name, least, most):
    return [
        "基因预测：Prodigal（分箱总长不低于 %d bp 用 -p single，按分箱自身训练；更短的用 -p meta）。" % SINGLE_MODE_LEAST,
        "标记基因：HMMER 3 hmmsearch 在各分箱蛋白中搜索 %s 的 %d 个单拷贝标记基因模型（%s）；"
        "每个蛋白只计入得分最高的标记。" % (hmm_name, len(markers),
                                           "按模型的收集阈值 --cut_ga" if gathering
                                           else "模型不全带收集阈值（GA），按 E 值 ≤ %g" % EVALUE),
        "完整度 = 检出的标记数 / 标记总数；污染度 = Σ(拷贝数 − 1) / 标记总数（CheckM 方法的单集合形式，本系统实现；"
        "未构建 CheckM 的共定位标记集与谱系特异标记集）。",
        "质量分级（MIMAG 形式）：完整度 > %g%% 且污染度 < %g%% 为 high（未检查 rRNA 与 tRNA）；"
        "完整度 ≥ %g%% 且污染度 ≤ %g%%（min_completeness / max_contamination）为 medium；其余为 low。"
        % (HIGH_COMPLETENESS, HIGH_CONTAMINATION, least, most),
    ]
