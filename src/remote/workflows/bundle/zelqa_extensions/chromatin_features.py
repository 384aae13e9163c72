"""What the annotation, motif, coverage and enrichment stages of the chromatin
workflows read: regions (BED or a table with chrom/start/end columns), the
genes of a GTF annotation with their transcription start sites, genome
sequence.

Every reader refuses a file it cannot use with a StepFailure that names the
file and, where it helps, the line. Python 3.9 and the standard library only.
"""

import bisect
import gzip

from gfa_core.rnaseq import gtf_attributes, gtf_fields
from gfa_core.step_io import StepFailure

# Column names a region table may use for its coordinates and its ids.
CHROM_COLUMNS = ("chrom", "chr", "seqnames", "chromosome", "seqname")
START_COLUMNS = ("start", "chromstart")
END_COLUMNS = ("end", "chromend")
ID_COLUMNS = ("region_id", "region", "name", "id", "peak_id", "peak", "dmr_id")


def open_text(path):
    if path.endswith(".gz"):
        return gzip.open(path, "rt", encoding="utf-8", errors="replace")
    return open(path, encoding="utf-8", errors="replace")


class Region(object):
    """One region: 0-based half-open [start, end) as in BED; `summit` the
    offset of a peak's summit from start when the file gives one; `extra`
    the table's further columns by name."""

    __slots__ = ("id", "chrom", "start", "end", "summit", "extra")

    def __init__(self, region_id, chrom, start, end, summit=None, extra=None):
        self.id = region_id
        self.chrom = chrom
        self.start = start
        self.end = end
        self.summit = summit
        self.extra = extra or {}

    def centre(self):
        if self.summit is not None:
            return self.start + self.summit
        return (self.start + self.end) // 2


def _integer(text):
    try:
        return int(text)
    except ValueError:
        return None


def _column(names, choices):
    for choice in choices:
        if choice in names:
            return names.index(choice)
    return None


def read_regions(path, label):
    """(regions, extra column names) of a BED file or of a tab-separated
    table whose header names its chrom, start and end columns (start
    0-based, as BED and the differential table write it)."""
    regions = []
    header = None
    columns = None
    with open_text(path) as handle:
        for number, line in enumerate(handle, 1):
            text = line.rstrip("\r\n")
            if not text.strip() or text.startswith("#") or text.startswith(("track", "browser")):
                continue
            fields = text.split("\t")
            if header is None and columns is None:
                if len(fields) >= 3 and _integer(fields[1]) is not None and _integer(fields[2]) is not None:
                    columns = (0, 1, 2, 3 if len(fields) > 3 else None)
                else:
                    names = [field.strip().lower() for field in fields]
                    chrom, start, end = (_column(names, CHROM_COLUMNS), _column(names, START_COLUMNS),
                                         _column(names, END_COLUMNS))
                    if None in (chrom, start, end):
                        raise StepFailure("%s 第 %d 行既不是 BED 区域，也不是含 chrom、start、end 列的表头"
                                          % (label, number))
                    header = fields
                    columns = (chrom, start, end, _column(names, ID_COLUMNS))
                    continue
            if len(fields) <= max(index for index in columns[:3]):
                raise StepFailure("%s 第 %d 行的列数不足" % (label, number))
            start, end = _integer(fields[columns[1]]), _integer(fields[columns[2]])
            if start is None or end is None:
                raise StepFailure("%s 第 %d 行的起止位置不是整数" % (label, number))
            if start < 0 or end <= start:
                raise StepFailure("%s 第 %d 行的起止位置无效（%d-%d）" % (label, number, start, end))
            chrom = fields[columns[0]].strip()
            if not chrom:
                raise StepFailure("%s 第 %d 行缺少序列名" % (label, number))
            name = fields[columns[3]].strip() if columns[3] is not None and columns[3] < len(fields) else ""
            if not name or name == ".":
                name = "%s:%d-%d" % (chrom, start, end)
            summit = None
            extra = {}
            if header is None:
                # narrowPeak: the summit's offset from the start in the tenth column.
                if len(fields) >= 10:
                    offset = _integer(fields[9])
                    if offset is not None and 0 <= offset < end - start:
                        summit = offset
            else:
                extra = {header[index]: fields[index] if index < len(fields) else ""
                         for index in range(len(header)) if index not in columns}
            regions.append(Region(name, chrom, start, end, summit, extra))
    if not regions:
        raise StepFailure("%s 中没有区域" % label)
    extra_names = [header[index] for index in range(len(header)) if index not in columns] if header else []
    return regions, extra_names


