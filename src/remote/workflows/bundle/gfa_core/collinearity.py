"""Collinear blocks between two gene orders, found from protein homology:
the method of chaining anchors by dynamic programming, as MCScanX does,
written here in a simple form.

Each homologous pair (an anchor) is a point (rank of gene a on its
chromosome, rank of gene b on its chromosome). A block is a chain of
anchors on one pair of chromosomes whose ranks both rise (or one rises
while the other falls, for an inverted block) with at most `max_gap` genes
between neighbouring anchors on either side. Chains are scored by their
number of anchors; the best chain is taken, its anchors removed, and the
search repeated while a chain of at least `min_anchors` remains."""


def ranks(genes):
    """gene -> (chromosome, rank along it) from {gene: {seqid, start}}."""
    by_chrom = {}
    for name, gene in genes.items():
        by_chrom.setdefault(gene["seqid"], []).append((gene["start"], name))
    result = {}
    for chrom, entries in by_chrom.items():
        for rank, (_, name) in enumerate(sorted(entries)):
            result[name] = (chrom, rank)
    return result


def anchors(hits, ranks_a, ranks_b, same_genome, max_hits):
    """{(chrom a, chrom b): {(rank a, rank b): (gene a, gene b)}} from
    homology hits [(gene a, gene b, score)], the best `max_hits` of each
    gene a. Within one genome a pair is kept once and never with itself."""
    best = {}
    for a, b, score in hits:
        if a not in ranks_a or b not in ranks_b or (same_genome and a == b):
            continue
        if same_genome and a > b:
            a, b = b, a
        key = (a, b)
        best[key] = max(score, best.get(key, score))
    per_gene = {}
    for (a, b), score in best.items():
        per_gene.setdefault(a, []).append((score, b))
    grouped = {}
    for a, scored in per_gene.items():
        for _, b in sorted(scored, key=lambda s: (-s[0], s[1]))[:max_hits]:
            (chrom_a, rank_a), (chrom_b, rank_b) = ranks_a[a], ranks_b[b]
            if same_genome and chrom_a == chrom_b and rank_a >= rank_b:
                rank_a, rank_b, a, b = rank_b, rank_a, b, a
            grouped.setdefault((chrom_a, chrom_b), {})[(rank_a, rank_b)] = (a, b)
    return grouped


def chains(points, max_gap, min_anchors):
    """Blocks [(orientation, [(rank a, rank b)])] from one chromosome pair's
    anchor points."""
    remaining = set(points)
    found = []
    while len(remaining) >= min_anchors:
        best = None
        for orientation in ("+", "-"):
            chain = _best_chain(sorted(remaining), orientation, max_gap)
            if best is None or len(chain) > len(best[1]):
                best = (orientation, chain)
        if len(best[1]) < min_anchors:
            break
        found.append(best)
        remaining -= set(best[1])
    return found


def _best_chain(points, orientation, max_gap):
    sign = 1 if orientation == "+" else -1
    score = [1] * len(points)
    back = [-1] * len(points)
    for k, (i, j) in enumerate(points):
        for p in range(k - 1, -1, -1):
            pi, pj = points[p]
            if i - pi > max_gap + 1:
                break
            step = sign * (j - pj)
            if 0 < i - pi and 0 < step <= max_gap + 1 and score[p] + 1 > score[k]:
                score[k], back[k] = score[p] + 1, p
    if not points:
        return []
    k = max(range(len(points)), key=lambda n: (score[n], -n))
    chain = []
    while k >= 0:
        chain.append(points[k])
        k = back[k]
    return chain[::-1]


def classify_pair(a, b, ranks_a, segmental, proximal_distance):
    """The kind of duplication of two genes of one genome: "segmental"
    (an anchor of a collinear block), "tandem" (neighbours), "proximal"
    (a few genes apart) or "dispersed"."""
    if (a, b) in segmental or (b, a) in segmental:
        return "segmental"
    (chrom_a, rank_a), (chrom_b, rank_b) = ranks_a[a], ranks_a[b]
    if chrom_a == chrom_b and abs(rank_a - rank_b) == 1:
        return "tandem"
    if chrom_a == chrom_b and abs(rank_a - rank_b) <= proximal_distance:
        return "proximal"
    return "dispersed"
