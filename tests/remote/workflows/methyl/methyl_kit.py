"""What the methylation stage tests share: the chromatin tests' bundle and
stage call (the same runner runs these stages), a fixture with an input
folder and a workspace, and writing and reading the files the stages meet."""

import csv
import gzip
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# After this folder, so that "simulate" is the bisulfite simulator here
# whichever is imported first.
sys.path.append(os.path.join(HERE, "..", "chromatin"))

import stage_kit  # noqa: E402


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path, "wt", encoding="utf-8") as handle:
        handle.write(text)
    return path


def coverage_text(calls, layout="coverage"):
    """Calls [(chrom, 1-based position, methylated, unmethylated)] in the
    usual coverage layout, as a bedGraph (0-based start, a track line) or
    with a CpG's strands summed ("merged": the position is the + strand C's,
    the end the G's)."""
    lines = ['track type="bedGraph" description="CpG methylation levels"\n'] if layout == "bedgraph" else []
    for chrom, position, methylated, unmethylated in calls:
        percent = 100.0 * methylated / (methylated + unmethylated) if methylated + unmethylated else 0.0
        start = position - 1 if layout == "bedgraph" else position
        end = position + 1 if layout == "merged" else position
        lines.append("%s\t%d\t%d\t%.4f\t%d\t%d\n" % (chrom, start, end, percent, methylated, unmethylated))
    return "".join(lines)


def read_text(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def table(path, delimiter="\t"):
    """A result table as rows of its header's columns."""
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter=delimiter))


def matrix(path):
    """A site-by-sample table: {site: {sample: text}} and the samples in order."""
    rows = table(path)
    samples = [name for name in (rows[0].keys() if rows else []) if name != "site"]
    return {row["site"]: {name: row[name] for name in samples} for row in rows}, samples


class Fixture(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="methyl-stages-")
        self.input = os.path.join(self.root, "input")
        self.workspace = os.path.join(self.root, "workspace")
        os.makedirs(self.input)
        os.makedirs(self.workspace)

    def tearDown(self):
        shutil.rmtree(self.root)

    def fresh_folders(self, keep_input=False):
        """An empty workspace and input folder, for the next case of a table."""
        for folder in (self.workspace,) if keep_input else (self.input, self.workspace):
            shutil.rmtree(folder)
            os.makedirs(folder)

    def run_stage(self, stage, config, config_text=None):
        return stage_kit.run_stage(stage, self.input, self.workspace, config, config_text)

    def assertRefused(self, stage, config, expected):
        code, said = self.run_stage(stage, config)
        self.assertEqual(code, 2, said)
        self.assertEqual(said.count("\n"), 1, said)
        self.assertTrue(said.startswith("错误："), said)
        self.assertIn(expected, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, stage), [], "a failed stage left results")
        return said

    def assertRuns(self, stage, config):
        code, said = self.run_stage(stage, config)
        self.assertEqual(code, 0, said)
        self.assertEqual(stage_kit.leftovers(self.workspace, stage), [stage])
        return os.path.join(self.workspace, stage)
