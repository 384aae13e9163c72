"""What the composition, diversity and heat map stage tests share: small
abundance tables written as the stages read them (taxa in rows, samples in
columns) with their sample sheet, the stages run through the bundle's
runner (the chromatin tests' kit), and the results read back."""

import csv
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.append(os.path.join(HERE, "..", "chromatin"))

import stage_kit  # noqa: E402

WORKFLOW = "metagenome"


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
            columns.append(generator.multinomial(depth, shares))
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


class Fixture(unittest.TestCase):
    """A folder for the user's input (`self.input`) and a fresh workspace
    per test; the stages run as the runner runs them."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="mg-diversity-")
        cls.input = os.path.join(cls.root, "input")
        os.makedirs(cls.input)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="workspace-", dir=self.root)

    def tearDown(self):
        shutil.rmtree(self.workspace, ignore_errors=True)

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

    def run_stage(self, step, config):
        return stage_kit.run_stage("%s_%s" % (WORKFLOW, step), self.input, self.workspace, config)

    def assertRuns(self, step, config):
        stage = "%s_%s" % (WORKFLOW, step)
        code, said = self.run_stage(step, config)
        self.assertEqual(code, 0, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, stage), [stage])
        return os.path.join(self.workspace, stage)

    def assertRefused(self, step, config, expected):
        stage = "%s_%s" % (WORKFLOW, step)
        code, said = self.run_stage(step, config)
        self.assertEqual(code, 2, said)
        self.assertEqual(said.count("\n"), 1, said)
        self.assertTrue(said.startswith("错误："), said)
        self.assertIn(expected, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, stage), [], "a failed stage left results")
        return said
