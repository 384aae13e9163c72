"""Running the gene-family workflow's step programs the way the runner
does: the managed arguments filled, the user's arguments from the
catalogue's defaults (a step's parameterDefaults first), and the test's own
values on top."""

import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "src", "remote", "workflows"))
BUNDLE = os.path.join(SOURCES, "bundle")
CATALOG = os.path.join(SOURCES, "catalog", "gene_family.json")
# Two processors, as CTest is told: tools running more threads than the
# machine gives them crawl on a busy machine.
CPU = "2"
# Only a hang reaches it; IQ-TREE with model selection takes well under a
# minute on an idle machine.
STEP_LIMIT_SECONDS = 1800
# IQ-TREE's and BLAST's OpenMP threads spin while they wait for each other;
# on a machine busy with other tests the thread they wait for is off its
# processor, so the spinning costs several times the tree's own work. The
# steps' tools wait asleep instead: the same results, a fraction of the
# processor time.
TOOL_ENVIRONMENT = {"OMP_WAIT_POLICY": "PASSIVE"}

sys.path.insert(0, HERE)


def workflow():
    with open(CATALOG, encoding="utf-8") as handle:
        return json.load(handle)


def steps_by_id():
    wf = workflow()
    return {s["id"]: s for s in wf["nodes"] + wf["extraNodes"]}


def command_line(step, input_dir, workspace, values):
    managed = {"input_dir": input_dir, "workspace": workspace, "prefix": "test", "job_id": "t1", "cpu": CPU}
    defaults = step.get("parameterDefaults", {})
    argv = [sys.executable, os.path.join(BUNDLE, step["entry"])]
    for argument in step["arguments"]:
        key = argument["key"]
        if argument["managed"]:
            value = managed.get(key, argument.get("default"))
        else:
            value = values.get(key, defaults.get(key, argument.get("default")))
        if value is None or value == "":
            continue
        flag = argument["flags"][0]
        if argument.get("action") == "boolean_optional":
            argv.append(flag if value else "--no-" + flag[2:])
        else:
            argv += [flag, str(value)]
    return argv


class Outcome:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stderr = completed.stderr.decode("utf-8", "replace")


def run_step(step_id, input_dir, workspace, **values):
    step = steps_by_id()[step_id]
    completed = subprocess.run(command_line(step, input_dir, workspace, values), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=STEP_LIMIT_SECONDS,
                               env=dict(os.environ, **TOOL_ENVIRONMENT))
    return Outcome(completed)


def read_tsv(path):
    with open(path, encoding="utf-8") as handle:
        lines = [line.rstrip("\n") for line in handle if line.strip()]
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def read_fasta(path):
    records, name = {}, None
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:].split()[0]
                records[name] = ""
            elif line:
                records[name] += line
    return records


def bipartitions(newick):
    """The leaf sets below each inner edge of an unrooted tree, each given by
    the side without the first leaf, so two trees compare as sets."""
    text = re.sub(r":[-0-9.eE]+", "", newick.strip().rstrip(";"))
    text = re.sub(r"\)[^(),;]+", ")", text)
    stack, clades, leaves = [[]], [], []
    for token in re.findall(r"\(|\)|,|[^(),]+", text):
        if token == "(":
            stack.append([])
        elif token == ")":
            clade = stack.pop()
            clades.append(frozenset(clade))
            stack[-1].extend(clade)
        elif token != ",":
            stack[-1].append(token.strip())
            leaves.append(token.strip())
    everything = frozenset(leaves)
    anchor = sorted(everything)[0]
    result = set()
    for clade in clades:
        side = clade if anchor not in clade else everything - clade
        if 1 < len(side) < len(everything) - 1:
            result.add(side)
    return result


def planted_data(prefix):
    """A fresh folder with "inputs" holding the planted data and an empty
    "workspace": (folder, inputs, workspace, what was planted)."""
    import make_test_data
    root = tempfile.mkdtemp(prefix=prefix)
    inputs, workspace = os.path.join(root, "inputs"), os.path.join(root, "workspace")
    os.makedirs(inputs)
    os.makedirs(workspace)
    return root, inputs, workspace, make_test_data.make(inputs)
