#!/usr/bin/env python3
"""Build the workflow catalogue and the workflow bundle from their sources.

Reads catalog/<workflow id>.json for the ten workflows and the bundle/ tree
of the folder it is given, and writes, into the output folder:
  workflow_catalog.json  the stored catalogue, two-space indentation;
  workflow_bundle.zip    the bundle: the tree plus zelqa/catalog.json (the
                         catalogue written compactly) and
                         zelqa/source-hashes.json (path -> SHA-256 of every
                         other entry);
and, with --embed-source, the C++ source that stores both in the program.

Two runs over the same sources give the same bytes: entries are sorted,
their times and permissions fixed, and every one deflated at one level.
A catalogue that breaks the rules other components rely on stops the build
with a message naming the workflow and the step.

A build tool: it is not part of the bundle.
"""

import argparse
import ast
import collections
import hashlib
import io
import json
import os
import sys
import zipfile

CATALOG_VERSION = "20261015.2"
SCHEMA_VERSION = 2
VALIDATION_MODE = "execution_only"
EXECUTION_MODE = "fixed-pipeline-v2"

# The ten workflows, in the catalogue's order.
WORKFLOW_IDS = [
    "gene_family",
    "rnaseq",
    "singlecell",
    "spatial",
    "metagenome",
    "atacseq",
    "chipseq",
    "cutandrun",
    "methylseq",
    "easygs_genomic_prediction",
]

# The one step declared without an entry point, and so left out of the order.
ENTRYLESS_STEP = "synteny_plot_revise"

WORKFLOW_MEMBERS = {
    "id", "name", "description", "status", "version", "executionMode", "category",
    "source", "sourceVersion", "nodes", "extraNodes", "defaultSteps", "order",
    "inputTemplates",
}
WORKFLOW_REQUIRED = [
    "id", "name", "description", "status", "version", "executionMode", "nodes",
    "extraNodes", "defaultSteps", "order",
]
# Members the build computes from the bundle tree; a declaration must not carry them.
COMPUTED_STEP_MEMBERS = ["entryPresent", "sourceSha256", "status"]
STEP_MEMBERS = {
    "id", "name", "description", "kind", "entry", "originalSourceSha256", "optional",
    "software", "parameters", "section", "arguments", "parameterDefaults",
    "configDefaults", "configSchema", "contract", "extensionStage", "autoInputs",
    "fixedNextflow", "nextflowSource", "substeps",
}
STEP_REQUIRED = ["id", "name", "kind", "entry", "optional", "software", "arguments", "configDefaults"]
SECTIONS = {"上游固定计算", "输入整理", "下游常用分析", "绘图与报告", "原有兼容入口", "基因组选择"}
ARGUMENT_MEMBERS = {"key", "label", "flags", "type", "format", "default", "help", "choices", "action", "required",
                    "managed", "minimum", "maximum"}
# An argument that names a file on the server says so as a configuration schema does, for the page to offer
# the server's files to choose from.
ARGUMENT_FORMATS = {"file-path"}
ARGUMENT_TYPES = {"string", "integer", "number", "boolean", "array"}
ARGUMENT_ACTIONS = {"store_true", "store_false", "append", "boolean_optional"}
CONTRACT_MEMBERS = {"workflow", "action", "title", "upstream", "required_config", "required_outputs"}
AUTO_INPUT_MEMBERS = {"steps", "artifact", "fallback", "fromConfig"}
INPUT_TEMPLATE_FORMATS = {"csv", "yaml"}

# Fixed attributes of every archive entry: the earliest time a zip can hold,
# a plain readable file made on a Unix system, deflate at the highest level.
ENTRY_TIME = (1980, 1, 1, 0, 0, 0)
ENTRY_MODE = 0o100644
ENTRY_SYSTEM = 3
DEFLATE_LEVEL = 9
# The entries the build adds; the bundle tree may not hold this folder.
ADDED_FOLDER = "zelqa/"
CATALOG_ENTRY = "zelqa/catalog.json"
HASHES_ENTRY = "zelqa/source-hashes.json"


