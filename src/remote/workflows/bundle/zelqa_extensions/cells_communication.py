"""Ligand-receptor scoring between cell groups from the user's pair table
(ligand,receptor; CSV or TSV; a complex written "A_B" counts as its least
expressed subunit), by CellPhoneDB's statistical method: for each sender
group (ligand) and receiver group (receptor) the score is the product of
the ligand's mean log-normalised expression in the sender and the
receptor's in the receiver; its p-value is the share of `n_perms` random
relabellings of the cells (fixed seed) that score at least as high,
(1 + hits) / (1 + n_perms). A partner expressed in fewer than
MIN_FRACTION of its group's cells is not scored (score 0, p 1).

Spatial with `use_spatial`: only sender-receiver cells that are spatial
neighbours count (obsp spatial_connectivities of the spatial neighbours
step): the score is the weighted mean over neighbouring pairs of the
sender cell's ligand times the receiver cell's receptor, permuted alike.

Writes interactions.tsv (sender, receiver, ligand, receptor, ligand_mean,
receptor_mean, ligand_fraction, receptor_fraction, score, pvalue, padj),
most significant first."""

import os

import cells  # noqa: F401  (before numpy: the thread limits)

import numpy as np
import scipy.sparse as sparse

import cells_groupwise as groupwise

MIN_FRACTION = 0.1
SEED = 0
DEFAULT_PERMUTATIONS = 1000
COMPLEX = "_"


def read_pairs(ctx, path):
    rows = groupwise.read_delimited(ctx, path, "配体受体对照表")
    pairs = []
    for number, row in enumerate(rows, 1):
        if len(row) < 2 or not row[0] or not row[1]:
            ctx.fail("配体受体对照表第 %d 行应为“配体,受体”" % number)
        if number == 1 and row[0].lower() == "ligand" and row[1].lower() == "receptor":
            continue
        if (row[0], row[1]) not in pairs:
            pairs.append((row[0], row[1]))
    if not pairs:
        ctx.fail("配体受体对照表中没有配体受体对")
    return pairs


def subunits(name, genes):
    """The genes of a partner: itself when the data has it, else its
    complex's subunits; None when any is missing."""
    if name in genes:
        return [name]
    parts = [part for part in name.split(COMPLEX) if part]
    if len(parts) > 1 and all(part in genes for part in parts):
        return parts
    return None


def group_stats(values, code, count):
    """Per group: mean and fraction expressing of each column."""
    indicator = groupwise.one_hot(code, count)
    sizes = np.asarray(indicator.sum(axis=0)).ravel()
    means = np.asarray(indicator.T @ values) / sizes[:, None]
    fractions = np.asarray(indicator.T @ (values > 0).astype(float)) / sizes[:, None]
    return means, fractions


def partner(means, fractions, columns):
    """A partner's mean and fraction per group: its least expressed subunit's."""
    return means[:, columns].min(axis=1), fractions[:, columns].min(axis=1)


class Scorer:
    """Sender × receiver scores of every pair for a labelling of the cells."""

    def __init__(self, values, pairs, graph, count):
        self.values, self.pairs, self.count = values, pairs, count
        self.edges = None
        if graph is not None:
            # Each edge of the neighbour graph once per direction, with each
            # pair's sender-ligand × receiver-receptor product on it: a
            # labelling then only sorts the edges into sender × receiver.
            edges = graph.tocoo()
            self.edges = (edges.row, edges.col, edges.data)
            self.products = []
            for ligand, receptor in pairs:
                ligand_cells, receptor_cells = values[:, ligand].min(axis=1), values[:, receptor].min(axis=1)
                self.products.append(edges.data * ligand_cells[edges.row] * receptor_cells[edges.col])

    def scores(self, code):
        means, fractions = group_stats(self.values, code, self.count)
        out = []
        if self.edges is None:
            for ligand, receptor in self.pairs:
                out.append(np.outer(partner(means, fractions, ligand)[0], partner(means, fractions, receptor)[0]))
            return out, means, fractions
        rows, columns, weights = self.edges
        cell = code[rows] * self.count + code[columns]
        size = self.count * self.count
        total = np.bincount(cell, weights=weights, minlength=size).reshape(self.count, self.count)
        total[total == 0] = np.nan
        for products in self.products:
            summed = np.bincount(cell, weights=products, minlength=size).reshape(self.count, self.count)
            out.append(np.nan_to_num(summed / total))
        return out, means, fractions


