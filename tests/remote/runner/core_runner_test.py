# The runner's typed core and its dispatch table, read in this process: the
# runner's core offers exactly the methods of the interface its modules are
# typed against, with the same parameters, every row of the table, and every
# handler, is a function of the core and the request, and the table's rows
# and families are the actions' declaration's.
import inspect
import os
import shutil
import sys
import tempfile
import unittest

from runner_support import MODULES, RUNNER_TEXTS

_loaded = []


def runner():
    """The runner's modules, importable here from a folder of their own as the builder names them."""
    if not _loaded:
        folder = tempfile.mkdtemp(prefix="runner-modules-")
        for name in os.listdir(RUNNER_TEXTS):
            if name.endswith(".py"):
                shutil.copy(os.path.join(RUNNER_TEXTS, name), folder)
        for module, source in MODULES.items():
            shutil.copy(source, os.path.join(folder, module))
        sys.path.insert(0, folder)
        import action_handlers
        import compute_actions
        import dispatch_table
        import runner_core
        import task_controller
        _loaded.append((runner_core, task_controller, dispatch_table, action_handlers, compute_actions))
        sys.path.remove(folder)
        shutil.rmtree(folder)
    return _loaded[0]


def methods(cls):
    return {name: member for name, member in vars(cls).items()
            if inspect.isfunction(member) and not name.startswith("_")}


def parameters(function):
    return [(parameter.name, parameter.default) for parameter in inspect.signature(function).parameters.values()]


class Core(unittest.TestCase):
    # The runner's core has every method of the interface, with the same
    # parameters and defaults, and no public method the interface lacks.
    def test_the_core_is_the_interface(self):
        runner_core, task_controller, _, _, _ = runner()
        declared, given = methods(runner_core.Core), methods(task_controller.Runner)
        self.assertIn("database", declared)
        self.assertEqual(sorted(given), sorted(declared))
        for name, member in declared.items():
            with self.subTest(name):
                self.assertEqual(parameters(given[name]), parameters(member))
        self.assertIn("program", runner_core.Core.__annotations__)
        self.assertIsInstance(task_controller.R.program, str)

    # A request is a record of the action, the body and the actor, nothing more.
    def test_a_request_is_its_three_fields(self):
        runner_core, _, _, _, _ = runner()
        self.assertEqual(list(runner_core.Request._fields), ["action", "body", "actor"])
        with self.assertRaises(AttributeError):
            runner_core.Request("status", {}, "user").actor = "agent"


class Table(unittest.TestCase):
    # Every row and every family of the table is a handler of (core, request),
    # and every handler of the handlers' module is reached from the table.
    def test_every_handler_is_in_the_table_and_takes_the_core_and_the_request(self):
        _, _, dispatch_table, action_handlers, _ = runner()
        rows = list(dispatch_table.HANDLERS.values()) + [family for _, family in dispatch_table.FAMILIES]
        self.assertIn("workflow_confirm", dispatch_table.HANDLERS)
        for handler in rows:
            with self.subTest(handler.__name__):
                self.assertIs(inspect.getmodule(handler), action_handlers)
                self.assertEqual([name for name, _ in parameters(handler)], ["r", "request"])
        handlers = {member for name, member in vars(action_handlers).items()
                    if inspect.isfunction(member) and not name.startswith("_")
                    and inspect.getmodule(member) is action_handlers}
        self.assertEqual({handler.__name__ for handler in handlers - set(rows)}, set())

    # Every action the runner's declaration names has a row of the table, and
    # every row a declared action, answered by the handler declared for it;
    # the families are the declared ones, in the declared order, each with its
    # declared handler.
    def test_the_table_is_the_declaration(self):
        _, _, dispatch_table, _, compute_actions = runner()
        self.assertIn("workflow_confirm", compute_actions.ACTIONS)
        rows = {name: handler.__name__ for name, handler in dispatch_table.HANDLERS.items()}
        declared = {name: spec.handler for name, spec in compute_actions.ACTIONS.items()}
        self.assertEqual(sorted(set(rows) - set(declared)), [], "rows no action declares")
        self.assertEqual(sorted(set(declared) - set(rows)), [], "declared actions without a row")
        self.assertEqual(rows, declared)
        self.assertEqual([(prefix, handler.__name__) for prefix, handler in dispatch_table.FAMILIES],
                         [(family.prefix, family.handler) for family in compute_actions.FAMILIES])


class Identifiers(unittest.TestCase):
    # The runner makes its random ids, and reads a request's id, without the
    # uuid module: each id it makes is a version-4 UUID in its canonical
    # text, and an id is taken exactly when the uuid module would give it
    # back unchanged.
    def test_ids_are_canonical_uuids(self):
        import uuid
        runner()
        runner_base, workspace_fs = sys.modules["runner_base"], sys.modules["workspace_fs"]
        made = [runner_base.random_id() for _ in range(200)]
        self.assertEqual(len(set(made)), len(made))
        for one in made:
            self.assertEqual(str(uuid.UUID(one)), one)
            self.assertEqual(uuid.UUID(one).version, 4)
            self.assertEqual(uuid.UUID(one).variant, uuid.RFC_4122)
        canonical = str(uuid.uuid4())
        cases = [
            ("made by the runner", made[0], True),
            ("canonical", canonical, True),
            ("another version", str(uuid.uuid1()), True),
            ("upper case", canonical.upper(), False),
            ("in braces", "{%s}" % canonical, False),
            ("without hyphens", canonical.replace("-", ""), False),
            ("as a URN", "urn:uuid:" + canonical, False),
            ("with a line end", canonical + "\n", False),
            ("with wide digits", canonical[:-1] + "\uff11", False),
            ("not text", 7, False),
        ]
        for name, value, taken in cases:
            with self.subTest(name):
                if taken:
                    self.assertEqual(workspace_fs.request_id(value, "refused"), value)
                else:
                    with self.assertRaisesRegex(RuntimeError, "refused"):
                        workspace_fs.request_id(value, "refused")


if __name__ == "__main__":
    unittest.main()
