"""GFF3 annotation: reading with checks, transcripts with their exons and
coding parts, and the sequences they cut from a genome."""

from urllib.parse import unquote

from gfa_core.seqio import reverse_complement
from gfa_core.step_io import StepFailure

STRANDS = {"+", "-", ".", "?"}


def read_gff3(path, what):
    """Features [dict] of a GFF3 file; a line that is not nine tab-separated
    columns with whole-number positions is refused with its number."""
    features = []
    with open(path, "r", encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            line = line.rstrip("\n\r")
            if line.startswith("##FASTA"):
                break
            if not line.strip() or line.startswith("#"):
                continue
            columns = line.split("\t")
            if len(columns) != 9:
                raise StepFailure("%s第 %d 行不是 GFF3 的 9 列制表符格式：%s" % (what, number, path))
            try:
                start, end = int(columns[3]), int(columns[4])
            except ValueError:
                raise StepFailure("%s第 %d 行的起止位置不是整数" % (what, number)) from None
            if start < 1 or end < start or columns[6] not in STRANDS:
                raise StepFailure("%s第 %d 行的位置或链方向无效" % (what, number))
            attributes = {}
            for part in columns[8].split(";"):
                if "=" in part:
                    key, value = part.split("=", 1)
                    attributes[key.strip()] = unquote(value.strip())
            features.append({
                "seqid": columns[0], "type": columns[2], "start": start, "end": end,
                "strand": columns[6], "phase": columns[7], "attributes": attributes, "line": number,
            })
    if not features:
        raise StepFailure("%s中没有注释记录：%s" % (what, path))
    return features


def transcripts(features, feature_type, what):
    """Transcripts of the named feature type, each {id, gene, seqid, strand,
    start, end, exons, cds} with its parts sorted by position. A file without
    that feature, or a transcript without exons or coding parts, is refused."""
    chosen = {}
    for feature in features:
        if feature["type"] != feature_type:
            continue
        ident = feature["attributes"].get("ID")
        if not ident:
            raise StepFailure("%s第 %d 行的 %s 缺少 ID 属性" % (what, feature["line"], feature_type))
        if feature["strand"] not in ("+", "-"):
            raise StepFailure("%s中 %s 的链方向未知" % (what, ident))
        chosen[ident] = {
            "id": ident,
            "gene": feature["attributes"].get("Parent", ident).split(",")[0],
            "seqid": feature["seqid"], "strand": feature["strand"],
            "start": feature["start"], "end": feature["end"], "exons": [], "cds": [],
        }
    if not chosen:
        raise StepFailure("%s中没有 %s 特征，请检查特征类型参数" % (what, feature_type))
    for feature in features:
        if feature["type"] not in ("exon", "CDS"):
            continue
        for parent in feature["attributes"].get("Parent", "").split(","):
            if parent in chosen:
                part = (feature["start"], feature["end"])
                chosen[parent]["exons" if feature["type"] == "exon" else "cds"].append(part)
    for transcript in chosen.values():
        transcript["exons"].sort()
        transcript["cds"].sort()
        if not transcript["cds"]:
            raise StepFailure("%s中 %s 没有 CDS 特征" % (what, transcript["id"]))
        if not transcript["exons"]:
            transcript["exons"] = list(transcript["cds"])
    return chosen


def longest_per_gene(chosen):
    """The transcript with the longest coding sequence of each gene (ties: the
    first in the file), in the order of first appearance."""
    best = {}
    for transcript in chosen.values():
        current = best.get(transcript["gene"])
        if current is None or coding_length(transcript) > coding_length(current):
            best[transcript["gene"]] = transcript
    return list(best.values())


def coding_length(transcript):
    return sum(end - start + 1 for start, end in transcript["cds"])


def spliced(genome, transcript, parts, what):
    """The transcript's spliced sequence of `parts` (exons or CDS), read on its
    strand; a part outside its chromosome is refused."""
    chromosome = genome.get(transcript["seqid"])
    if chromosome is None:
        raise StepFailure("%s中的染色体 %s 不在基因组序列中" % (what, transcript["seqid"]))
    pieces = []
    for start, end in transcript[parts]:
        if end > len(chromosome):
            raise StepFailure("%s中 %s 的位置超出染色体 %s 的长度" % (what, transcript["id"], transcript["seqid"]))
        pieces.append(chromosome[start - 1:end])
    sequence = "".join(pieces)
    return reverse_complement(sequence) if transcript["strand"] == "-" else sequence
