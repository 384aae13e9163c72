"""What the metagenome stage tests share: the chromatin tests' bundle and
stage call (the same runner runs these stages), the simulator's experiment
in a temporary folder, Kraken 2 run on its reads, a chain of stages run on
it with their automatic inputs filled as the runner fills them, and reading
what the stages wrote."""

import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# After this folder, so that "simulate" is the metagenome simulator here
# whichever is imported first.
sys.path.append(os.path.join(HERE, "..", "chromatin"))

import simulate  # noqa: E402
import stage_kit  # noqa: E402

WORKFLOW = "metagenome"
# Small experiments: a few CPU-seconds a stage.
SMALL_TABLE = {"taxa": 60, "samples_per_group": 6}
SMALL_READS = {"reads": 2000}
# The tools run on one processor, as the stages are told to.
THREADS = 1
TOOL_TIMEOUT = 600


def bundle():
    return stage_kit.bundle()


def run_stage(stage, input_dir, workspace, config, config_text=None):
    """(exit status, standard error) of one stage run as the runner does."""
    return stage_kit.run_stage(stage, input_dir, workspace, config, config_text)


def leftovers(workspace, stage):
    return stage_kit.leftovers(workspace, stage)


def catalog_steps():
    """Step id -> step object of the metagenome workflow in the catalogue
    the bundle is built from."""
    with open(os.path.join(stage_kit.WORKFLOW_SOURCES, "catalog", "%s.json" % WORKFLOW), encoding="utf-8") as handle:
        workflow = json.load(handle)
    return {step["id"]: step for step in workflow["nodes"] + workflow["extraNodes"]}


def table(path, delimiter="\t"):
    """A result table as rows of its header's columns."""
    with open(path, encoding="utf-8", newline="") as handle:
        return list(csv.DictReader(handle, delimiter=delimiter))


def matrix(path):
    """(row names, column names, {row: [float per column]}) of a table whose
    first column names the rows."""
    with open(path, encoding="utf-8", newline="") as handle:
        rows = list(csv.reader(handle, delimiter="\t"))
    columns = rows[0][1:]
    return [row[0] for row in rows[1:]], columns, {row[0]: [float(value) for value in row[1:]] for row in rows[1:]}


def write(folder, name, text):
    path = os.path.join(folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    return path


def run_kraken2(db, sample, out_folder):
    """Kraken 2 on a simulated sample's reads (paths relative to the
    simulation folder the sample's truth came from, given as
    sample["folder"]): out_folder/<sample>.kraken2.report."""
    os.makedirs(out_folder, exist_ok=True)
    report = os.path.join(out_folder, "%s.kraken2.report" % sample["sample"])
    argv = ["kraken2", "--db", db, "--threads", str(THREADS), "--report", report, "--output", "-",
            "--gzip-compressed"]
    reads = [os.path.join(sample["folder"], sample["fastq_1"])]
    if sample.get("fastq_2"):
        argv.append("--paired")
        reads.append(os.path.join(sample["folder"], sample["fastq_2"]))
    subprocess.run(argv + reads, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True,
                   timeout=TOOL_TIMEOUT)
    return report


def kraken2_profiles(folder, truth, out_folder, db=None):
    """Kraken 2 reports of every simulated sample in out_folder, against the
    simulated genomes' database (built in folder/kraken2_db unless given)."""
    db = db or simulate.build_kraken2_db(folder, os.path.join(folder, "kraken2_db"), THREADS)
    return [run_kraken2(db, dict(sample, folder=folder), out_folder) for sample in truth["samples"]]


def auto_settings(step, settings, done, workspace):
    """The settings with each automatic input not given filled, as the
    runner does, from the first of its steps this chain has run (or its
    fallback)."""
    filled = dict(settings)
    for key, source in (step.get("autoInputs") or {}).items():
        if key in filled:
            continue
        made = next((name for name in source.get("steps") or [] if name in done), None)
        if made is not None:
            filled[key] = os.path.normpath(os.path.join(workspace, made, source.get("artifact") or "."))
        elif "fallback" in source:
            filled[key] = source["fallback"]
    return filled


def run_chain(input_dir, workspace, steps):
    """Run steps [(short step name, settings)] of the workflow in order,
    each given what its automatic inputs take from the steps before it;
    the result folder of each, in order. A stage that fails fails the chain
    with what it said."""
    catalog = catalog_steps()
    folders, done = [], []
    for step, config in steps:
        stage = "%s_%s" % (WORKFLOW, step)
        settings = auto_settings(catalog[stage], config, done, workspace)
        code, said = run_stage(stage, input_dir, workspace, settings)
        if code != 0:
            raise AssertionError("%s failed (%d): %s" % (stage, code, said))
        done.append(stage)
        folders.append(os.path.join(workspace, stage))
    return folders


class Fixture(unittest.TestCase):
    """A simulated experiment made once for the test class in `cls.input`
    (its truth in `cls.truth`), and a fresh workspace for every test.
    `kind` "table" (simulate_table: abundance.tsv, lineage.tsv,
    metadata.csv) or "reads" (genomes, taxonomy and reads; with `kraken2`
    also the Kraken 2 database in input/kraken2_db and each sample's report
    in input/profile/kraken2/); `simulation` the simulator's sizes and seed."""
    kind = "table"
    simulation = SMALL_TABLE
    kraken2 = False

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="metagenome-stages-")
        cls.input = os.path.join(cls.root, "input")
        if cls.kind == "table":
            cls.truth = simulate.simulate_table(cls.input, **cls.simulation)
        else:
            cls.truth = simulate.simulate(cls.input, **cls.simulation)
            if cls.kraken2:
                cls.reports = kraken2_profiles(cls.input, cls.truth, os.path.join(cls.input, "profile", "kraken2"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="workspace-", dir=self.root)

    def tearDown(self):
        shutil.rmtree(self.workspace, ignore_errors=True)

    def stage(self, step):
        return "%s_%s" % (WORKFLOW, step)

    def run_stage(self, step, config, config_text=None):
        return run_stage(self.stage(step), self.input, self.workspace, config, config_text)

    def chain(self, steps):
        """The result folders of steps [(short name, settings)] run in order."""
        return run_chain(self.input, self.workspace, steps)

    def assertRefused(self, step, config, expected, config_text=None):
        stage = self.stage(step)
        code, said = self.run_stage(step, config, config_text)
        self.assertEqual(code, 2, said)
        self.assertEqual(said.count("\n"), 1, said)
        self.assertTrue(said.startswith("错误："), said)
        self.assertIn(expected, said)
        self.assertEqual(leftovers(self.workspace, stage), [], "a failed stage left results")
        return said

    def assertRuns(self, step, config):
        stage = self.stage(step)
        code, said = self.run_stage(step, config)
        self.assertEqual(code, 0, said)
        self.assertEqual(leftovers(self.workspace, stage), [stage])
        return os.path.join(self.workspace, stage)