class CatalogError(Exception):
    """A source breaks a rule; the text says where."""


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def load_json(path):
    def no_repeated_keys(pairs):
        seen = collections.OrderedDict()
        for key, value in pairs:
            if key in seen:
                raise CatalogError("%s: the key %r is given twice" % (path, key))
            seen[key] = value
        return seen

    try:
        with open(path, "rb") as handle:
            return json.loads(handle.read().decode("utf-8"), object_pairs_hook=no_repeated_keys)
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise CatalogError("%s: cannot be read as JSON: %s" % (path, error))


# ---------------------------------------------------------------- bundle tree

def bundle_files(bundle_dir):
    """Archive name -> bytes of every file of the bundle tree. Caches and
    hidden files (editors' swap files) are left out; links are refused, so
    the archive holds exactly what the tree shows."""
    files = {}
    for folder, subfolders, names in os.walk(bundle_dir):
        subfolders[:] = sorted(d for d in subfolders if d != "__pycache__" and not d.startswith("."))
        for name in sorted(names):
            if name.startswith(".") or name.endswith(".pyc"):
                continue
            path = os.path.join(folder, name)
            archive_name = os.path.relpath(path, bundle_dir).replace(os.sep, "/")
            if os.path.islink(path) or not os.path.isfile(path):
                raise CatalogError("bundle/%s: only plain files may be in the bundle" % archive_name)
            if archive_name.startswith(ADDED_FOLDER):
                raise CatalogError("bundle/%s: the folder %s is written by the build" % (archive_name, ADDED_FOLDER))
            with open(path, "rb") as handle:
                files[archive_name] = handle.read()
    for folder, subfolders, _ in os.walk(bundle_dir):
        for name in subfolders:
            if os.path.islink(os.path.join(folder, name)):
                raise CatalogError("bundle/%s: only plain files may be in the bundle"
                                   % os.path.relpath(os.path.join(folder, name), bundle_dir))
    return files


