"""generate_compute_actions.py --write ROOT | --check ROOT

Writes, from ROOT/src/remote/actions/compute_actions.json, the desktop's operation table, the runner's module of
action properties and the front end's action names and answer types; or checks that the committed files are
exactly what the declaration gives (exit 1, naming each stale file and how to regenerate it).
"""
import ast
import json
import os
import re
import sys
import tempfile

DECLARATION = "src/remote/actions/compute_actions.json"
CPP = "src/remote/actions/compute_actions.h"
PYTHON = "src/remote/server/runner/compute_actions.py"
TYPESCRIPT = "frontend/src/bridge/generated/compute_actions.ts"
REGENERATE = "cmake --build build --target update_compute_actions"

CALLERS = {"user and agent": "user_and_agent", "user": "user_only", "desktop": "desktop_only"}
ANSWERED = ("runner", "desktop", "command")
LANES = ("control", "work")
QUEUES = ("compute", "transfers")
NAME = re.compile(r"^[a-z][a-z_]*\Z")
HANDLER = re.compile(r"^[a-z][a-z_0-9]*\Z")
MEMBER = re.compile(r"^[A-Za-z][A-Za-z0-9]*\??\Z")


class DeclarationError(Exception):
    pass


def _expect(condition, where, text):
    if not condition:
        raise DeclarationError("%s: %s" % (where, text))


def _text(value):
    # Written into C++, Python and TypeScript literals as JSON escapes them: no control characters.
    return isinstance(value, str) and value != "" and all(ord(c) >= 0x20 and c != "\x7f" for c in value)


def _same_kind(value, default):
    if default is None:
        return value is None or _text(value)
    if isinstance(default, bool):
        return isinstance(value, bool)
    if isinstance(default, int):
        return isinstance(value, int) and not isinstance(value, bool) and value > 0
    return _text(value)


def read_declaration(text):
    """The actions with every field filled in, in declaration order, the families and the answer types; or
    DeclarationError naming the first fault."""
    try:
        document = json.loads(text)
    except ValueError as error:
        raise DeclarationError("not JSON: %s" % error) from None
    _expect(isinstance(document, dict) and set(document) == {"about", "defaults", "actions", "families", "types"},
            "declaration", "needs exactly about, defaults, actions, families and types")
    defaults = document["defaults"]
    _expect(isinstance(defaults, dict), "defaults", "not an object")
    actions = []
    names = set()
    tools = set()
    for index, declared in enumerate(document["actions"]):
        where = "action %d" % index
        _expect(isinstance(declared, dict) and isinstance(declared.get("name"), str), where, "needs a name")
        where = declared["name"]
        _expect(NAME.match(where) is not None, where, "a name is lower-case letters and '_'")
        _expect(where not in names, where, "declared twice")
        names.add(where)
        for key, value in declared.items():
            _expect(key == "name" or key in defaults, where, "unknown field %r" % key)
            if key != "name":
                _expect(_same_kind(value, defaults[key]), where, "field %r has the wrong kind of value" % key)
        action = dict(defaults, **declared)
        _expect(action["callers"] in CALLERS, where, "callers is one of %s" % ", ".join(CALLERS))
        _expect(action["answered"] in ANSWERED, where, "answered is one of %s" % ", ".join(ANSWERED))
        _expect(action["lane"] in LANES, where, "lane is one of %s" % ", ".join(LANES))
        _expect(action["queue"] in QUEUES, where, "queue is one of %s" % ", ".join(QUEUES))
        runner = action["answered"] == "runner"
        _expect(runner == (action["handler"] is not None), where, "exactly the runner's actions name a handler")
        _expect(action["handler"] is None or HANDLER.match(action["handler"]), where,
                "handler is a function of the runner's handlers")
        refused = action["user_only"] or action["user_only_when"] is not None
        _expect(not (action["user_only"] and action["user_only_when"]), where, "user_only or user_only_when, not both")
        _expect(refused == (action["refusal"] is not None), where, "a refusal goes with user_only or user_only_when")
        _expect(runner or not refused, where, "only the runner refuses")
        _expect(not action["needs_intent"] or action["callers"] == "user and agent", where,
                "only an action the agent may call needs the user's instruction")
        _expect(action["tool"] is None or action["callers"] == "user and agent", where,
                "a tool reaches only what the agent may call")
        if action["tool"] is not None:
            _expect(NAME.match(action["tool"]) is not None and action["tool"] not in tools, where,
                    "a tool reaches one action")
            tools.add(action["tool"])
        actions.append(action)
    sent = {}
    for action in actions:
        if action["sent_as"] is not None:
            target = [other for other in actions if other["name"] == action["sent_as"]]
            _expect(target and target[0]["callers"] == "desktop" and target[0]["name"] not in sent, action["name"],
                    "sent_as names one action that only the desktop sends, in place of this one alone")
            sent[action["sent_as"]] = action["name"]
    for action in actions:
        _expect(action["callers"] != "desktop" or action["name"] in sent, action["name"],
                "an action only the desktop sends is some action's sent_as")
    families = read_families(document["families"])
    types = document["types"]
    _expect(isinstance(types, dict), "types", "not an object")
    for name, shape in types.items():
        _expect(re.match(r"^[A-Z][A-Za-z]*\Z", name) is not None, name, "a type name is PascalCase")
        if isinstance(shape, dict):
            for member, member_type in shape.items():
                _expect(MEMBER.match(member) and isinstance(member_type, str) and member_type, name,
                        "member %r needs a name and a type text" % member)
        else:
            _expect(isinstance(shape, str) and shape, name, "a type is a text or an object of members")
    return actions, families, types


