"""Read-only capability checks inside an environment."""
# A module of the workflow runner (Python 3.9, standard library only). The
# probe runs a small program inside the environment that only looks: Python
# modules it can import, tools in the environment's own "bin", R packages its
# R finds. Nothing is installed or repaired by a check.
import json
import os
import subprocess

PROBE_SECONDS = 120
# R's own look at its packages, inside the probe's budget: loading a large
# package on a busy server is slow, and the rest of the budget is the probe's.
R_SECONDS = 100
# A look that ran out of time says nothing about what is installed.
TIMED_OUT = "检查超时：环境检查 %d 秒内未完成，不代表缺少软件；请在服务器空闲时重新检查"
R_TIMED_OUT = "检查超时：R %d 秒内未答复这些 R 包是否可用，不代表缺少：%s；请在服务器空闲时重新检查"
PROBE = r"""
import importlib.util, json, os, subprocess, sys
need = json.loads(sys.stdin.read())
prefix = need["prefix"]
found = {"python": {}, "tools": {}, "r": {}, "upstream": {}}
for name in need.get("python", []):
    try:
        found["python"][name] = importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        found["python"][name] = False
for name in need.get("tools", []):
    path = os.path.join(prefix, "bin", name)
    found["tools"][name] = os.path.isfile(path) and os.access(path, os.X_OK)
if need.get("r"):
    rscript = os.path.join(prefix, "bin", "Rscript")
    answers = {}
    untold = False
    if os.access(rscript, os.X_OK):
        code = "for (p in commandArgs(TRUE)) cat(p, requireNamespace(p, quietly=TRUE), '\\n')"
        try:
            done = subprocess.run([rscript, "--vanilla", "-e", code, "--args"] + need["r"], capture_output=True,
                                  timeout=need["rSeconds"])
            for line in done.stdout.decode("utf-8", "replace").splitlines():
                parts = line.split()
                if len(parts) == 2:
                    answers[parts[0]] = parts[1] == "TRUE"
        except subprocess.TimeoutExpired:
            # R ran out of time: its packages are unknown (None), not missing.
            untold = None
        except (OSError, subprocess.SubprocessError):
            pass
    for name in need["r"]:
        found["r"][name] = answers.get(name, untold)
for name in need.get("upstream", []):
    found["upstream"][name] = os.path.isdir(os.path.join(prefix, "opt", "upstream", name))
sys.stdout.write(json.dumps(found))
"""


def probe(r, prefix, requirements):
    """What the environment at `prefix` offers of `requirements`; raises when the probe itself fails."""
    env = r.child_environment()
    env["PATH"] = os.path.join(prefix, "bin") + os.pathsep + env.get("PATH", "")
    env["CONDA_PREFIX"] = prefix
    need = {"prefix": prefix, "python": requirements.get("python", []), "tools": requirements.get("tools", []),
            "r": requirements.get("r", []), "upstream": requirements.get("upstreamEnvironments", []),
            "rSeconds": R_SECONDS}
    done = subprocess.run([os.path.join(prefix, "bin", "python3"), "-I", "-c", PROBE],
                          input=json.dumps(need).encode("utf-8"), capture_output=True, env=env,
                          timeout=PROBE_SECONDS, cwd=prefix)
    if done.returncode != 0:
        raise RuntimeError(done.stderr.decode("utf-8", "replace")[-2000:] or "probe failed")
    return json.loads(done.stdout.decode("utf-8"))


def missing(found):
    """The names the environment lacks, R packages marked as such; an unanswered one is not lacking."""
    names = []
    for kind in ("tools", "python", "upstream"):
        names.extend(name for name, present in sorted(found.get(kind, {}).items()) if present is False)
    names.extend("R 包 " + name for name, present in sorted(found.get("r", {}).items()) if present is False)
    return names


def unanswered(found):
    """The R packages R did not answer for within its time."""
    return [name for name, present in sorted(found.get("r", {}).items()) if present is None]


def readiness(r, prefix, requirements, source_present=True):
    """A step's readiness in an environment: {state, detail, probe}."""
    if not source_present:
        return {"state": "missing_source", "detail": "", "probe": None}
    if prefix is None:
        return {"state": "missing_environment", "detail": "", "probe": None}
    try:
        found = probe(r, prefix, requirements)
    except subprocess.TimeoutExpired:
        return {"state": "timed_out", "detail": TIMED_OUT % PROBE_SECONDS, "probe": None}
    except (OSError, ValueError, RuntimeError, subprocess.SubprocessError) as error:
        return {"state": "unchecked", "detail": str(error), "probe": None}
    lacking = missing(found)
    if lacking:
        return {"state": "missing_environment", "detail": "缺少：" + "、".join(lacking), "probe": found}
    waiting = unanswered(found)
    if waiting:
        return {"state": "timed_out", "detail": R_TIMED_OUT % (R_SECONDS, "、".join(waiting)), "probe": found}
    return {"state": "ready", "detail": "", "probe": found}