class Gene(object):
    __slots__ = ("id", "name", "chrom", "strand", "start", "end", "tss")

    def __init__(self, gene_id, chrom, strand):
        self.id = gene_id
        self.name = ""
        self.chrom = chrom
        self.strand = strand
        self.start = None
        self.end = None
        self.tss = set()

    def cover(self, start, end):
        self.start = start if self.start is None else min(self.start, start)
        self.end = end if self.end is None else max(self.end, end)

    def five_prime(self):
        """The gene's own start: its 5' end on its strand (1-based)."""
        return self.start if self.strand == "+" else self.end


def read_genes(path, label):
    """Genes of a GTF file: gene id -> Gene with its span (1-based,
    inclusive), name and the TSS of each transcript (1-based). Gene,
    transcript and exon lines count; a gene without transcripts has its
    own 5' end as its TSS. Genes without a strand have no TSS to measure
    from and are left out (counted in `unstranded`). Refuses lines that are
    not GTF and a file without genes."""
    genes = {}
    transcripts = {}
    unstranded = set()
    with open_text(path) as handle:
        for number, fields in gtf_fields(handle, label):
            feature = fields[2]
            if feature not in ("gene", "transcript", "exon"):
                continue
            start, end = _integer(fields[3]), _integer(fields[4])
            if start is None or end is None or start < 1 or end < start:
                raise StepFailure("%s 第 %d 行的起止位置无效" % (label, number))
            strand = fields[6]
            if strand not in ("+", "-", "."):
                raise StepFailure("%s 第 %d 行的链方向无效：%s" % (label, number, strand))
            attributes = gtf_attributes(fields[8])
            gene_id = attributes.get("gene_id")
            if not gene_id:
                raise StepFailure("%s 第 %d 行的 %s 缺少 gene_id" % (label, number, feature))
            if strand == ".":
                unstranded.add(gene_id)
                continue
            gene = genes.get(gene_id)
            if gene is None:
                gene = genes[gene_id] = Gene(gene_id, fields[0], strand)
            elif gene.chrom != fields[0] or gene.strand != strand:
                raise StepFailure("%s 中基因 %s 跨越多条序列或两条链（第 %d 行）" % (label, gene_id, number))
            gene.cover(start, end)
            if not gene.name:
                gene.name = attributes.get("gene_name") or attributes.get("gene_symbol") or ""
            if feature != "gene":
                transcript = attributes.get("transcript_id") or gene_id
                span = transcripts.setdefault((gene_id, transcript), [start, end])
                span[0], span[1] = min(span[0], start), max(span[1], end)
    unstranded -= set(genes)
    if not genes:
        raise StepFailure("%s 中没有基因（没有标明链方向的 gene、transcript 或 exon 记录）" % label)
    for (gene_id, _), (start, end) in transcripts.items():
        gene = genes[gene_id]
        gene.tss.add(start if gene.strand == "+" else end)
    for gene in genes.values():
        if not gene.tss:
            gene.tss.add(gene.five_prime())
        gene.name = gene.name or gene.id
    return GeneSet(genes, len(unstranded))


class GeneSet(dict):
    """Gene id -> Gene, and how many genes were left out for want of a strand."""

    def __init__(self, genes, unstranded):
        dict.__init__(self, genes)
        self.unstranded = unstranded