def read_families(declared):
    """The families with their refusal filled in (None: none), in declaration order."""
    _expect(isinstance(declared, list), "families", "not a list")
    families = []
    for index, family in enumerate(declared):
        where = "family %d" % index
        _expect(isinstance(family, dict) and isinstance(family.get("prefix"), str), where, "needs a prefix")
        where = "family " + family["prefix"]
        _expect(NAME.match(family["prefix"]) is not None, where, "a prefix is lower-case letters and '_'")
        _expect(family["prefix"] not in [other["prefix"] for other in families], where, "declared twice")
        for key in family:
            _expect(key in ("prefix", "refusal", "handler"), where, "unknown field %r" % key)
        _expect(isinstance(family.get("handler"), str) and HANDLER.match(family["handler"]) is not None, where,
                "handler is a function of the runner's handlers")
        _expect(family.get("refusal") is None or _text(family["refusal"]), where,
                "field 'refusal' has the wrong kind of value")
        families.append({"prefix": family["prefix"], "refusal": family.get("refusal"), "handler": family["handler"]})
    return families


HEADER_LINES = ("Generated by src/remote/actions/generate_compute_actions.py from",
                "src/remote/actions/compute_actions.json. Do not edit: change the declaration, then run",
                "  " + REGENERATE)


def _comment(prefix):
    return "".join(prefix + line + "\n" for line in HEADER_LINES)


def _cpp_text(value):
    return json.dumps(value, ensure_ascii=False)