def zip_bytes(entries):
    """The archive of `entries` (name -> bytes), in name order, with fixed attributes."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, date_time=ENTRY_TIME)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = ENTRY_SYSTEM
            info.external_attr = ENTRY_MODE << 16
            archive.writestr(info, entries[name], compress_type=zipfile.ZIP_DEFLATED,
                             compresslevel=DEFLATE_LEVEL)
    return buffer.getvalue()


def compact_json(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def indented_json(value):
    return (json.dumps(value, ensure_ascii=False, indent=2) + "\n").encode("utf-8")


# ---------------------------------------------------------------- catalogue checks

def is_text(value):
    return isinstance(value, str)


def is_text_list(value):
    return isinstance(value, list) and all(is_text(item) for item in value)


def require(condition, where, message):
    if not condition:
        raise CatalogError("%s: %s" % (where, message))


def check_members(value, known, required, where):
    require(isinstance(value, dict), where, "must be an object")
    unknown = sorted(set(value) - known)
    require(not unknown, where, "unknown members: %s" % ", ".join(unknown))
    missing = [key for key in required if key not in value]
    require(not missing, where, "missing members: %s" % ", ".join(missing))


def check_entry_path(entry, where):
    require(entry != "" and not entry.startswith("/") and "\\" not in entry
            and all(part not in ("", ".", "..") for part in entry.split("/")),
            where, "entry %r must be a relative path inside the bundle" % entry)


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def check_argument(argument, step_where):
    where = "%s argument" % step_where
    check_members(argument, ARGUMENT_MEMBERS, ["key", "label", "flags", "type", "managed"], where)
    require(is_text(argument["key"]) and argument["key"], where, "key must be a non-empty text")
    where = "%s %s" % (where, argument["key"])
    require(is_text(argument["label"]), where, "label must be a text")
    flags = argument["flags"]
    require(is_text_list(flags) and flags and all(flag.startswith("-") for flag in flags),
            where, "flags must be a non-empty list of command-line flags")
    require(argument["type"] in ARGUMENT_TYPES, where, "type must be one of %s" % sorted(ARGUMENT_TYPES))
    require(isinstance(argument["managed"], bool), where, "managed must be true or false")
    if "action" in argument:
        require(argument["action"] in ARGUMENT_ACTIONS, where, "action must be one of %s" % sorted(ARGUMENT_ACTIONS))
    if "choices" in argument:
        require(is_text_list(argument["choices"]) and argument["choices"], where, "choices must be a list of texts")
        if is_text(argument.get("default")):
            require(argument["default"] in argument["choices"], where, "the default is not among the choices")
    if "format" in argument:
        require(argument["format"] in ARGUMENT_FORMATS and argument["type"] == "string", where,
                "format is given only as one of %s, for a text" % sorted(ARGUMENT_FORMATS))
    if "required" in argument:
        require(argument["required"] is True, where, "required is given only as true")
    # The values the step's program takes, for the page to refuse the others before a run does.
    for bound in ("minimum", "maximum"):
        if bound in argument:
            require(argument["type"] in ("integer", "number") and is_number(argument[bound]), where,
                    "%s is given only as a number, for a number" % bound)
            if is_number(argument.get("default")):
                below = argument["default"] < argument[bound] if bound == "minimum" else argument["default"] > argument[bound]
                require(not below, where, "the default is outside the %s" % bound)


def check_schema(schema, where):
    require(isinstance(schema, dict) and schema.get("type") == "object", where,
            "configSchema must be an object schema")
    require(isinstance(schema.get("properties"), dict), where, "configSchema has no properties")
    require(is_text_list(schema.get("required", [])), where, "configSchema required must be a list of keys")
    missing = [key for key in schema.get("required", []) if key not in schema["properties"]]
    require(not missing, where, "configSchema requires keys it does not describe: %s" % ", ".join(missing))
    require(isinstance(schema.get("additionalProperties"), bool), where,
            "configSchema additionalProperties must be true or false")
    for key, property_schema in schema["properties"].items():
        require(isinstance(property_schema, dict) and "type" in property_schema,
                where, "configuration property %s has no type" % key)


def check_step(step, workflow_id, step_ids, where):
    for key in COMPUTED_STEP_MEMBERS:
        require(key not in step, where, "%s is computed by the build; leave it out" % key)
    check_members(step, STEP_MEMBERS, STEP_REQUIRED, where)
    step_id = step["id"]
    require(is_text(step["name"]) and step["name"], where, "name must be a non-empty text")
    require(step["kind"] in ("cli", "omics"), where, "kind must be \"cli\" or \"omics\"")
    if step_id == ENTRYLESS_STEP:
        require(step["entry"] is None, where, "entry must be null")
    else:
        require(is_text(step["entry"]), where, "entry must be a text (only %s has none)" % ENTRYLESS_STEP)
        check_entry_path(step["entry"], where)
    require(isinstance(step["optional"], bool), where, "optional must be true or false")
    require(is_text(step["software"]), where, "software must be a text")
    if "section" in step:
        require(step["section"] in SECTIONS, where, "section must be one of %s" % sorted(SECTIONS))
    require(isinstance(step["arguments"], list), where, "arguments must be a list")
    keys = set()
    for argument in step["arguments"]:
        check_argument(argument, where)
        require(argument["key"] not in keys, where, "the argument %s is declared twice" % argument["key"])
        keys.add(argument["key"])
    if "parameterDefaults" in step:
        require(isinstance(step["parameterDefaults"], dict), where, "parameterDefaults must be an object")
        unknown = sorted(set(step["parameterDefaults"]) - keys)
        require(not unknown, where, "parameterDefaults names undeclared arguments: %s" % ", ".join(unknown))
    require(isinstance(step["configDefaults"], dict), where, "configDefaults must be an object")
    if step["kind"] == "omics":
        for key in ("configSchema", "contract"):
            require(key in step, where, "an omics step needs %s" % key)
    if "configSchema" in step:
        check_schema(step["configSchema"], where)
    properties = step.get("configSchema", {}).get("properties", {})
    if step.get("extensionStage") is True:
        unknown = sorted(set(step["configDefaults"]) - set(properties))
        require(not unknown, where, "configDefaults outside the schema of an extension stage: %s" % ", ".join(unknown))
    if "extensionStage" in step:
        require(isinstance(step["extensionStage"], bool), where, "extensionStage must be true or false")
    if "contract" in step:
        contract = step["contract"]
        check_members(contract, CONTRACT_MEMBERS, ["workflow", "action", "required_config", "required_outputs"],
                      "%s contract" % where)
        require(contract["workflow"] == workflow_id, where, "contract names the workflow %r" % contract["workflow"])
        require(is_text(contract["action"]) and contract["action"], where, "contract action must be a text")
        require(is_text_list(contract["required_config"]), where, "contract required_config must be a list of keys")
        require(is_text_list(contract["required_outputs"]), where, "contract required_outputs must be a list of files")
        if "upstream" in contract:
            require(isinstance(contract["upstream"], bool), where, "contract upstream must be true or false")
    if "autoInputs" in step:
        require(isinstance(step["autoInputs"], dict), where, "autoInputs must be an object")
        for key, source in step["autoInputs"].items():
            check_members(source, AUTO_INPUT_MEMBERS, ["steps", "artifact"], "%s autoInputs %s" % (where, key))
            require(key in properties, where, "autoInputs %s is no configuration property" % key)
            require(is_text_list(source["steps"]) and source["steps"], where, "autoInputs %s names no steps" % key)
            unknown = [s for s in source["steps"] if s not in step_ids]
            require(not unknown, where, "autoInputs %s names steps of no workflow step: %s" % (key, ", ".join(unknown)))
            require(is_text(source["artifact"]), where, "autoInputs %s artifact must be a text" % key)
    require(("fixedNextflow" in step) == ("nextflowSource" in step), where,
            "fixedNextflow and nextflowSource come together")
    if "nextflowSource" in step:
        check_entry_path(step["nextflowSource"], where)
    if "substeps" in step:
        require(is_text_list(step["substeps"]), where, "substeps must be a list of texts")


def check_workflow(workflow, expected_id, seen_step_ids, where):
    check_members(workflow, WORKFLOW_MEMBERS, WORKFLOW_REQUIRED, where)
    require(workflow["id"] == expected_id, where, "id is %r" % workflow["id"])
    require(workflow["status"] == "available", where, "status must be \"available\"")
    require(workflow["version"] == CATALOG_VERSION, where, "version must be %r" % CATALOG_VERSION)
    require(workflow["executionMode"] == EXECUTION_MODE, where, "executionMode must be %r" % EXECUTION_MODE)
    for key in ("name", "description"):
        require(is_text(workflow[key]) and workflow[key], where, "%s must be a non-empty text" % key)
    require(("source" in workflow) == ("sourceVersion" in workflow), where, "source and sourceVersion come together")
    for key in ("nodes", "extraNodes"):
        require(isinstance(workflow[key], list), where, "%s must be a list" % key)
    steps = workflow["nodes"] + workflow["extraNodes"]
    require(steps, where, "the workflow has no steps")
    step_ids = []
    for step in steps:
        require(isinstance(step, dict) and is_text(step.get("id")) and step["id"], where,
                "every step needs a text id")
        require(step["id"] not in seen_step_ids, where,
                "the step id %s is already used by %s" % (step["id"], seen_step_ids.get(step["id"])))
        seen_step_ids[step["id"]] = expected_id
        step_ids.append(step["id"])
    for step in steps:
        check_step(step, expected_id, step_ids, "%s step %s" % (where, step["id"]))

    defaults = workflow["defaultSteps"]
    require(is_text_list(defaults) and defaults, where, "defaultSteps must be a non-empty list of step ids")
    require(len(set(defaults)) == len(defaults), where, "defaultSteps names a step twice")
    unknown = [s for s in defaults if s not in step_ids]
    require(not unknown, where, "defaultSteps names steps of no workflow step: %s" % ", ".join(unknown))

    order = workflow["order"]
    require(is_text_list(order), where, "order must be a list of step ids")
    require(len(set(order)) == len(order), where, "order names a step twice")
    expected = set(step_ids) - {ENTRYLESS_STEP}
    missing = [s for s in step_ids if s in expected and s not in order]
    extra = [s for s in order if s not in expected]
    require(not missing, where, "order lacks the steps: %s" % ", ".join(missing))
    require(not extra, where, "order holds what is no runnable step: %s" % ", ".join(extra))

    if "inputTemplates" in workflow:
        templates = workflow["inputTemplates"]
        require(isinstance(templates, (dict, list)), where, "inputTemplates must be an object or a list")
        for name, template in (templates.items() if isinstance(templates, dict) else enumerate(templates)):
            require(isinstance(template, dict) and template.get("format") in INPUT_TEMPLATE_FORMATS
                    and is_text(template.get("description")), where,
                    "input template %s needs a format (csv or yaml) and a description" % name)


# ---------------------------------------------------------------- building

# Entries that run many steps, told which by --stage: a step is runnable only
# when the entry's own declaration names it, so that a step whose code is not
# written yet is not shown as available because its entry file exists.
STAGE_RUNNER = "zelqa_extensions/run_stage.py"
STAGE_REGISTRY = "zelqa_extensions/stages.json"
OMICS_ENTRY = "cli/run_omics.py"
OMICS_DECLARATIONS = ("COMPOSITES", "ENRICH", "DIRECT", "OWN")
# The genomic prediction entry: the keys of its STAGES table.
GENOMIC_ENTRY = "easygs/stage.py"


def dispatched_steps(files):
    """Shared entry -> the step ids it runs."""
    found = {}
    if STAGE_RUNNER in files:
        registry = json.loads(files.get(STAGE_REGISTRY, b"{}").decode("utf-8"))
        found[STAGE_RUNNER] = set(registry) if isinstance(registry, dict) else set()
    if OMICS_ENTRY in files:
        steps = set()
        for node in ast.parse(files[OMICS_ENTRY]).body:
            if isinstance(node, ast.Assign) and any(isinstance(target, ast.Name) and target.id in OMICS_DECLARATIONS
                                                    for target in node.targets):
                steps.update(ast.literal_eval(node.value))
        found[OMICS_ENTRY] = steps
    if GENOMIC_ENTRY in files:
        found[GENOMIC_ENTRY] = {key.value for node in ast.parse(files[GENOMIC_ENTRY]).body
                                if isinstance(node, ast.Assign) and isinstance(node.value, ast.Dict)
                                and any(isinstance(target, ast.Name) and target.id == "STAGES" for target in node.targets)
                                for key in node.value.keys if isinstance(key, ast.Constant)}
    return found


def with_computed_members(step, files, dispatched):
    """The step with entryPresent, sourceSha256 and status inserted after entry."""
    entry = step["entry"]
    exists = entry is not None and entry in files
    present = exists and (entry not in dispatched or step["id"] in dispatched[entry])
    result = collections.OrderedDict()
    for key, value in step.items():
        result[key] = value
        if key == "entry":
            result["entryPresent"] = present
            result["sourceSha256"] = sha256_hex(files[entry]) if exists else None
            result["status"] = "available" if present else "missing_source"
    return result


def build(source_dir):
    """(stored catalogue bytes, bundle bytes) from the sources in `source_dir`."""
    files = bundle_files(os.path.join(source_dir, "bundle"))
    hashes = collections.OrderedDict((name, sha256_hex(files[name])) for name in sorted(files))
    hashes_bytes = compact_json(hashes)

    catalog_dir = os.path.join(source_dir, "catalog")
    declared = sorted(name[:-5] for name in os.listdir(catalog_dir) if name.endswith(".json"))
    unknown = sorted(set(declared) - set(WORKFLOW_IDS))
    if unknown:
        raise CatalogError("catalog/: files of no workflow: %s" % ", ".join(name + ".json" for name in unknown))
    workflows = []
    seen_step_ids = {}
    dispatched = dispatched_steps(files)
    for workflow_id in WORKFLOW_IDS:
        path = os.path.join(catalog_dir, workflow_id + ".json")
        if not os.path.isfile(path):
            raise CatalogError("catalog/%s.json: missing" % workflow_id)
        workflow = load_json(path)
        check_workflow(workflow, workflow_id, seen_step_ids, "catalog/%s.json" % workflow_id)
        for key in ("nodes", "extraNodes"):
            workflow[key] = [with_computed_members(step, files, dispatched) for step in workflow[key]]
        workflows.append(workflow)

    catalog = collections.OrderedDict()
    catalog["schemaVersion"] = SCHEMA_VERSION
    # The provenance digest: the code's content, named path by path, as the
    # digest list inside the archive records it, independent of how the
    # archive is encoded.
    catalog["archiveSha256"] = sha256_hex(hashes_bytes)
    catalog["version"] = CATALOG_VERSION
    catalog["workflows"] = workflows
    catalog["validationMode"] = VALIDATION_MODE
    # The archive's own copy cannot name the archive it is in.
    catalog["bundleSha256"] = None

    entries = dict(files)
    entries[HASHES_ENTRY] = hashes_bytes
    entries[CATALOG_ENTRY] = compact_json(catalog)
    bundle = zip_bytes(entries)
    catalog["bundleSha256"] = sha256_hex(bundle)
    return indented_json(catalog), bundle


def embedded_source(catalog_path, catalog, bundle_path, bundle):
    """The C++ source that stores both files in the program. The assembler
    copies their bytes; the digests in the text make every change of content
    a change of this source, which the compiler cache sees."""
    def quoted(path):
        return json.dumps(os.path.abspath(path))

    return (
        "// Generated at build time by src/remote/workflows/make_bundle.py; do not edit.\n"
        "// catalogue: %(catalog_size)d bytes, SHA-256 %(catalog_sha)s\n"
        "// bundle: %(bundle_size)d bytes, SHA-256 %(bundle_sha)s\n"
        "#include \"remote/compute/detail/workflow_data.h\"\n"
        "\n"
        "asm(\".pushsection .rodata.zelqa_workflow_data,\\\"a\\\",@progbits\\n\"\n"
        "    \".balign 16\\n\"\n"
        "    \".globl zelqa_workflow_catalog_bytes\\n\"\n"
        "    \".hidden zelqa_workflow_catalog_bytes\\n\"\n"
        "    \"zelqa_workflow_catalog_bytes:\\n\"\n"
        "    \".incbin \" %(catalog_path)s \"\\n\"\n"
        "    \".balign 16\\n\"\n"
        "    \".globl zelqa_workflow_bundle_bytes\\n\"\n"
        "    \".hidden zelqa_workflow_bundle_bytes\\n\"\n"
        "    \"zelqa_workflow_bundle_bytes:\\n\"\n"
        "    \".incbin \" %(bundle_path)s \"\\n\"\n"
        "    \".popsection\\n\");\n"
        "\n"
        "extern \"C\" {\n"
        "__attribute__((visibility(\"hidden\"))) extern const char zelqa_workflow_catalog_bytes[];\n"
        "__attribute__((visibility(\"hidden\"))) extern const char zelqa_workflow_bundle_bytes[];\n"
        "}\n"
        "\n"
        "namespace zelqa::remote::compute::detail {\n"
        "\n"
        "std::string_view embedded_workflow_catalog() { return {zelqa_workflow_catalog_bytes, %(catalog_size)dU}; }\n"
        "\n"
        "std::string_view embedded_workflow_bundle() { return {zelqa_workflow_bundle_bytes, %(bundle_size)dU}; }\n"
        "\n"
        "}  // namespace zelqa::remote::compute::detail\n"
    ) % {
        "catalog_size": len(catalog),
        "catalog_sha": sha256_hex(catalog),
        "bundle_size": len(bundle),
        "bundle_sha": sha256_hex(bundle),
        # A C string literal holding the assembler's quoted path.
        "catalog_path": json.dumps(quoted(catalog_path)),
        "bundle_path": json.dumps(quoted(bundle_path)),
    }


def write_if_changed(path, data):
    """Replace the file only when its bytes change, so that the build does not
    redo what depends on it."""
    try:
        with open(path, "rb") as handle:
            if handle.read() == data:
                return
    except OSError:
        pass
    temporary = path + ".tmp-%d" % os.getpid()
    with open(temporary, "wb") as handle:
        handle.write(data)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description="Build the workflow catalogue and bundle.")
    parser.add_argument("--source", required=True, help="the folder holding catalog/ and bundle/")
    parser.add_argument("--out-dir", required=True, help="where the catalogue and the bundle are written")
    parser.add_argument("--embed-source", help="also write the C++ source that stores both")
    args = parser.parse_args(argv)
    try:
        catalog, bundle = build(args.source)
    except CatalogError as error:
        sys.stderr.write("make_bundle.py: %s\n" % error)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    catalog_path = os.path.join(args.out_dir, "workflow_catalog.json")
    bundle_path = os.path.join(args.out_dir, "workflow_bundle.zip")
    write_if_changed(catalog_path, catalog)
    write_if_changed(bundle_path, bundle)
    if args.embed_source:
        write_if_changed(args.embed_source,
                         embedded_source(catalog_path, catalog, bundle_path, bundle).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
