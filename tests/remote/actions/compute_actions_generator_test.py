# The generator of the personal-compute actions on small made-up trees: its
# check fails on every stale copy and names it, an action added only to the
# declaration reaches all three copies once they are regenerated, and a
# declaration with a fault is refused with the action and the fault named.
import contextlib
import copy
import importlib.util
import io
import json
import os
import shutil
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "..", "src", "remote", "actions", "generate_compute_actions.py")
_spec = importlib.util.spec_from_file_location("generate_compute_actions", GENERATOR)
generator = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(generator)

DEFAULTS = {"callers": "user and agent", "answered": "runner", "serverless": False, "lane": "work", "timeout": 120,
            "bundle": False, "needs_intent": False, "passes_intent": False, "sent_as": None, "user_only": False,
            "user_only_when": None, "refusal": None, "tool": None, "handler": None, "queue": "compute",
            "answer": "unknown"}
DECLARATION = {
    "about": ["a small made-up declaration"],
    "defaults": DEFAULTS,
    "actions": [
        {"name": "jobs", "lane": "control", "timeout": 30, "tool": "task_list", "handler": "jobs",
         "answer": "Job[]"},
        {"name": "decide", "callers": "user", "user_only": True, "refusal": "only the user", "handler": "decide"},
        {"name": "plan", "passes_intent": True, "sent_as": "deferred", "handler": "plan"},
        {"name": "deferred", "callers": "desktop", "user_only": True, "refusal": "desktop only",
         "handler": "deferred"},
        {"name": "transfers", "callers": "user", "answered": "command", "serverless": True},
    ],
    "families": [
        {"prefix": "decide_", "refusal": "only the user", "handler": "unsupported"},
        {"prefix": "plan_", "handler": "unknown_plan"},
    ],
    "types": {"Job": {"id": "string", "detail?": "string | null"}},
}


def run(mode, root):
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors):
        code = generator.main([mode, root])
    return code, errors.getvalue()