def cpp_table(actions):
    fields = [
        ("callers", lambda a: ".callers = ActionCallers::" + CALLERS[a["callers"]], "user and agent"),
        ("answered", lambda a: ".answered = ActionAnswered::" + a["answered"], "runner"),
        ("serverless", lambda a: ".serverless = true", False),
        ("lane", lambda a: ".lane = ActionLane::" + a["lane"], "work"),
        ("timeout", lambda a: ".timeout_seconds = %d" % a["timeout"], 120),
        ("bundle", lambda a: ".needs_bundle = true", False),
        ("needs_intent", lambda a: ".needs_intent = true", False),
        ("passes_intent", lambda a: ".passes_intent = true", False),
        ("sent_as", lambda a: ".sent_as = " + _cpp_text(a["sent_as"]), None),
        ("user_only", lambda a: ".user_only = true", False),
        ("user_only_when", lambda a: ".user_only_when = " + _cpp_text(a["user_only_when"]), None),
        ("refusal", lambda a: ".refusal = " + _cpp_text(a["refusal"]), None),
        ("tool", lambda a: ".tool = " + _cpp_text(a["tool"]), None),
        ("handler", lambda a: ".handler = " + _cpp_text(a["handler"]), None),
    ]
    rows = []
    for action in actions:
        parts = [".name = " + _cpp_text(action["name"])]
        parts += [write(action) for key, write, default in fields if action[key] != default]
        rows.append("    {" + ", ".join(parts) + "},\n")
    return (_comment("// ") + "#pragma once\n\n#include <array>\n#include <optional>\n#include <string_view>\n\n"
            "#include \"remote/actions/compute_action.h\"\n\nnamespace zelqa::remote::actions {\n\n"
            "// The declared rows, read only while compiling: the program holds them packed.\n"
            "consteval std::array<ComputeAction, %d> declared_compute_actions() {\n" % len(actions) +
            "  return {{\n" + "".join("  " + row for row in rows) + "  }};\n}\n\n"
            "inline constexpr ComputeActionTable<%d, compute_action_text_bytes(declared_compute_actions())>\n"
            "    kComputeActions(declared_compute_actions());\n\n" % len(actions) +
            "// The action named exactly `name`, or nothing.\n"
            "constexpr std::optional<ComputeAction> find_compute_action(std::string_view name) {\n"
            "  return kComputeActions.find(name);\n"
            "}\n\n}  // namespace zelqa::remote::actions\n")


def _py_text(value):
    return "None" if value is None else json.dumps(value, ensure_ascii=False)


def python_module(actions, families):
    rows = []
    for action in actions:
        if action["answered"] != "runner":
            continue
        rows.append("    %s: ActionSpec(name=%s, user_only=%s, user_only_when=%s, refusal=%s, needs_intent=%s, "
                    "lane=%s, timeout=%d, handler=%s),\n"
                    % (_py_text(action["name"]), _py_text(action["name"]), action["user_only"],
                       _py_text(action["user_only_when"]), _py_text(action["refusal"]), action["needs_intent"],
                       _py_text(action["lane"]), action["timeout"], _py_text(action["handler"])))
    family_rows = ["    FamilySpec(prefix=%s, refusal=%s, handler=%s),\n"
                   % (_py_text(family["prefix"]), _py_text(family["refusal"]), _py_text(family["handler"]))
                   for family in families]
    text = (_comment("# ") + '"""What the desktop declared of each action the runner answers."""\n'
            "# A module of the workflow runner (Python 3.9, standard library only); it\n"
            "# imports none of the runner's modules.\n"
            "from dataclasses import dataclass\nfrom typing import Optional\n\n\n"
            "@dataclass(frozen=True)\nclass ActionSpec:\n"
            '    """One action. The runner refuses it with `refusal` to every actor but the user when `user_only`,\n'
            '    or when the body\'s member `user_only_when` is set; the agent\'s call needs the user\'s recorded\n'
            '    instruction when `needs_intent`; the desktop sends it on `lane` within `timeout` seconds;\n'
            '    `handler` names the function of the runner\'s handlers answering it."""\n'
            "    name: str\n    user_only: bool\n    user_only_when: Optional[str]\n    refusal: Optional[str]\n"
            "    needs_intent: bool\n    lane: str\n    timeout: int\n    handler: str\n\n\n"
            "@dataclass(frozen=True)\nclass FamilySpec:\n"
            '    """The actions no row declares whose name begins with `prefix`: answered by the handler `handler`,\n'
            '    and refused with `refusal`, when it is set, to every actor but the user."""\n'
            "    prefix: str\n    refusal: Optional[str]\n    handler: str\n\n\n"
            "ACTIONS = {\n" + "".join(rows) + "}\n\n"
            "# Looked at in this order; the first whose prefix begins the name answers.\n"
            "FAMILIES = (\n" + "".join(family_rows) + ")\n")
    # The runner's texts keep to what the servers' oldest Python reads.
    ast.parse(text, filename=PYTHON, feature_version=(3, 9))
    return text


