"""The rnaseq workflow's declaration: its steps, run order, defaults and
nodes as the catalogue gives them, and every step's declared arguments are
exactly what its entry program accepts (flags, types, defaults, choices,
required and managed), so the runner's command lines reach the program; the
limits declared for a number are those the program keeps."""

import argparse
import importlib.util
import json
import os
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows")
BUNDLE = os.environ.get("ZELQA_WORKFLOW_BUNDLE") or os.path.join(SOURCES, "bundle")
CATALOG = os.path.join(SOURCES, "catalog", "rnaseq.json")

ORDER = ["rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_sample_qc", "rnaseq_de",
         "rnaseq_go_enrich", "rnaseq_kegg_enrich", "rnaseq_wgcna", "expression", "rnaseq_fgsea",
         "rnaseq_candidate_family", "rnaseq_enrich", "enrichment", "rnaseq_report"]
EXTRA = ["expression", "rnaseq_kegg_enrich", "rnaseq_fgsea", "rnaseq_candidate_family",
         "rnaseq_report", "rnaseq_enrich", "enrichment"]
MANAGED = {"input_dir": "--input-dir", "workspace": "--workspace", "prefix": "--prefix",
           "job_id": "--job-id", "cpu": "--cpu"}
WORKFLOW_MEMBERS = ["id", "name", "description", "status", "version", "executionMode", "nodes",
                    "extraNodes", "defaultSteps", "order", "inputTemplates"]
STEP_MEMBERS = ["id", "name", "description", "kind", "entry", "optional", "software", "parameters",
                "arguments", "parameterDefaults", "configDefaults"]
ARGUMENT_MEMBERS = ["key", "label", "flags", "type", "format", "default", "minimum", "maximum", "help", "choices",
                    "action", "required", "managed"]


def in_order(members, order):
    return [member for member in order if member in members] == list(members)


def entry_module(entry):
    spec = importlib.util.spec_from_file_location("entry_" + os.path.basename(entry)[:-3],
                                                  os.path.join(BUNDLE, entry))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def entry_parser(entry):
    return entry_module(entry).parser()


def refusal(module, argv):
    """The text of the program's refusal of these arguments, or None when it goes past its checks of them."""
    try:
        module.run(argv)
    except module.StepFailure as failure:
        return str(failure)
    except (OSError, ValueError):
        return None
    return None


def declared_form(action):
    """The argument object that an argparse action calls for."""
    if isinstance(action, argparse.BooleanOptionalAction):
        kind = "boolean"
    elif action.type is float:
        kind = "number"
    elif action.type is int or getattr(action.type, "__name__", "") == "positive_int":
        kind = "integer"
    else:
        kind = "string"
    form = {"flags": [flag for flag in action.option_strings if not flag.startswith("--no-")],
            "type": kind, "managed": action.dest in MANAGED}
    if not action.required:
        form["default"] = action.default
    if action.choices:
        form["choices"] = list(action.choices)
    if isinstance(action, argparse.BooleanOptionalAction):
        form["action"] = "boolean_optional"
    if action.required:
        form["required"] = True
    return form


class RnaseqCatalogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(CATALOG, encoding="utf-8") as handle:
            cls.workflow = json.load(handle)
        cls.steps = cls.workflow["nodes"] + cls.workflow["extraNodes"]

    def test_steps_order_defaults_and_nodes(self):
        workflow = self.workflow
        self.assertEqual(list(workflow), WORKFLOW_MEMBERS)
        self.assertEqual((workflow["id"], workflow["name"], workflow["status"], workflow["version"],
                          workflow["executionMode"]),
                         ("rnaseq", "RNA-seq 分析", "available", "20261015.2", "fixed-pipeline-v2"))
        self.assertEqual(workflow["description"], "比较实验条件下的基因表达，生成差异结果。")
        self.assertEqual(workflow["order"], ORDER)
        self.assertEqual(workflow["defaultSteps"], ORDER[:7])
        self.assertEqual([step["id"] for step in workflow["extraNodes"]], EXTRA)
        self.assertEqual([step["id"] for step in workflow["nodes"]],
                         [step for step in ORDER if step not in EXTRA])

    def test_every_step_is_a_present_command_line_program(self):
        for step in self.steps:
            with self.subTest(step=step["id"]):
                self.assertTrue(in_order(step, STEP_MEMBERS), list(step))
                self.assertEqual(step["kind"], "cli")
                self.assertEqual(step["entry"], "cli/run_%s.py" % step["id"])
                self.assertTrue(os.path.isfile(os.path.join(BUNDLE, step["entry"])))
                self.assertEqual(step["configDefaults"], {})
                for member in ("name", "description", "software"):
                    self.assertTrue(step[member].strip(), member)

    def test_declared_arguments_are_what_each_program_accepts(self):
        for step in self.steps:
            with self.subTest(step=step["id"]):
                declared = {argument["key"]: argument for argument in step["arguments"]}
                self.assertEqual(len(declared), len(step["arguments"]))
                actions = {action.dest: action for action in entry_parser(step["entry"])._actions
                           if action.dest != "help"}
                self.assertEqual(sorted(declared), sorted(actions))
                for key, action in actions.items():
                    argument = declared[key]
                    self.assertTrue(in_order(argument, ARGUMENT_MEMBERS), key)
                    self.assertTrue(argument["label"].strip() and argument["help"].strip(), key)
                    form = {member: argument[member] for member in argument
                            if member not in ("key", "label", "help", "format", "minimum", "maximum")}
                    self.assertEqual(form, declared_form(action), key)
                    if key in MANAGED:
                        self.assertEqual(argument["flags"], [MANAGED[key]])
                self.assertTrue(set(MANAGED) <= set(declared))

    def test_declared_limits_are_what_each_program_refuses(self):
        """Just past a declared limit the program refuses the value by its key; at the limit it goes on."""
        for step in self.steps:
            module = None
            for argument in step["arguments"]:
                for bound, past in (("minimum", -1), ("maximum", 1)):
                    if bound not in argument:
                        continue
                    module = module or entry_module(step["entry"])
                    # Every required value given, pointing nowhere: the checks of numbers come first.
                    base = ["--input-dir", "/nonexistent-input", "--workspace", "/nonexistent-workspace",
                            "--prefix", "zelqa", "--job-id", "job", "--cpu", "1"]
                    for other in step["arguments"]:
                        if other.get("required") and not other["managed"]:
                            base += [other["flags"][0], "x"]
                    flag = argument["flags"][0]
                    with self.subTest(step=step["id"], key=argument["key"], bound=bound):
                        outside = refusal(module, base + [flag, str(argument[bound] + past)])
                        self.assertIsNotNone(outside)
                        self.assertIn(argument["key"], outside)
                        inside = refusal(module, base + [flag, str(argument[bound])])
                        self.assertFalse(inside and argument["key"] + " " in inside, inside)

    def test_the_sample_configuration_template(self):
        template = self.workflow["inputTemplates"]["sample_configuration"]
        self.assertEqual(template["format"], "yaml")
        for word in ("samples", "r1", "r2", "group", "condition", "group_role", "replicate", "groups",
                     "compare"):
            self.assertIn(word, template["content"])
            self.assertIn(word, template["description"])


if __name__ == "__main__":
    unittest.main()
