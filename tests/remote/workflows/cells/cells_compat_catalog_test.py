"""The catalogue's older single-cell, spatial and metagenome entries against
the program that runs them (cli/run_omics.py): each setting it hands a stage
is a property of the entry and of that stage, what it keeps is what the
stage makes, the results the contract promises are made (by the stages, or
by the module that finishes the entry or runs it without stages), the
entry's environment holds its stages' packages, and the steps this system
cannot run have no code in the bundle."""

import importlib.util
import json
import os
import sys
import unittest

from upstream_support import BUNDLE, SOURCES, catalog_step

DEPENDENCIES = os.path.join(SOURCES, "..", "server", "runner", "workflow_dependencies.json")
# What the entry writes itself besides what its stages make.
OWN_RESULTS = {"summary.tsv", "report.md"}


def run_omics():
    sys.path.insert(0, BUNDLE)
    spec = importlib.util.spec_from_file_location("run_omics", os.path.join(BUNDLE, "cli", "run_omics.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load(path):
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


class CompatCatalog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.program = run_omics()
        cls.registry = load(os.path.join(BUNDLE, "zelqa_extensions", "stages.json"))
        cls.dependencies = load(DEPENDENCIES)["steps"]

    def test_each_entry_hands_its_stages_their_own_settings(self):
        for entry, (plan, keep) in self.program.COMPOSITES.items():
            workflow = entry.split("_", 1)[0]
            step = catalog_step(workflow, entry)
            with self.subTest(entry):
                self.assertEqual(step["entry"], "cli/run_omics.py")
                properties = step["configSchema"]["properties"]
                ran = [stage for stage, _ in plan]
                for stage, mapping in plan:
                    stage_properties = catalog_step(workflow, stage)["configSchema"]["properties"]
                    for setting, source in mapping.items():
                        self.assertIn(setting, stage_properties, stage)
                        self.assertIn(source, properties, entry)
                for name, stage in keep.items():
                    self.assertIn(stage, ran)
                    self.assertIn(name, self.registry[stage]["outputs"])
                made = set(self.program.FINISH.get(entry, (None, ()))[1])
                self.assertEqual(sorted(set(step["contract"]["required_outputs"]) - set(keep) - made - OWN_RESULTS),
                                 [])

    def test_entries_without_stages_make_what_their_contract_promises(self):
        for entry, (module, made) in self.program.OWN.items():
            step = catalog_step(entry.split("_", 1)[0], entry)
            with self.subTest(entry):
                self.assertEqual(step["entry"], "cli/run_omics.py")
                self.assertTrue(os.path.isfile(os.path.join(BUNDLE, "zelqa_extensions", module + ".py")))
                self.assertEqual(sorted(set(step["contract"]["required_outputs"]) - set(made)), [])

    def test_each_entry_has_its_stages_packages(self):
        for entry, (plan, _) in self.program.COMPOSITES.items():
            with self.subTest(entry):
                have = self.dependencies[entry]
                for stage, _ in plan:
                    for kind in ("packages", "python", "r", "tools"):
                        self.assertEqual(sorted(set(self.dependencies[stage][kind]) - set(have[kind])), [],
                                         "%s of %s" % (kind, stage))

    def test_enrichment_entries_read_a_gene_to_term_file(self):
        for entry in self.program.ENRICH:
            step = catalog_step(entry.split("_", 1)[0], entry)
            with self.subTest(entry):
                self.assertEqual(sorted(step["configSchema"]["properties"]), ["gene_sets", "input"])
                self.assertEqual(step["contract"]["required_outputs"], ["enrichment.tsv"])
                self.assertIn("Rscript", self.dependencies[entry]["tools"])

    # Segmentation and the SpatialData export need tools this system lacks:
    # their entries are not in the bundle, so the catalogue shows them
    # unavailable, and they are never among the defaults.
    def test_steps_without_tools_have_no_code(self):
        spatial = load(os.path.join(SOURCES, "catalog", "spatial.json"))
        for entry in ("spatial_segment", "spatial_export"):
            step = catalog_step("spatial", entry)
            with self.subTest(entry):
                self.assertFalse(os.path.exists(os.path.join(BUNDLE, step["entry"])))
                self.assertTrue(step["description"].startswith("不可用："))
                self.assertNotIn(entry, spatial["defaultSteps"])


if __name__ == "__main__":
    unittest.main()