def _ts_list(names):
    return "[" + ", ".join("'%s'" % name for name in names) + "]"


def typescript(actions, types):
    out = [_comment("// ")]
    for name, shape in types.items():
        if isinstance(shape, str):
            out.append("\nexport type %s = %s;\n" % (name, shape))
        else:
            out.append("\nexport interface %s {\n%s}\n"
                       % (name, "".join("  %s: %s;\n" % (member, kind) for member, kind in shape.items())))
    page = [action for action in actions if action["callers"] != "desktop"]
    out.append("\n// Every action the page may send through personal_compute.\nexport type ComputeAction =\n"
               + "".join("  | '%s'\n" % action["name"] for action in page)[:-1] + ";\n")
    out.append("\n// Sent with an empty server id: no server answers them.\n"
               "export const SERVERLESS_ACTIONS: ReadonlySet<string> = new Set<ComputeAction>(%s);\n"
               % _ts_list(action["name"] for action in page if action["serverless"]))
    out.append("\n// Transfers can run for hours: they wait in a queue of their own.\n"
               "export const TRANSFER_ACTIONS: ReadonlySet<string> = new Set<ComputeAction>(%s);\n"
               % _ts_list(action["name"] for action in page if action["queue"] == "transfers"))
    out.append("\n// The user's own decisions: the desktop refuses them to the agent.\n"
               "export const USER_ONLY_ACTIONS: ReadonlySet<string> = new Set<ComputeAction>(%s);\n"
               % _ts_list(action["name"] for action in page if action["callers"] == "user"))
    out.append("\n// What each action answers.\nexport interface ComputeAnswers {\n"
               + "".join("  %s: %s;\n" % (action["name"], action["answer"]) for action in page) + "}\n")
    out.append("\nexport type ComputeAnswer<A extends ComputeAction> = ComputeAnswers[A];\n")
    return "".join(out)


def outputs(declaration_text):
    actions, families, types = read_declaration(declaration_text)
    return {CPP: cpp_table(actions), PYTHON: python_module(actions, families), TYPESCRIPT: typescript(actions, types)}


def _read(path):
    try:
        with open(path, encoding="utf-8", newline="") as handle:
            return handle.read()
    except OSError:
        return None


def _first_differing_line(a, b):
    line = 1
    for x, y in zip(a, b):
        if x != y:
            break
        if x == "\n":
            line += 1
    return line


def _write(path, text):
    folder = os.path.dirname(path)
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix=".compute_actions.")
    try:
        with os.fdopen(descriptor, "w", encoding="utf-8", newline="") as handle:
            handle.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv):
    if len(argv) != 2 or argv[0] not in ("--write", "--check"):
        sys.stderr.write("usage: generate_compute_actions.py --write ROOT | --check ROOT\n")
        return 2
    mode, root = argv
    declaration = _read(os.path.join(root, DECLARATION))
    if declaration is None:
        sys.stderr.write("%s cannot be read.\n" % DECLARATION)
        return 1
    try:
        generated = outputs(declaration)
    except DeclarationError as error:
        sys.stderr.write("%s: %s\n" % (DECLARATION, error))
        return 1
    stale = 0
    for relative, text in generated.items():
        path = os.path.join(root, relative)
        current = _read(path)
        if current == text:
            continue
        if mode == "--write":
            _write(path, text)
            continue
        stale += 1
        if current is None:
            sys.stderr.write("%s cannot be read.\n" % relative)
        else:
            sys.stderr.write("%s differs from %s from line %d on.\n"
                             % (relative, DECLARATION, _first_differing_line(current, text)))
    if stale:
        sys.stderr.write("Regenerate with `%s` and commit the files.\n" % REGENERATE)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