class GeneIndex(object):
    """Per sequence: the TSSs in order and the gene spans, for the nearest
    TSS of a region and whether a region lies in a gene."""

    def __init__(self, genes):
        self.tss = {}
        self.spans = {}
        for gene in genes.values():
            for position in gene.tss:
                self.tss.setdefault(gene.chrom, []).append((position, gene.id, gene))
            self.spans.setdefault(gene.chrom, []).append((gene.start, gene.end))
        for rows in self.tss.values():
            rows.sort(key=lambda row: (row[0], row[1]))
        self.positions = {chrom: [row[0] for row in rows] for chrom, rows in self.tss.items()}
        self.span_starts = {}
        self.span_reach = {}
        for chrom, spans in self.spans.items():
            spans.sort()
            self.span_starts[chrom] = [start for start, _ in spans]
            reach, furthest = [], 0
            for _, end in spans:
                furthest = max(furthest, end)
                reach.append(furthest)
            self.span_reach[chrom] = reach

    def chroms(self):
        return set(self.tss)

    def nearest(self, chrom, start, end):
        """(gene, tss, signed distance) of the TSS nearest the region
        [start, end) (0-based): 0 when the region holds the TSS, negative
        upstream of it and positive downstream, on the gene's strand. None
        when the sequence has no genes."""
        rows = self.tss.get(chrom)
        if not rows:
            return None
        positions = self.positions[chrom]
        first, last = start + 1, end
        index = bisect.bisect_left(positions, first)
        candidates = []
        # The TSSs inside the region, then the closest one on either side.
        probe = index
        while probe < len(rows) and positions[probe] <= last:
            candidates.append(rows[probe])
            probe += 1
        if probe < len(rows):
            candidates.append(rows[probe])
        if index > 0:
            candidates.append(rows[index - 1])
        best = None
        for position, gene_id, gene in candidates:
            distance = signed_distance(first, last, position, gene.strand)
            key = (abs(distance), gene_id)
            if best is None or key < best[0]:
                best = (key, gene, position, distance)
        return best[1], best[2], best[3]

    def promoter(self, chrom, start, end, upstream, downstream):
        """Whether the region reaches within `upstream` bp before or
        `downstream` bp after any TSS on its gene's strand."""
        rows = self.tss.get(chrom)
        if not rows:
            return False
        positions = self.positions[chrom]
        first, last = start + 1, end
        reach = max(upstream, downstream)
        index = bisect.bisect_left(positions, first - reach)
        while index < len(rows) and positions[index] <= last + reach:
            position, _, gene = rows[index]
            distance = signed_distance(first, last, position, gene.strand)
            if -upstream <= distance <= downstream:
                return True
            index += 1
        return False

    def in_gene(self, chrom, start, end):
        """Whether the region overlaps any gene's span."""
        starts = self.span_starts.get(chrom)
        if not starts:
            return False
        index = bisect.bisect_right(starts, end) - 1
        return index >= 0 and self.span_reach[chrom][index] >= start + 1


def signed_distance(first, last, tss, strand):
    """Distance of the region [first, last] (1-based) from a TSS on the
    gene's strand: 0 when it holds the TSS, negative upstream."""
    if first <= tss <= last:
        return 0
    if last < tss:
        return last - tss if strand == "+" else tss - last
    return first - tss if strand == "+" else tss - first


# ---------------------------------------------------------------- genome


def fasta_lengths(path, label):
    """Sequence name -> length of a FASTA file, refused when malformed."""
    lengths = {}
    current = None
    with open_text(path) as handle:
        for number, line in enumerate(handle, 1):
            if line.startswith(">"):
                parts = line[1:].split()
                if not parts:
                    raise StepFailure("%s 第 %d 行的序列名为空" % (label, number))
                current = parts[0]
                if current in lengths:
                    raise StepFailure("%s 中的序列名重复：%s" % (label, current))
                lengths[current] = 0
            elif line.strip():
                if current is None:
                    raise StepFailure("%s 不是 FASTA 格式（第 1 条序列前没有 > 标题行）" % label)
                lengths[current] += len(line.strip())
    if not lengths:
        raise StepFailure("%s 中没有序列" % label)
    return lengths


def fasta_sequences(path):
    """(name, upper-case sequence) of each record in turn, one in memory at a time."""
    name, parts = None, []
    with open_text(path) as handle:
        for line in handle:
            if line.startswith(">"):
                if name is not None:
                    yield name, "".join(parts).upper()
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        yield name, "".join(parts).upper()
