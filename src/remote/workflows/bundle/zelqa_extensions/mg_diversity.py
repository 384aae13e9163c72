"""The diversity measures of the metagenome stages, on numpy and scipy:
alpha diversity per sample, distances between samples, principal
coordinates, PERMANOVA and the test of group dispersions beside it.

They follow scikit-bio's published definitions where it has them, with the
choices this system states: Shannon's entropy in natural log, Simpson as
1 − Σp² (the Gini–Simpson form, no finite-sample correction), Chao1 in its
bias-corrected form. Principal coordinates are classical MDS: negative
eigenvalues (a distance that is not Euclidean) are set to 0 and their axes
dropped, as scikit-bio does, and the share of variance is of the positive
eigenvalues' sum; the most negative one is reported beside it.

Tables here are numpy arrays with samples in rows and taxa in columns."""

import numpy as np

ALPHA_METRICS = ("shannon", "simpson", "observed_otus", "chao1")
DISTANCES = ("braycurtis", "jaccard", "aitchison")
# Relative tolerance under which an eigenvalue counts as 0 (numpy's isclose
# against 0 uses an absolute 1e-8, too coarse for a small distance matrix).
EIGEN_ZERO = 1e-10


def proportions(table):
    """Each sample's values over its total (every total above 0)."""
    table = np.asarray(table, dtype=float)
    return table / table.sum(axis=1, keepdims=True)


def shannon(counts):
    """−Σ p·ln p over the taxa present."""
    p = np.asarray(counts, dtype=float)
    p = p[p > 0] / p.sum()
    return float(-(p * np.log(p)).sum())


def simpson(counts):
    """1 − Σp²."""
    p = np.asarray(counts, dtype=float)
    p = p / p.sum()
    return float(1.0 - (p * p).sum())


def observed(counts):
    return int((np.asarray(counts) > 0).sum())


def chao1(counts):
    """S_obs + F1(F1 − 1) / (2(F2 + 1)), F1 and F2 the taxa seen once and
    twice (integer counts)."""
    counts = np.asarray(counts)
    singles = int((counts == 1).sum())
    doubles = int((counts == 2).sum())
    return float(observed(counts) + singles * (singles - 1) / (2.0 * (doubles + 1)))


ALPHA = {"shannon": shannon, "simpson": simpson, "observed_otus": observed, "chao1": chao1}


def clr(table, pseudocount):
    """Centred log-ratio of each sample after adding the pseudocount."""
    logged = np.log(np.asarray(table, dtype=float) + pseudocount)
    return logged - logged.mean(axis=1, keepdims=True)


def aitchison_pseudocount(table, counts):
    """The pseudocount the Aitchison distance adds: 1 for counts, half the
    smallest value above 0 for relative abundances."""
    if counts:
        return 1.0
    table = np.asarray(table, dtype=float)
    return float(table[table > 0].min()) / 2.0


def distance_matrix(table, metric, counts=False):
    """(square distance matrix, pseudocount or None). Bray–Curtis on the
    relative abundances, Jaccard on presence, Aitchison the Euclidean
    distance of the CLR."""
    from scipy.spatial.distance import pdist, squareform
    table = np.asarray(table, dtype=float)
    pseudocount = None
    if metric == "braycurtis":
        condensed = pdist(proportions(table), "braycurtis")
    elif metric == "jaccard":
        condensed = pdist(table > 0, "jaccard")
    elif metric == "aitchison":
        pseudocount = aitchison_pseudocount(table, counts)
        condensed = pdist(clr(table, pseudocount), "euclidean")
    else:
        raise ValueError(metric)
    return squareform(condensed), pseudocount


def centred_gower(distances):
    """−½ J D² J, J the centring matrix."""
    squared = -0.5 * np.asarray(distances, dtype=float) ** 2
    return (squared - squared.mean(axis=0, keepdims=True) - squared.mean(axis=1, keepdims=True)
            + squared.mean())