def run(ctx):
    adata = groupwise.load(ctx)
    group_key = ctx.config.get("groupby") or ""
    labels = groupwise.obs_column(ctx, adata, group_key, "groupby")
    permutations = int(ctx.config.get("n_perms") or DEFAULT_PERMUTATIONS)
    spatial = ctx.workflow == "spatial" and bool(ctx.config.get("use_spatial", False))
    graph = None
    if spatial:
        if "spatial_connectivities" not in adata.obsp:
            ctx.fail("限定空间邻近需要空间邻居图（obsp 的 spatial_connectivities）；请先运行空间邻居步骤，"
                     "或关闭限定空间邻近")
        graph = sparse.csr_matrix(adata.obsp["spatial_connectivities"], dtype=np.float64)
    pairs = read_pairs(ctx, ctx.file(ctx.config.get("pairs_file"), "配体受体对照表"))
    genes = groupwise.gene_index(adata)
    used, missing = [], []
    for ligand, receptor in pairs:
        ligand_genes, receptor_genes = subunits(ligand, genes), subunits(receptor, genes)
        if ligand_genes is None or receptor_genes is None:
            missing.append("%s-%s" % (ligand, receptor))
        else:
            used.append((ligand, receptor, ligand_genes, receptor_genes))
    if not used:
        ctx.fail("配体受体对照表中没有一对的基因都在数据中（请确认基因名与数据一致）")
    levels, code = groupwise.codes(labels)
    if len(levels) < 2:
        ctx.fail("%s 列只有一个分组（%s），无法推断分组之间的通讯" % (group_key, levels[0]))
    needed = sorted({genes[name] for _, _, ligand, receptor in used for name in ligand + receptor})
    position = {gene: number for number, gene in enumerate(needed)}
    values = groupwise.log_expression(adata)[:, needed].toarray()
    column_pairs = [([position[genes[name]] for name in ligand], [position[genes[name]] for name in receptor])
                    for _, _, ligand, receptor in used]
    scorer = Scorer(values, column_pairs, graph, len(levels))
    observed, means, fractions = scorer.scores(code)
    hits = [np.zeros_like(table) for table in observed]
    rng = np.random.RandomState(SEED)
    for _ in range(permutations):
        shuffled, _, _ = scorer.scores(rng.permutation(code))
        for number, table in enumerate(shuffled):
            hits[number] += table >= observed[number] - 1e-12

    rows = []
    for number, (ligand, receptor, _, _) in enumerate(used):
        ligand_mean, ligand_fraction = partner(means, fractions, column_pairs[number][0])
        receptor_mean, receptor_fraction = partner(means, fractions, column_pairs[number][1])
        for sender in range(len(levels)):
            for receiver in range(len(levels)):
                expressed = ligand_fraction[sender] >= MIN_FRACTION and receptor_fraction[receiver] >= MIN_FRACTION
                score = observed[number][sender, receiver] if expressed else 0.0
                pvalue = (1.0 + hits[number][sender, receiver]) / (1.0 + permutations) if expressed else 1.0
                rows.append([levels[sender], levels[receiver], ligand, receptor, ligand_mean[sender],
                             receptor_mean[receiver], ligand_fraction[sender], receptor_fraction[receiver], score,
                             pvalue])
    adjusted = groupwise.bh([row[9] for row in rows])
    order = sorted(range(len(rows)), key=lambda index: (rows[index][9], -rows[index][8], index))
    groupwise.write_tsv(os.path.join(ctx.out, "interactions.tsv"),
                        ["sender", "receiver", "ligand", "receptor", "ligand_mean", "receptor_mean",
                         "ligand_fraction", "receptor_fraction", "score", "pvalue", "padj"],
                        [rows[index][:4] + [groupwise.number(value) for value in rows[index][4:]]
                         + [groupwise.number(adjusted[index])] for index in order])
    lines = ["运行：%s（%s）" % (ctx.prefix, ctx.job_id), "",
             "方法：CellPhoneDB 的统计方法（本系统实现）：按 %s 分组，发送组配体平均表达 × 接收组受体平均表达为得分"
             "（复合体取表达最低的亚基），把细胞的分组标签随机置换 %d 次（固定种子）求 P 值 (1 + 不低于观察值的次数) / "
             "(1 + 置换次数)，BH 校正；配体或受体在所在组中表达细胞比例低于 %g 的不打分。"
             % (group_key, permutations, MIN_FRACTION)]
    if spatial:
        lines.append("限定空间邻近：只计入空间邻居图中相邻的发送、接收细胞对，得分为相邻细胞对配体 × 受体表达的加权平均。")
    lines.append("配体受体对 %d 对参与计算%s。" % (len(used), "；基因不在数据中而略去 %d 对：%s"
                                             % (len(missing), "、".join(missing[:10])) if missing else ""))
    lines += ["", "| 发送组 | 接收组 | 配体 | 受体 | 得分 | P 值 |", "|---|---|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s | %.3g | %.3g |" % (rows[index][0], rows[index][1], rows[index][2], rows[index][3],
                                                     rows[index][8], rows[index][9]) for index in order[:15]]
    lines += ["", "结果：interactions.tsv。"]
    ctx.write_report("细胞通讯", lines)
