# The gene-family declaration of the catalogue against what it must hold and
# against the step programs of the bundle that it names.
import ast
import os
import subprocess
import sys
import unittest

from workflow_support import BUNDLE, CATALOG, workflow

DEFAULTS = ["genome_prepare", "identify", "phylogeny", "motif", "domain", "structure", "combo", "promoter", "tfbs",
            "synteny", "karyotype", "pep", "gene_family_report"]
WITHOUT_CODE = ["ncbi_fetch_sequences", "synteny_plot_revise"]
MANAGED_FLAGS = {"input_dir": "--input-dir", "workspace": "--workspace", "prefix": "--prefix", "job_id": "--job-id",
                 "cpu": "--cpu", "stage": "--stage"}


class Declaration(unittest.TestCase):
    def setUp(self):
        self.wf = workflow()
        self.steps = {s["id"]: s for s in self.wf["nodes"] + self.wf["extraNodes"]}

    # The workflow object's members, steps, order and defaults.
    def test_workflow_shape(self):
        self.assertEqual(list(self.wf), ["id", "name", "description", "status", "version", "executionMode",
                                         "nodes", "extraNodes", "defaultSteps", "order"])
        self.assertEqual((self.wf["name"], self.wf["status"], self.wf["version"], self.wf["executionMode"]),
                         ("基因家族分析", "available", "20261015.2", "fixed-pipeline-v2"))
        self.assertEqual([s["id"] for s in self.wf["nodes"]],
                         ["genome_prepare", "identify", "identify_refine", "phylogeny", "motif", "domain", "synteny"])
        self.assertEqual(len(self.wf["extraNodes"]), 28)
        self.assertEqual(self.wf["defaultSteps"], DEFAULTS)
        self.assertEqual(sorted(self.wf["order"]), sorted(set(self.steps) - {"synteny_plot_revise"}))
        self.assertEqual(self.wf["order"][:9], ["prepare_organize", "prepare_normalize_gff", "prepare_longest_transcript",
                                                "prepare_extract_pep", "prepare_extract_cds", "prepare_filter_fasta",
                                                "prepare_simplify_ncbi", "genome_prepare", "identify"])
        self.assertEqual(self.wf["order"][-1], "gene_family_report")

    # The identification's 24 arguments and the defaults that replace their own.
    def test_identify_and_pep_arguments(self):
        identify = self.steps["identify"]
        self.assertEqual(len(identify["arguments"]), 24)
        self.assertEqual(identify["parameterDefaults"], {
            "dom_i_evalue_max": 0.001, "hmm_cov_min": 0.3, "blast_evalue": 1e-07, "blast_identity_min": 30.0,
            "retention_days": 7, "hmm_combine_mode": "union", "merge_mode": "hmm_plus_blast",
            "countdown_action": "continue"})
        keys = {a["key"] for a in identify["arguments"]}
        self.assertTrue(set(identify["parameterDefaults"]) <= keys)
        self.assertEqual(len(self.steps["pep"]["arguments"]), 7)
        self.assertEqual(self.steps["synteny_plot_revise"]["entry"], None)
        self.assertEqual(self.steps["synteny_plot_revise"]["software"], "正式 Python 入口；专项组件待环境验收")

    # Steps with code name a program of the bundle (the prepare substeps
    # share one); the others name none that exists.
    def test_entries(self):
        for step_id, step in self.steps.items():
            with self.subTest(step_id):
                self.assertEqual(list(step)[:5], ["id", "name", "description", "kind", "entry"])
                self.assertEqual(step["kind"], "cli")
                self.assertEqual(step["configDefaults"], {})
                if step_id.startswith("prepare_"):
                    self.assertEqual(step["entry"], "cli/run_prepare_substep.py")
                present = step["entry"] is not None and os.path.isfile(os.path.join(BUNDLE, step["entry"]))
                self.assertEqual(present, step_id not in WITHOUT_CODE)

    # Every declared flag and choice is one the program accepts; managed
    # arguments carry their fixed flags.
    def test_declared_arguments_match_the_programs(self):
        helps = {}
        for step_id, step in self.steps.items():
            if step_id in WITHOUT_CODE:
                continue
            entry = os.path.join(BUNDLE, step["entry"])
            if entry not in helps:
                helps[entry] = subprocess.run([sys.executable, entry, "--help"], capture_output=True, text=True,
                                              check=True).stdout
            for argument in step["arguments"]:
                with self.subTest(step=step_id, key=argument["key"]):
                    self.assertIn(argument["flags"][0] + " ", helps[entry] + " ")
                    self.assertIn(argument["type"], ("string", "integer", "number", "boolean", "array"))
                    if argument["managed"]:
                        self.assertEqual(argument["flags"], [MANAGED_FLAGS[argument["key"]]])
                    for choice in argument.get("choices", []):
                        self.assertIn(choice, helps[entry])
                    if argument.get("action") == "boolean_optional":
                        self.assertIn("--no-" + argument["flags"][0][2:], helps[entry])

    # The catalogue file keeps two-space indentation and is UTF-8 text.
    def test_catalogue_text(self):
        with open(CATALOG, encoding="utf-8") as handle:
            text = handle.read()
        self.assertTrue(text.startswith('{\n  "id": "gene_family",'))


class Bundle(unittest.TestCase):
    # Servers may only have Python 3.9: every program of the bundle parses as 3.9.
    def test_bundle_python_is_39(self):
        count = 0
        for folder, _, names in os.walk(BUNDLE):
            for name in names:
                if name.endswith(".py"):
                    count += 1
                    with open(os.path.join(folder, name), encoding="utf-8") as handle:
                        ast.parse(handle.read(), filename=name, feature_version=(3, 9))
        self.assertGreater(count, 15)

    # The family profile is a HMMER 3 model of the 78-residue SBP domain.
    def test_profile_asset(self):
        stats = subprocess.run(["hmmstat", os.path.join(BUNDLE, "assets", "hmm", "SBP.hmm")], capture_output=True,
                               text=True, check=True).stdout
        rows = [line.split() for line in stats.splitlines() if line.strip() and not line.startswith("#")]
        self.assertEqual([(row[1], row[5]) for row in rows], [("SBP", "78")])


if __name__ == "__main__":
    unittest.main()
