"""Gene sets, from the user's file: GMT (name, description, genes; by the
".gmt" ending) or a two-column table gene,term (CSV or TSV; a third column,
when present, names the term).

Single-cell: within each cell group of the group differential expression,
every gene ranked by its Wald statistic and each set tested with limma's
cameraPR on the ranks (scripts/rnaseq_gsea.R, the RNA-seq step's preranked
test; fgsea itself is not used). Writes gene_set_enrichment.tsv (group,
term_id, term_name, size, direction, pvalue, padj, leading_genes).

Spatial: each spot's activity of each set by decoupler's methods, here in
numpy on the log-normalised expression of all genes: "ulm" (t value of a
univariate linear model of the spot's expression on the set's membership),
"mlm" (t values of one multivariate linear model on all sets' memberships)
or "aucell" (area under the recovery curve of the set's genes in the top 5%
of the spot's ranking). Sets with fewer than MIN_TARGETS genes in the data
are left out. Writes gene_set_scores.tsv (spot, one column per set)."""

import math
import os

import cells  # noqa: F401  (before numpy: the thread limits)

import numpy as np

import cells_groupwise as groupwise

from gfa_core import rnaseq

# decoupler leaves out smaller sets by default at 5; a set of three patterned
# genes is still a pattern worth scoring.
MIN_TARGETS = 3
AUCELL_TOP = 0.05
CHUNK = 2000
SEED = 0


def read_gene_sets(ctx, path, name):
    """term -> (term name, set of genes)."""
    terms = {}
    if name.lower().endswith(".gmt"):
        with open(path, encoding="utf-8-sig", errors="replace") as handle:
            for number, line in enumerate(handle, 1):
                if not line.strip() or line.startswith("#"):
                    continue
                fields = [field.strip() for field in line.rstrip("\r\n").split("\t")]
                if len(fields) < 3 or not fields[0]:
                    ctx.fail("基因集文件第 %d 行应为 GMT 格式：名称<TAB>描述<TAB>基因…" % number)
                entry = terms.setdefault(fields[0], [fields[1] if fields[1].lower() not in ("na", "") else "", set()])
                entry[1].update(gene for gene in fields[2:] if gene)
    else:
        rows = groupwise.read_delimited(ctx, path, "基因集文件")
        for number, row in enumerate(rows, 1):
            if len(row) < 2 or not row[0] or not row[1]:
                ctx.fail("基因集文件第 %d 行应为“基因,基因集”（或 GMT 文件，以 .gmt 结尾）" % number)
            if number == 1 and row[0].lower() == "gene" and row[1].lower() in ("term", "gene_set", "set"):
                continue
            entry = terms.setdefault(row[1], [row[2] if len(row) > 2 else "", set()])
            entry[1].add(row[0])
    terms = {term: (value[0], value[1]) for term, value in terms.items() if value[1]}
    if not terms:
        ctx.fail("基因集文件中没有基因集")
    return terms


def ranked(ctx, terms):
    config = ctx.config
    min_size, max_size = int(config.get("min_size", 15)), int(config.get("max_size", 500))
    if min_size > max_size:
        ctx.fail("最小基因集（%d）大于最大基因集（%d）" % (min_size, max_size))
    path = ctx.file(config.get("differential"), "差异结果")
    rows = rnaseq.read_table(path)
    if not rows or not {"group", "gene", "stat"} <= set(rows[0]):
        ctx.fail("差异结果应有 group、gene 与 stat 列（组间差异表达步骤的 differential.tsv）")
    statistics = []
    for row in rows:
        try:
            value = float(row["stat"])
        except ValueError:
            continue
        if math.isfinite(value):
            statistics.append([row["group"], row["gene"], repr(value)])
    if not statistics:
        ctx.fail("差异结果中没有可用的检验统计量")
    annotated = set().union(*(genes for _, genes in terms.values()))
    if not {row[1] for row in statistics} & annotated:
        ctx.fail("基因集文件中的基因与差异结果没有交集，请确认两者使用同一套基因名")
    statistics_path = os.path.join(ctx.out, "statistics.tsv")
    rnaseq.write_table(statistics_path, ["comparison", "gene_id", "stat"], statistics)
    mapping_path = os.path.join(ctx.out, "gene_sets.tsv")
    rnaseq.write_term_mapping(mapping_path, terms)
    raw = os.path.join(ctx.out, "camera.tsv")
    rnaseq.run_r("rnaseq_gsea.R", [statistics_path, mapping_path, min_size, max_size, raw], ctx.log)
    result = rnaseq.read_table(raw)
    for path in (statistics_path, mapping_path, raw):
        os.remove(path)
    columns = ["group", "term_id", "term_name", "size", "direction", "pvalue", "padj", "leading_genes"]
    rnaseq.write_table(os.path.join(ctx.out, "gene_set_enrichment.tsv"), columns,
                       [[row["comparison"]] + [row[column] for column in columns[1:]] for row in result])
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：每个分组内按组间差异表达的 Wald 统计量为全部基因排序，用 limma cameraPR（秩检验，考虑基因间相关）"
             "检验每个基因集；基因集大小 %d 到 %d。fgsea 未使用。" % (min_size, max_size)]
    for group in dict.fromkeys(row[0] for row in statistics):
        mine = [row for row in result if row["comparison"] == group]
        lines += ["", "### %s" % group, "", "检验基因集 %d 个。" % len(mine) if mine else
                  "未检验：该组全部基因的统计量相同（无从排序），或没有大小在范围内的基因集。"]
        if mine:
            lines += ["", "| 基因集 | 方向 | P 值 | 校正 P 值 |", "|---|---|---|---|"]
            lines += ["| %s | %s | %s | %s |" % (row["term_id"], "上调" if row["direction"] == "up" else "下调",
                                                 row["pvalue"], row["padj"]) for row in mine[:10]]
    lines += ["", "结果：gene_set_enrichment.tsv。"]
    ctx.write_report("基因集富集", lines)


