"""Annotates the family's members with GO terms and pathways from files
the user gives (nothing is fetched): an eggNOG-mapper annotation table, an
InterProScan TSV or a plain gene-to-term table, with term names from the
table, a term-name table or a GO OBO file. Writes each member's terms, the
count of members per term and the terms enriched in the family against
the genome's background (hypergeometric test, Benjamini-Hochberg), with
their figures."""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from gfa_core import arguments, family, rnaseq, svg  # noqa: E402
from gfa_core.step_io import StepFailure, input_file, main, step_folder, write_report, write_text_atomic  # noqa: E402

FORMATS = ("auto", "eggnog", "interproscan", "table")
EMPTY = ("", "-")
TOP_TERMS = 20


def sniff(path):
    """The format of an annotation file, from its first lines."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle):
            if number > 200:
                break
            if line.startswith("#query") or line.startswith("##") and "emapper" in line:
                return "eggnog"
            if line.startswith("#") or not line.strip():
                continue
            return "interproscan" if len(line.rstrip("\r\n").split("\t")) >= 11 else "table"
    return "table"


def add(annotations, gene, category, term, name=""):
    entry = annotations.setdefault(gene, {})
    if term not in entry:
        entry[term] = (category, name)


def read_eggnog(path):
    annotations, header = {}, None
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            fields = line.rstrip("\r\n").split("\t")
            if line.startswith("#query"):
                header = {name: index for index, name in enumerate(fields)}
                continue
            if line.startswith("#") or not line.strip():
                continue
            if header is None:
                raise StepFailure("eggNOG-mapper 注释表缺少以 #query 开头的表头行")
            if len(fields) < len(header):
                raise StepFailure("eggNOG-mapper 注释表第 %d 行的列数少于表头" % number)
            gene = fields[0]
            annotations.setdefault(gene, {})
            if "GOs" in header:
                for term in fields[header["GOs"]].split(","):
                    if term.strip() not in EMPTY:
                        add(annotations, gene, "GO", term.strip())
            if "KEGG_Pathway" in header:
                # eggNOG gives each pathway twice, as koNNNNN and mapNNNNN.
                for term in fields[header["KEGG_Pathway"]].split(","):
                    term = term.strip()
                    if term.startswith("map"):
                        add(annotations, gene, "KEGG", term)
    if header is None:
        raise StepFailure("eggNOG-mapper 注释表缺少以 #query 开头的表头行")
    if "GOs" not in header and "KEGG_Pathway" not in header:
        raise StepFailure("eggNOG-mapper 注释表没有 GOs 或 KEGG_Pathway 列")
    return annotations


def tab_rows(path, fewest, refusal):
    """The tab-separated rows of a file, comments and blank lines left out;
    a row of fewer than `fewest` fields is refused with `refusal` % its line."""
    with open(path, encoding="utf-8", errors="replace") as handle:
        for number, line in enumerate(handle, 1):
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\r\n").split("\t")
            if len(fields) < fewest:
                raise StepFailure(refusal % number)
            yield fields


def read_interproscan(path):
    annotations = {}
    for fields in tab_rows(path, 11, "InterProScan 结果第 %d 行不足 11 列"):
        gene = fields[0]
        annotations.setdefault(gene, {})
        if len(fields) > 13:
            for term in fields[13].split("|"):
                term = term.split("(")[0].strip()
                if term not in EMPTY:
                    add(annotations, gene, "GO", term)
        if len(fields) > 14:
            for entry in fields[14].split("|"):
                database, _, value = entry.partition(":")
                value = value.strip().split("+")[0]
                if value and database.strip() not in EMPTY:
                    add(annotations, gene, database.strip(), "%s:%s" % (database.strip(), value))
    return annotations


def read_table(input_dir, name):
    annotations = {}
    for term, (term_name, genes) in rnaseq.read_term_mapping(input_dir, name, "注释表").items():
        for gene in genes:
            add(annotations, gene, "GO" if term.startswith("GO:") else "通路", term, term_name)
    return annotations


def read_term_names(path):
    return {fields[0].strip(): (fields[1].strip(), None)
            for fields in tab_rows(path, 2, "条目名称表第 %d 行应为“条目<TAB>名称”")}


def read_obo(path):
    """GO id -> (name, namespace) of an OBO file's [Term] stanzas."""
    names, current, stanza = {}, {}, None

    def finish():
        if stanza == "[Term]" and "id" in current:
            for term in [current["id"]] + current.get("alt_id", []):
                names[term] = (current.get("name", ""), current.get("namespace"))

    with open(path, encoding="utf-8", errors="replace") as handle:
        for line in handle:
            line = line.strip()
            if line.startswith("["):
                finish()
                stanza, current = line, {}
            elif ": " in line and stanza is not None:
                key, _, value = line.partition(": ")
                if key == "alt_id":
                    current.setdefault("alt_id", []).append(value)
                elif key not in current:
                    current[key] = value
    finish()
    if not names:
        raise StepFailure("GO OBO 文件中没有 [Term] 条目")
    return names


