"""The catalogue's single-cell upstream step against the pipeline that runs
it: the entry is in the bundle, the settings the pipeline reads are
properties of the step's schema, the defaults it compares settings with are
the ones the catalogue shows (the aligner's the one that runs), its results
are the ones the contract names, and the preparation step reads its
matrices folder."""

import importlib.util
import os
import sys
import unittest

from upstream_support import BUNDLE, PIPELINE, catalog_step, upstream_step


def pipeline_module():
    sys.path.insert(0, BUNDLE)
    spec = importlib.util.spec_from_file_location("singlecell_pipeline", PIPELINE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class UpstreamCatalog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pipeline = pipeline_module()
        cls.step = upstream_step()

    def test_the_entry_is_the_pipeline(self):
        self.assertEqual(os.path.realpath(os.path.join(BUNDLE, self.step["entry"])), os.path.realpath(PIPELINE))
        self.assertNotIn("fixedNextflow", self.step)
        self.assertNotIn("nextflowSource", self.step)

    def test_the_settings_read_are_the_schemas(self):
        properties = self.step["configSchema"]["properties"]
        self.assertEqual(sorted(self.pipeline.USED - set(properties)), [])
        for key, (value, _) in self.pipeline.NOT_RUN.items():
            self.assertEqual(properties[key]["type"], "boolean", key)
            self.assertIsInstance(value, bool)
        # the aligner's default is one this pipeline runs; every other
        # published value is refused in its own words
        self.assertEqual(self.step["configDefaults"]["aligner"], self.pipeline.OWN_ALIGNER)
        self.assertIn(self.pipeline.OWN_ALIGNER, self.pipeline.ALIGNERS)
        self.assertEqual(sorted(properties["aligner"]["enum"]),
                         sorted(list(self.pipeline.ALIGNERS) + list(self.pipeline.OTHER_ALIGNERS)))
        for aligner, keys in self.pipeline.ALIGNER_SETTINGS.items():
            self.assertIn(aligner, self.pipeline.ALIGNERS)
            self.assertEqual(sorted(set(keys) - self.pipeline.USED), [])
        self.assertEqual(sorted(set(self.pipeline.FEATURES) - set(properties["star_feature"]["enum"])), [])

    def test_the_defaults_are_the_catalogues(self):
        shown = {key: self.step["configDefaults"].get(key, schema.get("default"))
                 for key, schema in self.step["configSchema"]["properties"].items()}
        self.assertEqual(self.pipeline.load_defaults(), shown)

    def test_the_contract_and_the_next_step(self):
        contract = self.step["contract"]
        self.assertEqual(contract["required_config"], ["input"])
        self.assertEqual(contract["required_outputs"], ["samples.tsv", "qc/summary.tsv", "report.html"])
        prepare = catalog_step("singlecell", "singlecell_prepare")
        self.assertEqual(prepare["autoInputs"]["matrix"], {"steps": ["singlecell_upstream"], "artifact": "matrices",
                                                           "fallback": ""})


if __name__ == "__main__":
    unittest.main()