def membership(terms, genes):
    """(set names, genes × sets indicator) for sets with enough genes in the
    data, and the names of those left out."""
    names, columns, dropped = [], [], []
    for term in sorted(terms):
        members = [genes[gene] for gene in terms[term][1] if gene in genes]
        if len(members) < MIN_TARGETS:
            dropped.append(term)
            continue
        column = np.zeros(len(genes))
        column[members] = 1.0
        names.append(term)
        columns.append(column)
    return names, (np.column_stack(columns) if columns else None), dropped


def ulm(expression, indicator):
    """t of the slope of each spot's expression over genes on each set's membership."""
    n = expression.shape[1]
    sums = np.asarray(expression.sum(axis=1)).ravel()
    squares = np.asarray(expression.multiply(expression).sum(axis=1)).ravel()
    var_y = np.maximum(squares - sums ** 2 / n, 0) / (n - 1)
    mean_x = indicator.mean(axis=0)
    var_x = indicator.var(axis=0, ddof=1)
    cov = (np.asarray(expression @ indicator) - np.outer(sums, mean_x)) / (n - 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = cov / np.sqrt(np.outer(var_y, var_x))
        r = np.clip(np.nan_to_num(r), -1 + 1e-12, 1 - 1e-12)
        return r * np.sqrt((n - 2) / (1 - r ** 2))


def mlm(expression, indicator):
    """t of each set's coefficient in one linear model of each spot's
    expression over genes on all sets' memberships (with an intercept)."""
    n = expression.shape[1]
    design = np.column_stack([np.ones(n), indicator])
    gram_inverse = np.linalg.pinv(design.T @ design)
    crossed = np.asarray(expression @ design)  # spots × p
    coefficients = crossed @ gram_inverse
    squares = np.asarray(expression.multiply(expression).sum(axis=1)).ravel()
    residual = np.maximum(squares - np.einsum("ij,ij->i", coefficients, crossed), 0)
    df = n - design.shape[1]
    if df <= 0:
        return np.zeros((expression.shape[0], indicator.shape[1]))
    se = np.sqrt(np.outer(residual / df, np.diag(gram_inverse)))
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.nan_to_num(coefficients / se)[:, 1:]


def aucell(expression, indicator):
    """Area under each set's recovery curve over the top AUCELL_TOP of each
    spot's genes ranked by expression (ties broken at random, fixed seed),
    divided by its largest possible value."""
    n = expression.shape[1]
    top = max(1, int(math.ceil(AUCELL_TOP * n)))
    rng = np.random.RandomState(SEED)
    sizes = indicator.sum(axis=0)
    # The best a set can do: its genes ranked first.
    best = np.array([sum(top - rank for rank in range(int(min(size, top)))) for size in sizes], dtype=float)
    out = np.zeros((expression.shape[0], indicator.shape[1]))
    for start in range(0, expression.shape[0], CHUNK):
        block = expression[start:start + CHUNK].toarray()
        noise = rng.random_sample(block.shape)
        order = np.lexsort((noise, -block), axis=1)
        ranks = np.empty_like(order)
        rows = np.arange(block.shape[0])[:, None]
        ranks[rows, order] = np.arange(n)[None, :]
        weight = np.where(ranks < top, top - ranks, 0).astype(float)
        out[start:start + CHUNK] = weight @ indicator / best
    return out


METHODS = {"ulm": ulm, "mlm": mlm, "aucell": aucell}


def scores(ctx, terms):
    adata = groupwise.load(ctx)
    method = ctx.config.get("method") or "ulm"
    names, indicator, dropped = membership(terms, groupwise.gene_index(adata))
    if not names:
        ctx.fail("基因集文件中没有一个基因集在数据中有至少 %d 个基因" % MIN_TARGETS)
    expression = groupwise.log_expression(adata)
    table = METHODS[method](expression, indicator)
    rows = [[spot] + [groupwise.number(value) for value in values] for spot, values in zip(adata.obs_names, table)]
    groupwise.write_tsv(os.path.join(ctx.out, "gene_set_scores.tsv"), ["spot"] + names, rows)
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：decoupler 的 %s 方法（本系统以 numpy 实现），在全部基因的标准化表达上为每个空间点的每个基因集打分；"
             "数据中基因少于 %d 个的基因集不打分%s。" % (method, MIN_TARGETS,
                                                   "（%d 个：%s）" % (len(dropped), "、".join(dropped[:10]))
                                                   if dropped else "")]
    key = next((column for column in ("domain", "cell_type", "leiden") if column in adata.obs.columns), None)
    if key:
        labels = np.asarray(adata.obs[key].astype(str))
        levels = sorted(set(labels.tolist()), key=groupwise._level_key)
        shown = names[:8]
        lines += ["", "各 %s 的平均得分：" % key, "",
                  "| %s | %s |" % (key, " | ".join(shown)), "|---|%s" % ("---|" * len(shown))]
        for level in levels:
            mask = labels == level
            lines.append("| %s | %s |" % (level, " | ".join("%.3g" % table[mask, number].mean()
                                                            for number in range(len(shown)))))
    lines += ["", "结果：gene_set_scores.tsv。"]
    ctx.write_report("基因集打分", lines)


def run(ctx):
    name = ctx.config.get("gene_sets") or ""
    terms = read_gene_sets(ctx, ctx.file(name, "基因集文件"), name)
    if ctx.workflow == "spatial":
        scores(ctx, terms)
    else:
        ranked(ctx, terms)
