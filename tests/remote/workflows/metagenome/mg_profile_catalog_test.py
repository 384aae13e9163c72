"""The catalogue's profiling step against the pipeline that runs it: the
entry is in the bundle, the settings the pipeline reads are properties of
the step's schema, the published tools it refuses are switches that are off
by default, the defaults it compares settings with are the ones the
catalogue shows, its results are the ones the contract names; and the plan
lists the read files its sample sheet names, read by the pipeline's reader;
Kraken 2 maps a database larger than the memory left instead of loading it."""

import gzip
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import unittest

from profile_support import BUNDLE, PIPELINE, SOURCES, STAGE, catalog_step

DEPENDENCIES = os.path.join(SOURCES, "..", "server", "runner", "workflow_dependencies.json")


def pipeline_module():
    sys.path.insert(0, BUNDLE)
    spec = importlib.util.spec_from_file_location("metagenome_pipeline", PIPELINE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class ProfileCatalog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pipeline = pipeline_module()
        cls.step = catalog_step(STAGE)

    def test_the_entry_is_the_pipeline(self):
        self.assertEqual(os.path.realpath(os.path.join(BUNDLE, self.step["entry"])), os.path.realpath(PIPELINE))
        self.assertNotIn("fixedNextflow", self.step)
        self.assertNotIn("nextflowSource", self.step)
        self.assertEqual(self.step["arguments"], [])

    def test_the_settings_read_are_the_schemas(self):
        properties = self.step["configSchema"]["properties"]
        self.assertEqual(sorted(self.pipeline.USED - set(properties)), [])
        for key, (value, _) in self.pipeline.NOT_RUN.items():
            self.assertEqual(properties[key]["type"], "boolean", key)
            self.assertIsInstance(value, bool)
        # each published tool this pipeline refuses is a switch left off
        defaults = self.pipeline.load_defaults()
        for key in self.pipeline.UNAVAILABLE:
            self.assertEqual((properties[key]["type"], defaults[key]), ("boolean", False), key)
            self.assertNotIn(key, self.pipeline.USED)
        for key, _, _ in self.pipeline.PROFILERS:
            self.assertIn(key, self.pipeline.USED)
        self.assertEqual(sorted(properties["shortread_qc_tool"]["enum"]), ["adapterremoval", "fastp"])

    def test_the_defaults_are_the_catalogues(self):
        shown = {key: self.step["configDefaults"].get(key, schema.get("default"))
                 for key, schema in self.step["configSchema"]["properties"].items()}
        self.assertEqual(self.pipeline.load_defaults(), shown)
        self.assertTrue(shown["run_kraken2"])

    def test_the_contract(self):
        contract = self.step["contract"]
        self.assertEqual((contract["action"], contract["upstream"]), ("upstream", True))
        self.assertEqual(contract["required_config"], ["input"])
        self.assertEqual(contract["required_outputs"], ["samples.tsv", "report.html"])

    def test_the_environment_holds_what_runs(self):
        # the programs the step starts (MetaPhlAn maps with bowtie2) and the
        # merging stage's numpy; no pipeline engine any more
        with open(DEPENDENCIES, encoding="utf-8") as handle:
            needs = json.load(handle)["steps"][STAGE]
        self.assertFalse(needs["upstream"])
        self.assertEqual(sorted({"fastp", "kraken2", "metaphlan", "bowtie2", "python3"} - set(needs["tools"])), [])
        self.assertIn("numpy", needs["python"])
        self.assertNotIn("nextflow", needs["tools"])

    def test_a_database_larger_than_memory_is_mapped(self):
        folder = tempfile.mkdtemp(prefix="mg-profile-db-")
        self.addCleanup(shutil.rmtree, folder, True)
        left = self.pipeline.available_memory()
        self.assertGreater(left, 0)
        for size, mapped in ((1024, False), (left + 2 ** 30, True)):
            with self.subTest(size=size):
                # a sparse file: its size without its blocks
                with open(os.path.join(folder, "hash.k2d"), "wb") as handle:
                    handle.truncate(size)
                self.assertEqual(self.pipeline.memory_mapping(folder), mapped)

    def test_the_plan_lists_the_sheets_reads(self):
        sys.path.insert(0, BUNDLE)
        from gfa_core import sheets
        folder = tempfile.mkdtemp(prefix="mg-profile-sheet-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "reads"))
        named = [("a", "fastq_1", "reads/a_1.fq"), ("a", "fastq_2", "reads/a_2.fq"), ("a", "fastq_1", "reads/a_b.fq"),
                 ("b", "fastq_1", "reads/b.fq.gz")]
        for sample, column, path in named:
            if path.endswith(".gz"):
                with gzip.open(os.path.join(folder, path), "wt", encoding="ascii") as handle:
                    handle.write("@%s.1\nACGT\n+\nIIII\n" % sample)
            else:
                with open(os.path.join(folder, path), "w", encoding="ascii") as handle:
                    handle.write("@%s.1/%s\nACGT\n+\nIIII\n" % (sample, column[-1]))
        with open(os.path.join(folder, "samples.csv"), "w", encoding="utf-8") as handle:
            handle.write("sample,run_accession,instrument_platform,fastq_1,fastq_2,fasta\n"
                         "a,r1,ILLUMINA,reads/a_1.fq,reads/a_2.fq,\n"
                         "a,r2,ILLUMINA,reads/a_b.fq,,\n"
                         "b,r1,BGISEQ,reads/b.fq.gz,,\n")
        answer = sheets.answer(folder, {}, {STAGE: {"input": "samples.csv"}})
        self.assertEqual(answer, {"files": [{"sheet": "samples.csv", "sample": s, "field": f, "path": p}
                                            for s, f, p in named]})
        os.remove(os.path.join(folder, "reads", "b.fq.gz"))
        self.assertEqual(sheets.answer(folder, {}, {STAGE: {"input": "samples.csv"}}),
                         {"error": "样本 b 的 fastq_1 读段文件不存在：reads/b.fq.gz"})


if __name__ == "__main__":
    unittest.main()