NAMESPACES = {"biological_process": "GO:BP", "molecular_function": "GO:MF", "cellular_component": "GO:CC"}


def upper_tail(k, population, successes, draws):
    """P(X >= k) for X hypergeometric: `draws` taken from `population`
    holding `successes`."""
    def log_choose(n, r):
        return math.lgamma(n + 1) - math.lgamma(r + 1) - math.lgamma(n - r + 1)
    total = log_choose(population, draws)
    terms = [log_choose(successes, i) + log_choose(population - successes, draws - i) - total
             for i in range(k, min(successes, draws) + 1) if draws - i <= population - successes]
    if not terms:
        return 0.0
    top = max(terms)
    return min(1.0, math.exp(top) * sum(math.exp(t - top) for t in terms))


def benjamini_hochberg(pvalues):
    order = sorted(range(len(pvalues)), key=lambda i: pvalues[i])
    adjusted, running = [0.0] * len(pvalues), 1.0
    for rank in range(len(order), 0, -1):
        index = order[rank - 1]
        running = min(running, pvalues[index] * len(pvalues) / rank)
        adjusted[index] = running
    return adjusted


def member_aliases(workspace):
    """gene -> transcript of the genome preparation, so that a table keyed
    by protein (transcript) ids still finds members named by gene."""
    path = os.path.join(workspace, family.PREPARE, "genes.tsv")
    if not os.path.isfile(path):
        return {}
    return {row["gene"]: row.get("transcript", "") for row in family.read_table(path)}


