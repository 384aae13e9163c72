# The runner's modules import one another only at their top and in one
# direction: each module read with `ast` as Python 3.9, the graph of their
# imports among themselves without a cycle, and no import of one of them held
# inside a function or class (nor a call of __import__ or import_module
# anywhere) to dodge one (a standard module may be imported where it is used,
# which spares a short request its cost); the builder's module list runs each module before those that
# import it. The checker is tried on small made-up modules first.
import ast
import os
import unittest

from runner_support import MODULES, RUNNER_TEXTS

# The texts the runner carries that are not modules of it: the adapter is
# attached to the engine as text for the steps.
NOT_MODULES = ("workflow_adapter.py", "user_runtime_module.py")


def runner_modules():
    """The runner's modules as the builder names them: name → source text."""
    paths = {name[:-3]: os.path.join(RUNNER_TEXTS, name) for name in os.listdir(RUNNER_TEXTS)
             if name.endswith(".py") and name not in NOT_MODULES}
    paths.update({module[:-3]: source for module, source in MODULES.items()})
    texts = {}
    for name, path in paths.items():
        with open(path, encoding="utf-8") as handle:
            texts[name] = handle.read()
    return texts


def _imported(node):
    if isinstance(node, ast.Import):
        return [alias.name.split(".")[0] for alias in node.names]
    if isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
        return [node.module.split(".")[0]]
    return []


def _nested_imports(tree, ours):
    """(line, what) of every import of a module of `ours` below a function or class, and of every dynamic
    import."""
    inside = {}
    scopes = (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef)
    # Outer scopes are walked first, so an import is named by its innermost scope.
    for scope in ast.walk(tree):
        if isinstance(scope, scopes):
            for node in ast.walk(scope):
                if isinstance(node, (ast.Import, ast.ImportFrom)) and any(
                        module in ours for module in _imported(node)):
                    inside[node] = "import inside %s" % getattr(scope, "name", "lambda")
    found = [(node.lineno, what) for node, what in inside.items()]
    for node in ast.walk(tree):
        if isinstance(node, ast.Call):
            called = node.func.id if isinstance(node.func, ast.Name) else \
                node.func.attr if isinstance(node.func, ast.Attribute) else None
            if called in ("__import__", "import_module"):
                found.append((node.lineno, "dynamic import"))
    return found


def import_problems(texts):
    """What breaks the rule in `texts` (module name → source): nested imports, then cycles, as lines of text;
    also the graph found (module → the modules it imports)."""
    problems, graph = [], {}
    for name, text in sorted(texts.items()):
        tree = ast.parse(text, filename=name, feature_version=(3, 9))
        for line, what in sorted(_nested_imports(tree, texts)):
            problems.append("%s:%d: %s" % (name, line, what))
        graph[name] = sorted({module for node in tree.body for module in _imported(node)
                              if module in texts and module != name})
    done, open_path = set(), []

    def visit(name):
        if name in open_path:
            problems.append("cycle: " + " -> ".join(open_path[open_path.index(name):] + [name]))
            return
        if name in done:
            return
        open_path.append(name)
        for imported in graph[name]:
            visit(imported)
        open_path.pop()
        done.add(name)

    for name in sorted(graph):
        visit(name)
    return problems, graph


class Checker(unittest.TestCase):
    # The checker on made-up modules: each fault is found and named, and a
    # one-way graph with imports only at the top passes.
    def test_made_up_modules(self):
        cases = [
            ("one way", {"a": "import b\nimport os\n", "b": "from c import x\n", "c": "x = 1\n"}, []),
            ("a standard module of the same name as none of ours", {"a": "import json\n"}, []),
            ("a standard module imported where it is used", {"a": "def f():\n    import json\n"}, []),
            ("an import guarded at the top", {"a": "try:\n    import b\nexcept ImportError:\n    b = None\n",
                                              "b": ""}, []),
            ("two modules in a cycle", {"a": "import b\n", "b": "import a\n"}, ["cycle: a -> b -> a"]),
            ("a longer cycle through a from-import", {"a": "import b\n", "b": "from c import f\n", "c": "import a\n"},
             ["cycle: a -> b -> c -> a"]),
            ("an import inside a function", {"a": "def f():\n    import b\n", "b": ""}, ["a:2: import inside f"]),
            ("an import inside a method", {"a": "class C:\n    def m(self):\n        from b import x\n", "b": ""},
             ["a:3: import inside m"]),
            ("a dynamic import", {"a": "def f():\n    return __import__('b')\n", "b": ""}, ["a:2: dynamic import"]),
            ("a dynamic import through importlib",
             {"a": "import importlib\nm = importlib.import_module('b')\n", "b": ""}, ["a:2: dynamic import"]),
        ]
        for name, texts, expected in cases:
            with self.subTest(name):
                self.assertEqual(import_problems(texts)[0], expected)

    # A module list that runs an importer before what it imports is caught.
    def test_made_up_load_orders(self):
        graph = {"a": ["b"], "b": [], "c": ["a", "b"]}
        self.assertEqual(unloaded_imports(["b", "a", "c"], graph), [])
        self.assertEqual(unloaded_imports(["a", "b", "c"], graph), ["a imports b before it is loaded"])
        self.assertEqual(unloaded_imports(["b", "c", "a"], graph), ["c imports a before it is loaded"])

    # Newer syntax is no Python 3.9 module.
    def test_newer_syntax_is_refused(self):
        with self.assertRaises(SyntaxError):
            import_problems({"a": "match x:\n    case 1:\n        pass\n"})


def load_order():
    """The module names of the builder's list (`_runner_texts` in src/remote/compute/CMakeLists.txt), in the order
    their blocks run on the server."""
    with open(os.path.join(RUNNER_TEXTS, "..", "..", "compute", "CMakeLists.txt"), encoding="utf-8") as handle:
        text = handle.read()
    listed = text[text.index("set(_runner_texts"):]
    listed = listed[:listed.index(")")].split()[1:]
    return [name for name in listed[0::2] if name.islower()]


def unloaded_imports(order, graph):
    """Each import of a module that the module list runs before the module it imports."""
    return ["%s imports %s before it is loaded" % (name, imported)
            for index, name in enumerate(order) for imported in graph.get(name, ())
            if imported not in order[:index]]


class RunnerImports(unittest.TestCase):
    # Every module of the runner imports at its top only, and the imports
    # among them form no cycle.
    def test_the_runner_modules_import_one_way_at_their_top(self):
        texts = runner_modules()
        self.assertIn("workflow_runner", texts)
        self.assertIn("analysis_archive", texts)
        problems, graph = import_problems(texts)
        self.assertEqual(problems, [])
        # The graph is the modules' own: the entry reaches the table, the table its handlers.
        self.assertIn("dispatch_table", graph["workflow_runner"])
        self.assertEqual(graph["dispatch_table"], ["action_handlers"])

    # The assembled runner registers each module before any module that
    # imports it runs: an import of one not yet registered would be looked
    # for on the server's path instead.
    def test_the_module_list_loads_each_module_before_its_importers(self):
        order = load_order()
        self.assertEqual(order[-1], "workflow_runner")
        self.assertEqual(sorted(order), sorted(runner_modules()))
        self.assertEqual(unloaded_imports(order, import_problems(runner_modules())[1]), [])


if __name__ == "__main__":
    unittest.main()
