"""The catalogue's assembly and binning step and MAG quality stage against
the code that runs them: the step's entry is the pipeline, the settings it
reads are properties of the step's schema, the defaults it compares
settings with are the ones the catalogue shows, the parts this system
lacks are off by default (so the default road runs), the plan lists the
read files of its sample sheet as the pipeline reads them, and the quality
stage takes the pipeline's result folder."""

import importlib.util
import os
import shutil
import sys
import tempfile
import unittest

import mg_kit
import stage_kit

BUNDLE = stage_kit.BUNDLE_SOURCE


def pipeline_module():
    if BUNDLE not in sys.path:
        sys.path.insert(0, BUNDLE)
    spec = importlib.util.spec_from_file_location(
        "mag_pipeline", os.path.join(BUNDLE, "zelqa_upstream", "mag_pipeline.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class MagCatalog(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pipeline = pipeline_module()
        steps = mg_kit.catalog_steps()
        cls.step, cls.quality = steps["metagenome_mag"], steps["metagenome_mag_quality"]

    def test_the_entry_is_the_pipeline(self):
        self.assertEqual(self.step["entry"], "zelqa_upstream/mag_pipeline.py")
        self.assertNotIn("fixedNextflow", self.step)
        self.assertNotIn("nextflowSource", self.step)

    def test_the_settings_read_are_the_schemas(self):
        properties = self.step["configSchema"]["properties"]
        self.assertEqual(sorted(self.pipeline.USED - set(properties)), [])
        for key, (value, _) in self.pipeline.NOT_RUN.items():
            self.assertEqual(properties[key]["type"], "boolean", key)
            self.assertIsInstance(value, bool)
        for key in ("clip_tool", "binqc_tool", "binning_map_mode"):
            self.assertIn(self.step["configDefaults"].get(key, properties[key].get("default")),
                          properties[key]["enum"], key)
        self.assertEqual(sorted(properties["clip_tool"]["enum"]),
                         sorted([self.pipeline.CLIP_TOOL] + list(self.pipeline.OTHER_CLIP_TOOLS)))
        self.assertEqual(sorted(properties["binqc_tool"]["enum"]),
                         sorted([self.pipeline.BINQC_TOOL] + list(self.pipeline.OTHER_BINQC_TOOLS)))
        self.assertEqual(sorted(properties["binning_map_mode"]["enum"]), sorted(self.pipeline.MAP_MODES))

    def test_the_defaults_are_the_catalogues_and_run(self):
        shown = {key: self.step["configDefaults"].get(key, schema.get("default"))
                 for key, schema in self.step["configSchema"]["properties"].items()}
        self.assertEqual(self.pipeline.load_defaults(), shown)
        # the parts this system lacks are left out by default, and the
        # defaults pass the pipeline's own checks
        for key in self.pipeline.NOT_PACKAGED:
            self.assertIs(shown[key], True, key)
        folder = tempfile.mkdtemp(prefix="mag-catalog-")
        try:
            mg_kit.write(folder, "samplesheet.csv", "sample\n")
            settings = self.pipeline.settings(dict(shown, input="samplesheet.csv"), folder)
        finally:
            shutil.rmtree(folder)
        self.assertFalse(settings["binqc"])

    def test_the_contract_and_the_quality_stage(self):
        contract = self.step["contract"]
        self.assertEqual(contract["required_config"], ["input"])
        self.assertEqual(contract["required_outputs"], ["samples.tsv", "assemblies.tsv", "bins.tsv", "report.html"])
        self.assertEqual(self.quality["autoInputs"]["mag_results"],
                         {"steps": ["metagenome_mag"], "artifact": ".", "fallback": ""})
        self.assertEqual(self.quality["contract"]["required_config"], ["mag_results", "marker_hmms"])

    def test_the_plan_lists_the_sheets_reads(self):
        from gfa_core import sheets
        folder = tempfile.mkdtemp(prefix="mag-sheet-")
        try:
            record = "@r1/1\nACGT\n+\nIIII\n"
            for name in ("a_1.fq", "b_1.fq"):
                mg_kit.write(folder, name, record)
            for name in ("a_2.fq", "b_2.fq"):
                mg_kit.write(folder, name, record.replace("/1", "/2"))
            mg_kit.write(folder, "sheet.csv", "sample,group,short_reads_1,short_reads_2,long_reads\n"
                                              "a,g1,a_1.fq,a_2.fq,\nb,g2,b_1.fq,b_2.fq,\n")
            answer = sheets.answer(folder, {}, {"metagenome_mag": {"input": "sheet.csv"}})
            self.assertEqual([(f["sample"], f["field"], f["path"]) for f in answer["files"]],
                             [("a", "short_reads_1", "a_1.fq"), ("a", "short_reads_2", "a_2.fq"),
                              ("b", "short_reads_1", "b_1.fq"), ("b", "short_reads_2", "b_2.fq")])
            mg_kit.write(folder, "sheet.csv", "sample,group,short_reads_1,short_reads_2\na,g1,a_1.fq,missing.fq\n")
            self.assertIn("missing.fq", sheets.answer(folder, {}, {"metagenome_mag": {"input": "sheet.csv"}})["error"])
        finally:
            shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main()
