"""The catalogue's upstream steps of the chromatin workflows against the
pipeline that runs them: the entry is in the bundle, the settings the
pipeline reads are properties of the step's schema, and the defaults it
compares settings with are the ones the catalogue shows."""

import importlib.util
import json
import os
import unittest

from chromatin_support import BUNDLE, PIPELINE, upstream_step

ASSAYS = ("atacseq", "chipseq", "cutandrun")


def pipeline_module():
    spec = importlib.util.spec_from_file_location("chromatin_pipeline", PIPELINE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class UpstreamCatalog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pipeline = pipeline_module()

    def test_the_entry_is_in_the_bundle(self):
        for assay in ASSAYS:
            with self.subTest(assay):
                step = upstream_step(assay)
                self.assertTrue(os.path.isfile(os.path.join(BUNDLE, step["entry"])), step["entry"])
                self.assertEqual(os.path.realpath(os.path.join(BUNDLE, step["entry"])),
                                 os.path.realpath(PIPELINE))

    def test_the_settings_read_are_the_schemas(self):
        for assay in ASSAYS:
            with self.subTest(assay):
                properties = upstream_step(assay)["configSchema"]["properties"]
                self.assertEqual(sorted(self.pipeline.USED[assay] - set(properties)), [])
                for key in self.pipeline.NOT_RUN:
                    if key in properties:
                        self.assertEqual(properties[key]["type"], "boolean", key)

    def test_the_defaults_are_the_catalogues(self):
        for assay in ASSAYS:
            with self.subTest(assay):
                step = upstream_step(assay)
                shown = {key: step["configDefaults"].get(key, schema.get("default"))
                         for key, schema in step["configSchema"]["properties"].items()}
                self.assertEqual(self.pipeline.load_defaults(assay), shown)

    def test_a_default_is_accepted_and_anything_else_named(self):
        """The comparison the refusals rest on: JSON equality, where true is
        not 1 but 500 is 500.0."""
        defaults = {"validate_params": True, "dt_qc_bam_binsize": 500, "publish_dir_mode": "copy",
                    "skip_multiqc": False, "hook_url": None}
        cases = [
            ({"validate_params": True, "dt_qc_bam_binsize": 500.0, "publish_dir_mode": "copy"}, None),
            ({"hook_url": None, "skip_multiqc": True}, None),
            ({"validate_params": 1}, "validate_params"),
            ({"dt_qc_bam_binsize": 501}, "dt_qc_bam_binsize"),
            ({"publish_dir_mode": "move"}, "publish_dir_mode"),
            ({"hook_url": "x"}, "hook_url"),
            ({"skip_multiqc": "true"}, "skip_multiqc"),
        ]
        for given, refused in cases:
            with self.subTest(given=json.dumps(given)):
                if refused is None:
                    self.pipeline.check_unsupported("cutandrun", given, defaults)
                else:
                    with self.assertRaisesRegex(self.pipeline.StepFailure, "本流程不支持此参数：%s$" % refused):
                        self.pipeline.check_unsupported("cutandrun", given, defaults)


if __name__ == "__main__":
    unittest.main()