class Tree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="compute-actions-")
        self.addCleanup(shutil.rmtree, self.root, True)
        for relative in (generator.DECLARATION, generator.CPP, generator.PYTHON, generator.TYPESCRIPT):
            os.makedirs(os.path.dirname(self.path(relative)), exist_ok=True)
        self.declare(DECLARATION)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def declare(self, declaration):
        with open(self.path(generator.DECLARATION), "w", encoding="utf-8") as handle:
            json.dump(declaration, handle, ensure_ascii=False, indent=2)

    def read(self, relative):
        with open(self.path(relative), encoding="utf-8") as handle:
            return handle.read()

    # Written, the copies pass the check; any one edited by hand, or gone,
    # fails it, named with the line where it parts and how to regenerate.
    def test_check_fails_on_each_stale_copy(self):
        self.assertEqual(run("--write", self.root), (0, ""))
        self.assertEqual(run("--check", self.root), (0, ""))
        for relative in (generator.CPP, generator.PYTHON, generator.TYPESCRIPT):
            with self.subTest(relative):
                text = self.read(relative)
                lines = text.split("\n")
                lines[5] += " "
                with open(self.path(relative), "w", encoding="utf-8") as handle:
                    handle.write("\n".join(lines))
                code, errors = run("--check", self.root)
                self.assertEqual(code, 1)
                self.assertIn("%s differs from %s from line 6 on." % (relative, generator.DECLARATION), errors)
                self.assertIn(generator.REGENERATE, errors)
                os.unlink(self.path(relative))
                code, errors = run("--check", self.root)
                self.assertEqual(code, 1)
                self.assertIn("%s cannot be read." % relative, errors)
                self.assertEqual(run("--write", self.root), (0, ""))
                self.assertEqual(self.read(relative), text)

    # An action added to the declaration alone makes all three copies stale;
    # regenerated, it is a row of the desktop's table, an action of the
    # runner's module with its refusal, and a name and answer of the page's.
    def test_an_added_action_reaches_every_side(self):
        self.assertEqual(run("--write", self.root), (0, ""))
        declaration = copy.deepcopy(DECLARATION)
        declaration["actions"].append({"name": "forget", "callers": "user", "user_only": True,
                                       "refusal": "forgetting is the user's", "handler": "forget",
                                       "answer": "Job"})
        self.declare(declaration)
        code, errors = run("--check", self.root)
        self.assertEqual(code, 1)
        for relative in (generator.CPP, generator.PYTHON, generator.TYPESCRIPT):
            self.assertIn(relative + " differs", errors)
        self.assertEqual(run("--write", self.root), (0, ""))
        self.assertIn('{.name = "forget", .callers = ActionCallers::user_only, .user_only = true, '
                      '.refusal = "forgetting is the user\'s", .handler = "forget"},', self.read(generator.CPP))
        self.assertIn("std::array<ComputeAction, 6> declared_compute_actions()", self.read(generator.CPP))
        self.assertIn("ComputeActionTable<6, compute_action_text_bytes(declared_compute_actions())>",
                      self.read(generator.CPP))
        namespace = {}
        exec(compile(self.read(generator.PYTHON), generator.PYTHON, "exec"), namespace)
        spec = namespace["ACTIONS"]["forget"]
        self.assertEqual((spec.user_only, spec.refusal, spec.handler), (True, "forgetting is the user's", "forget"))
        self.assertNotIn("transfers", namespace["ACTIONS"])
        self.assertEqual([(family.prefix, family.refusal, family.handler) for family in namespace["FAMILIES"]],
                         [("decide_", "only the user", "unsupported"), ("plan_", None, "unknown_plan")])
        typescript = self.read(generator.TYPESCRIPT)
        self.assertIn("  | 'forget';\n", typescript)
        self.assertIn("  forget: Job;\n", typescript)
        self.assertIn("USER_ONLY_ACTIONS: ReadonlySet<string> = new Set<ComputeAction>(['decide', 'transfers', "
                      "'forget']);", typescript)
        self.assertNotIn("'deferred'", typescript)

    # A declaration with a fault writes nothing and names the fault.
    def test_faults_of_the_declaration(self):
        def changed(index, **fields):
            declaration = copy.deepcopy(DECLARATION)
            declaration["actions"][index].update(fields)
            return declaration

        def without(index, field):
            declaration = copy.deepcopy(DECLARATION)
            del declaration["actions"][index][field]
            return declaration

        def family(index, **fields):
            declaration = copy.deepcopy(DECLARATION)
            declaration["families"][index].update(fields)
            return declaration

        doubled = copy.deepcopy(DECLARATION)
        doubled["actions"].append({"name": "jobs", "handler": "jobs"})
        doubled_family = copy.deepcopy(DECLARATION)
        doubled_family["families"].append({"prefix": "plan_", "handler": "other"})
        no_families = copy.deepcopy(DECLARATION)
        del no_families["families"]
        cases = [
            ("unknown field", changed(0, lanes="control"), "jobs: unknown field 'lanes'"),
            ("wrong kind", changed(0, timeout="30"), "jobs: field 'timeout' has the wrong kind of value"),
            ("bad lane", changed(0, lane="fast"), "jobs: lane is one of control, work"),
            ("control character", changed(1, refusal="only\nthe user"),
             "decide: field 'refusal' has the wrong kind of value"),
            ("twice", doubled, "jobs: declared twice"),
            ("no handler", without(0, "handler"), "jobs: exactly the runner's actions name a handler"),
            ("refusal alone", without(1, "user_only"), "decide: a refusal goes with user_only or user_only_when"),
            ("no refusal", without(1, "refusal"), "decide: a refusal goes with user_only or user_only_when"),
            ("tool for the user's", changed(1, tool="decide"), "decide: a tool reaches only what the agent may call"),
            ("intent of the user's", changed(1, needs_intent=True),
             "decide: only an action the agent may call needs the user's instruction"),
            ("sent as a page action", changed(2, sent_as="jobs"), "plan: sent_as names one action"),
            ("sent by nobody", without(2, "sent_as"), "deferred: an action only the desktop sends is some action's"),
            ("command refuses", changed(4, user_only=True, refusal="x"), "transfers: only the runner refuses"),
            ("handler of a module", changed(0, handler="m.jobs"), "jobs: handler is a function of the runner's handlers"),
            ("no families", no_families, "declaration: needs exactly about, defaults, actions, families and types"),
            ("family twice", doubled_family, "family plan_: declared twice"),
            ("family without handler", family(1, handler=None),
             "family plan_: handler is a function of the runner's handlers"),
            ("family field", family(0, user_only=True), "family decide_: unknown field 'user_only'"),
            ("family refusal", family(0, refusal="only\tthe user"),
             "family decide_: field 'refusal' has the wrong kind of value"),
            ("family prefix", family(0, prefix="Decide"), "family Decide: a prefix is lower-case letters and '_'"),
        ]
        for what, declaration, fault in cases:
            with self.subTest(what):
                self.declare(declaration)
                code, errors = run("--write", self.root)
                self.assertEqual(code, 1)
                self.assertIn(fault, errors)
                self.assertFalse(os.path.exists(self.path(generator.CPP)))


if __name__ == "__main__":
    unittest.main()
