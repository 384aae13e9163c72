"""Draws the exon-intron structure of the family's genes from the genome
annotation: for each member its transcript's exons, coding parts,
untranslated parts and introns, in the direction of transcription. Writes
the structure table and the figure."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, gff, svg  # noqa: E402
from gfa_core.step_io import StepFailure, earlier_result, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402


def relative(transcript, start, end):
    """A genomic span as 1-based positions from the transcript's start, in
    the direction of transcription."""
    if transcript["strand"] == "+":
        return start - transcript["start"] + 1, end - transcript["start"] + 1
    return transcript["end"] - end + 1, transcript["end"] - start + 1


def parts_of(transcript):
    """[(kind, start, end)] of one transcript, relative and sorted."""
    exons = sorted(relative(transcript, s, e) for s, e in transcript["exons"])
    cds = sorted(relative(transcript, s, e) for s, e in transcript["cds"])
    parts = [("CDS", s, e) for s, e in cds]
    for s, e in exons:
        covered = [(a, b) for a, b in cds if a <= e and b >= s]
        cursor = s
        for a, b in covered:
            if a > cursor:
                parts.append(("UTR", cursor, a - 1))
            cursor = max(cursor, b + 1)
        if cursor <= e:
            parts.append(("UTR", cursor, e))
    parts += [("intron", a[1] + 1, b[0] - 1) for a, b in zip(exons, exons[1:]) if b[0] > a[1] + 1]
    return sorted(parts, key=lambda p: (p[1], p[0]))


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--gff", default="")
    p.add_argument("--feature-type", dest="feature_type", default="mRNA")
    args = p.parse_args(argv)
    members = family.members(args.workspace)
    if args.gff:
        annotation = input_file(args.input_dir, args.gff, "基因组注释文件（GFF3）")
    else:
        annotation = earlier_result(args.workspace, family.PREPARE, "annotation.gff3")
    chosen = gff.transcripts(gff.read_gff3(annotation, "基因组注释文件"), args.feature_type, "基因组注释文件")
    genes = family.gene_table(args.workspace)
    folder = step_folder(args.workspace, "structure")
    rows = ["protein\ttranscript\tstrand\tfeature\tstart\tend"]
    drawn = []
    for name, _ in members:
        transcript_id = genes.get(name, {}).get("transcript", name)
        transcript = chosen.get(transcript_id)
        if transcript is None:
            raise StepFailure("注释中找不到家族成员 %s 的转录本 %s" % (name, transcript_id))
        parts = parts_of(transcript)
        rows += ["%s\t%s\t%s\t%s\t%d\t%d" % (name, transcript_id, transcript["strand"], kind, s, e)
                 for kind, s, e in parts]
        drawn.append((name, transcript["end"] - transcript["start"] + 1, parts))
    write_text_atomic(os.path.join(folder, "structure.tsv"), "\n".join(rows) + "\n")
    draw(drawn, os.path.join(folder, "structure.svg"), "%s 基因结构" % args.prefix)
    write_report(folder, "基因结构", ["- %s：%d 个外显子（编码区 %d 段）" % (
        name, sum(1 for k, _, _ in parts if k == "intron") + 1, sum(1 for k, _, _ in parts if k == "CDS"))
        for name, _, parts in drawn])


STYLE = {"CDS": ("#2ca02c", 14), "UTR": ("#1f77b4", 8)}


def draw_gene(drawing, left, y, scale, length, parts):
    drawing.line(left, y, left + length * scale, y, stroke="#bbbbbb")
    for kind, s, e in parts:
        if kind == "intron":
            middle = left + ((s + e) / 2.0) * scale
            drawing.path("M%.2f %.2f L%.2f %.2f L%.2f %.2f" % (
                left + s * scale, y, middle, y - 6, left + e * scale, y), stroke="#555555")
        else:
            fill, height = STYLE[kind]
            drawing.rect(left + (s - 1) * scale, y - height / 2.0, (e - s + 1) * scale, height, fill)


def draw(drawn, path, title):
    longest = max(length for _, length, _ in drawn)
    scale = 560.0 / longest
    drawing = svg.Drawing(820, 70 + 26 * len(drawn), title)
    drawing.text(20, 20, title, size=13)
    for row, (name, length, parts) in enumerate(drawn):
        y = 44 + 26 * row
        drawing.text(20, y + 4, name)
        draw_gene(drawing, 120, y, scale, length, parts)
    for index, (kind, (fill, _)) in enumerate(sorted(STYLE.items())):
        drawing.rect(700, 40 + 16 * index, 12, 10, fill)
        drawing.text(716, 49 + 16 * index, kind, size=10)
    drawing.save(path)


if __name__ == "__main__":
    main(run)