class Ordination:
    """Principal coordinates: `coordinates` (samples × positive axes),
    `eigenvalues` and `explained` of those axes, `all_eigenvalues` (every
    one, descending, before negatives were dropped)."""

    def __init__(self, coordinates, eigenvalues, explained, all_eigenvalues):
        self.coordinates = coordinates
        self.eigenvalues = eigenvalues
        self.explained = explained
        self.all_eigenvalues = all_eigenvalues

    @property
    def most_negative(self):
        lowest = float(self.all_eigenvalues.min())
        return lowest if lowest < 0 else 0.0


def pcoa(distances):
    values, vectors = np.linalg.eigh(centred_gower(distances))
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    scale = max(abs(values).max(), 1e-300)
    values = np.where(abs(values) <= EIGEN_ZERO * scale, 0.0, values)
    positive = values > 0
    kept, axes = values[positive], vectors[:, positive]
    explained = kept / kept.sum() if kept.size else kept
    return Ordination(axes * np.sqrt(kept), kept, explained, values)


def _labels(grouping):
    levels, codes = np.unique(np.asarray(grouping), return_inverse=True)
    return levels, codes


def pseudo_f(distances, codes, groups):
    """PERMANOVA's pseudo-F of a grouping (codes 0 .. groups − 1)."""
    squared = np.asarray(distances, dtype=float) ** 2
    n = len(codes)
    total = squared[np.triu_indices(n, 1)].sum() / n
    within = 0.0
    for group in range(groups):
        members = np.flatnonzero(codes == group)
        block = squared[np.ix_(members, members)]
        within += block[np.triu_indices(len(members), 1)].sum() / len(members)
    among = total - within
    if within <= 0:
        return float("inf") if among > 0 else float("nan")
    return (among / (groups - 1)) / (within / (n - groups))


def permutation_p(statistic, codes, permutations, seed, stat_of):
    """(k + 1) / (permutations + 1), k the permuted groupings whose
    statistic is at least the observed one; NaN without permutations."""
    if permutations <= 0 or not np.isfinite(statistic):
        return float("nan")
    generator = np.random.default_rng(seed)
    hits = 0
    for _ in range(permutations):
        value = stat_of(generator.permutation(codes))
        if value >= statistic:
            hits += 1
    return (hits + 1) / (permutations + 1)


def permanova(distances, grouping, permutations, seed=0):
    """(pseudo-F, p) of the grouping over the distance matrix."""
    levels, codes = _labels(grouping)
    groups = len(levels)
    statistic = pseudo_f(distances, codes, groups)
    p = permutation_p(statistic, codes, permutations, seed, lambda perm: pseudo_f(distances, perm, groups))
    return statistic, p


def centroid_distances(coordinates, codes, groups):
    """Each sample's Euclidean distance to its group's centroid."""
    result = np.empty(len(codes))
    for group in range(groups):
        members = codes == group
        centre = coordinates[members].mean(axis=0)
        result[members] = np.sqrt(((coordinates[members] - centre) ** 2).sum(axis=1))
    return result


def anova_f(values, codes, groups):
    """One-way ANOVA's F of values by group."""
    n = len(values)
    grand = values.mean()
    among = within = 0.0
    for group in range(groups):
        member = values[codes == group]
        among += len(member) * (member.mean() - grand) ** 2
        within += ((member - member.mean()) ** 2).sum()
    if within <= 0:
        return float("inf") if among > 0 else float("nan")
    return (among / (groups - 1)) / (within / (n - groups))


def permdisp(distances, grouping, permutations, seed=0):
    """(F, p, distances to the centroids): the test of homogeneous group
    dispersions (Anderson 2006) on the principal coordinates, distances to
    the group centroids, ANOVA F, the grouping permuted."""
    levels, codes = _labels(grouping)
    groups = len(levels)
    coordinates = pcoa(distances).coordinates

    def stat_of(perm):
        return anova_f(centroid_distances(coordinates, perm, groups), perm, groups)

    spread = centroid_distances(coordinates, codes, groups)
    statistic = anova_f(spread, codes, groups)
    return statistic, permutation_p(statistic, codes, permutations, seed, stat_of), spread
