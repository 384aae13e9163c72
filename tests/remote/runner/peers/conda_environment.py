# Makes a prepared Conda environment in the runner root, as environment
# preparation leaves one: a prefix with its history and package records, the
# exact package list and "ready.json". Run in the account with the runner's
# folder as its argument and {tool name: shell text} on standard input; prints
# the environment's reference.
import hashlib
import json
import os
import sys

sys.path.insert(0, sys.argv[1])
import conda_runtime  # noqa: E402
import task_controller  # noqa: E402
import workflow_runner  # noqa: E402,F401  (sets the runner's own file)

tools = json.loads(sys.stdin.read())
digits = os.urandom(32).hex()
folder = os.path.join(task_controller.root(), "conda-environments", digits)
prefix = os.path.join(folder, "opt", "conda")
os.makedirs(os.path.join(prefix, "conda-meta"), 0o700)
os.makedirs(os.path.join(prefix, "bin"), 0o700)
with open(os.path.join(prefix, "conda-meta", "history"), "w") as handle:
    handle.write("==> create <==\n")
with open(os.path.join(prefix, "conda-meta", "tool-1.0-0.json"), "w") as handle:
    handle.write('{"name": "tool", "version": "1.0"}')
for name, text in tools.items():
    path = os.path.join(prefix, "bin", name)
    with open(path, "w") as handle:
        handle.write("#!/bin/sh\n" + text + "\n")
    os.chmod(path, 0o755)
explicit = b"@EXPLICIT\nhttps://conda.example/tool-1.0-0.conda\n"
with open(os.path.join(folder, "explicit.txt"), "wb") as handle:
    handle.write(explicit)
ready = {"id": "conda:" + digits, "execution": "direct-v1", "packages": ["tool"], "channels": ["conda-forge"],
         "lockSha256": hashlib.sha256(explicit).hexdigest(), "packageDigest": conda_runtime.package_digest(prefix),
         "generation": 1}
with open(os.path.join(folder, "ready.json"), "w") as handle:
    json.dump(ready, handle)
print("conda:" + digits)