def run(argv):
    p = arguments.parser(__doc__)
    p.add_argument("--annotations", default="")
    p.add_argument("--format", choices=list(FORMATS), default="auto")
    p.add_argument("--term-names", dest="term_names", default="")
    p.add_argument("--go-obo", dest="go_obo", default="")
    p.add_argument("--background", default="")
    p.add_argument("--min-size", dest="min_size", type=int, default=2)
    p.add_argument("--padj-cutoff", dest="padj_cutoff", type=float, default=0.05)
    args = p.parse_args(argv)
    if not 0 < args.padj_cutoff <= 1:
        raise StepFailure("校正 p 值阈值须在 0 到 1 之间")
    if args.min_size < 1:
        raise StepFailure("条目最少基因数须为正整数")
    members = [name for name, _ in family.members(args.workspace)]
    path = input_file(args.input_dir, args.annotations, "注释表")
    kind = sniff(path) if args.format == "auto" else args.format
    if kind == "eggnog":
        annotations = read_eggnog(path)
    elif kind == "interproscan":
        annotations = read_interproscan(path)
    else:
        annotations = read_table(args.input_dir, args.annotations)
    names = {}
    if args.go_obo:
        names.update(read_obo(input_file(args.input_dir, args.go_obo, "GO OBO 文件")))
    if args.term_names:
        names.update(read_term_names(input_file(args.input_dir, args.term_names, "条目名称表")))
    # Only genes that carry a term are the background, unless the user names it.
    if args.background:
        universe = set(rnaseq.read_gene_list(args.input_dir, args.background, "背景基因列表"))
    else:
        universe = {gene for gene, terms in annotations.items() if terms}
    aliases = member_aliases(args.workspace)
    keys = {}
    for member in members:
        for key in (member, aliases.get(member, "")):
            if key and key in annotations:
                keys[member] = key
                break
    annotated = [member for member in members if keys.get(member) in universe and annotations[keys[member]]]
    if not annotated:
        raise StepFailure("注释表中没有任何家族成员的条目：请确认注释表的编号与家族蛋白编号（如 %s）一致" % members[0])

    def describe(term, category, own_name):
        name, namespace = names.get(term, (own_name, None))
        if category == "GO" and namespace in NAMESPACES:
            category = NAMESPACES[namespace]
        return category, name or own_name

    folder = step_folder(args.workspace, "annotation")
    member_rows = ["member\tannotation_id\tcategory\tterm\tname"]
    term_members, term_info = {}, {}
    for member in members:
        key = keys.get(member)
        for term, (category, own_name) in sorted((annotations.get(key) or {}).items()):
            category, name = describe(term, category, own_name)
            term_info[term] = (category, name)
            member_rows.append("\t".join([member, key, category, term, name]))
            term_members.setdefault(term, []).append(member)
    write_text_atomic(os.path.join(folder, "member_terms.tsv"), "\n".join(member_rows) + "\n")
    counts = sorted(term_members.items(), key=lambda item: (-len(item[1]), item[0]))
    write_text_atomic(os.path.join(folder, "term_counts.tsv"), "category\tterm\tname\tmember_count\tmembers\n" + "".join(
        "%s\t%s\t%s\t%d\t%s\n" % (term_info[term][0], term, term_info[term][1], len(genes), ",".join(genes))
        for term, genes in counts))

    background = {}
    for gene in universe:
        for term in annotations.get(gene) or {}:
            background[term] = background.get(term, 0) + 1
    member_keys = {keys[member] for member in annotated}
    population, draws = len(universe), len(member_keys)
    tested = []
    for term, genes in term_members.items():
        hits = len({keys[m] for m in genes if m in annotated})
        size = background.get(term, 0)
        if hits and size >= args.min_size:
            tested.append([term, hits, size, upper_tail(hits, population, size, draws)])
    adjusted = benjamini_hochberg([row[3] for row in tested])
    for row, padj in zip(tested, adjusted):
        row.append(padj)
    tested.sort(key=lambda row: (row[3], row[0]))
    lines = ["category\tterm\tname\tmember_count\tmembers_annotated\tbackground_count\tbackground_size"
             "\tfold_enrichment\tpvalue\tpadj"]
    for term, hits, size, pvalue, padj in tested:
        fold = (hits / float(draws)) / (size / float(population))
        lines.append("%s\t%s\t%s\t%d\t%d\t%d\t%d\t%.4f\t%.6g\t%.6g" % (
            term_info[term][0], term, term_info[term][1], hits, draws, size, population, fold, pvalue, padj))
    write_text_atomic(os.path.join(folder, "enrichment.tsv"), "\n".join(lines) + "\n")
    draw_counts(counts[:TOP_TERMS], term_info, len(members), os.path.join(folder, "term_counts.svg"),
                "%s 家族成员注释条目" % args.prefix)
    draw_enrichment(tested[:TOP_TERMS], term_info, args.padj_cutoff, os.path.join(folder, "enrichment.svg"),
                    "%s 家族富集条目" % args.prefix)
    significant = [row for row in tested if row[4] <= args.padj_cutoff]
    unannotated = [member for member in members if member not in annotated]
    write_report(folder, "功能注释", [
        "- 注释来源：%s（%s 格式）；条目名称：%s" % (args.annotations, kind, "、".join(
            [what for what, given in (("GO OBO", args.go_obo), ("名称表", args.term_names)) if given]) or "注释表自带"),
        "- 家族成员 %d 个，有注释的 %d 个；无注释：%s" % (len(members), len(annotated),
                                             ", ".join(unannotated[:20]) or "无"),
        "- 背景：%s，%d 个基因" % ("用户提供的背景基因" if args.background else "注释表中有条目的全部基因", population),
        "- 富集检验：超几何分布上尾概率，Benjamini-Hochberg 校正；检验条目 %d 个（背景中至少 %d 个基因），"
        "校正 p ≤ %g 的 %d 个" % (len(tested), args.min_size, args.padj_cutoff, len(significant))]
        + ["  - %s %s：%d/%d，校正 p = %.3g" % (row[0], term_info[row[0]][1], row[1], draws, row[4])
           for row in significant[:10]])


def bar_chart(rows, path, title, axis):
    """Horizontal bars [(label, value, colour)], longest scaled to 400."""
    drawing = svg.Drawing(860, 70 + 20 * max(1, len(rows)), title)
    drawing.text(20, 20, title, size=13)
    drawing.text(400, 42, axis, size=10)
    largest = max([value for _, value, _ in rows] + [1e-9])
    for index, (label, value, colour) in enumerate(rows):
        y = 52 + 20 * index
        drawing.text(390, y + 11, label[:60], size=9, anchor="end")
        drawing.rect(400, y, 400 * value / largest, 14, colour)
        drawing.text(404 + 400 * value / largest, y + 11, "%.3g" % value, size=8)
    if not rows:
        drawing.text(400, 64, "无", size=10)
    drawing.save(path)


def draw_counts(counts, term_info, total, path, title):
    bar_chart([("%s %s" % (term, term_info[term][1]), len(genes), "#4477aa") for term, genes in counts], path, title,
              "成员数（共 %d 个成员）" % total)


def draw_enrichment(rows, term_info, cutoff, path, title):
    bar_chart([("%s %s" % (row[0], term_info[row[0]][1]), -math.log10(max(row[3], 1e-300)),
                "#cc3311" if row[4] <= cutoff else "#bbbbbb") for row in rows], path, title,
              "-log10(p)；红色为校正 p ≤ %g" % cutoff)


if __name__ == "__main__":
    main(run)
