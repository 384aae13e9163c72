"""What the composition, diversity and heat map stage tests share beyond
mg_kit: small abundance tables written as the stages read them (taxa in
rows, samples in columns) with their sample sheet, two groups with a
planted difference, and the results read back."""

import csv
import os

import mg_kit


def write_table(path, taxa, samples, rows):
    """rows: one list of values per taxon, in the order of `samples`."""
    with open(path, "w", encoding="utf-8") as handle:
        handle.write("\t".join(["taxon"] + list(samples)) + "\n")
        for taxon, row in zip(taxa, rows):
            handle.write("\t".join([taxon] + [repr(value) if isinstance(value, float) else str(value)
                                              for value in row]) + "\n")
    return path


def write_sheet(path, header, rows, delimiter=","):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(delimiter.join(header) + "\n")
        handle.writelines(delimiter.join(row) + "\n" for row in rows)
    return path


def read_tsv(path):
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter="\t"))


def read_matrix(path):
    """(row names, column names, {row: {column: float}}) of a table whose
    first column names the rows."""
    rows = read_tsv(path)
    first = list(rows[0].keys())[0] if rows else ""
    with open(path, encoding="utf-8") as handle:
        header = handle.readline().rstrip("\n").split("\t")
    values = {row[first]: {column: float(row[column]) for column in header[1:]} for row in rows}
    return [row[first] for row in rows], header[1:], values


def planted_counts(seed, taxa=30, per_group=6, depth=4000, shift=6.0, changed=4, spread=(200.0, 200.0), absent=0):
    """(taxa names, sample names, groups, counts taxa × samples): two groups
    drawn Dirichlet-multinomial around one composition, the first `changed`
    taxa `shift` times as abundant in group B and the last `absent` taxa
    missing from it; `spread` the Dirichlet concentrations of A and B
    (lower: more spread between samples)."""
    import numpy as np
    generator = np.random.default_rng(seed)
    base = generator.dirichlet(np.full(taxa, 0.8))
    names = ["taxon_%02d" % i for i in range(taxa)]
    samples, groups, columns = [], [], []
    for group, concentration in zip(("A", "B"), spread):
        centre = base.copy()
        if group == "B":
            centre[:changed] *= shift
            centre /= centre.sum()
        for i in range(per_group):
            samples.append("%s%d" % (group, i + 1))
            groups.append(group)
            shares = generator.dirichlet(centre * concentration)
            if group == "B" and absent:
                shares[taxa - absent:] = 0
                shares /= shares.sum()
            # Depths differ, as sequencing runs' do.
            columns.append(generator.multinomial(int(depth * generator.uniform(0.5, 1.5)), shares))
    return names, samples, groups, np.array(columns).T


def figure_ok(folder, name):
    """Whether <name>.pdf starts as a PDF does and <name>.svg parses as an
    SVG document."""
    import xml.etree.ElementTree as ElementTree
    with open(os.path.join(folder, name + ".pdf"), "rb") as handle:
        if handle.read(5) != b"%PDF-":
            return False
    root = ElementTree.parse(os.path.join(folder, name + ".svg")).getroot()
    return root.tag == "{http://www.w3.org/2000/svg}svg"


class Fixture(mg_kit.Fixture):
    """The kit's fixture (its simulated table in `self.input`, a fresh
    workspace per test) and small tables of a test's own beside it."""

    def table(self, name, taxa, samples, rows, groups=None):
        """Writes the table and, with groups, its sheet "<name>.csv"; the
        settings that name them."""
        write_table(os.path.join(self.input, name + ".tsv"), taxa, samples, rows)
        config = {"abundance": name + ".tsv"}
        if groups is not None:
            write_sheet(os.path.join(self.input, name + ".csv"), ["sample", "group"],
                        [[sample, group] for sample, group in zip(samples, groups)])
            config["metadata"] = name + ".csv"
        return config
