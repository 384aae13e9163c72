"""Physical and chemical properties of proteins computed from their
sequence: average molecular weight, theoretical isoelectric point (the pH
where the net charge of the ionisable groups is zero, by bisection),
grand average of hydropathy (Kyte and Doolittle) and aliphatic index."""

# Average residue masses (the residue in a chain, i.e. less one water).
RESIDUE_MASS = {
    "A": 71.0788, "R": 156.1875, "N": 114.1038, "D": 115.0886, "C": 103.1388, "E": 129.1155, "Q": 128.1307,
    "G": 57.0519, "H": 137.1411, "I": 113.1594, "L": 113.1594, "K": 128.1741, "M": 131.1926, "F": 147.1766,
    "P": 97.1167, "S": 87.0782, "T": 101.1051, "W": 186.2132, "Y": 163.1760, "V": 99.1326,
    "U": 150.0388, "O": 237.3018,
}
WATER = 18.01524
HYDROPATHY = {
    "A": 1.8, "R": -4.5, "N": -3.5, "D": -3.5, "C": 2.5, "Q": -3.5, "E": -3.5, "G": -0.4, "H": -3.2, "I": 4.5,
    "L": 3.8, "K": -3.9, "M": 1.9, "F": 2.8, "P": -1.6, "S": -0.8, "T": -0.7, "W": -0.9, "Y": -1.3, "V": 4.2,
}
# pKa values of the ionisable groups (EMBOSS's set).
POSITIVE = {"Nterm": 8.6, "K": 10.8, "R": 12.5, "H": 6.5}
NEGATIVE = {"Cterm": 3.6, "D": 3.9, "E": 4.1, "C": 8.5, "Y": 10.1}


def clean(sequence):
    """The residues that have known properties; ambiguity codes and stops
    are left out of the sums."""
    return "".join(c for c in sequence.upper() if c in HYDROPATHY)


def molecular_weight(sequence):
    residues = [c for c in sequence.upper() if c in RESIDUE_MASS]
    return sum(RESIDUE_MASS[c] for c in residues) + WATER if residues else 0.0


def charge(sequence, ph):
    counts = {c: sequence.count(c) for c in "KRHDECY"}
    counts["Nterm"] = counts["Cterm"] = 1
    positive = sum(counts[g] / (1 + 10 ** (ph - pka)) for g, pka in POSITIVE.items())
    negative = sum(counts[g] / (1 + 10 ** (pka - ph)) for g, pka in NEGATIVE.items())
    return positive - negative


def isoelectric_point(sequence):
    low, high = 0.0, 14.0
    for _ in range(60):
        middle = (low + high) / 2
        if charge(sequence, middle) > 0:
            low = middle
        else:
            high = middle
    return (low + high) / 2


def gravy(sequence):
    residues = clean(sequence)
    return sum(HYDROPATHY[c] for c in residues) / len(residues) if residues else 0.0


def aliphatic_index(sequence):
    residues = clean(sequence)
    if not residues:
        return 0.0
    share = lambda c: 100.0 * residues.count(c) / len(residues)  # noqa: E731
    return share("A") + 2.9 * share("V") + 3.9 * (share("I") + share("L"))
