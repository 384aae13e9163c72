"""Real runner state in a fixture account's real home, for the task lookup's tests through sshd."""
# python3 runner_state.py USER HOME, as root, with a JSON object on standard
# input: "tasks" (task specs, submitted with their "account" scope by the
# runner itself on a server that the user confirmed computes directly, then
# waited for until they settle), "sql" ([statement, parameters] pairs run
# afterwards on the runner's store, in the account) and "olderRoot" (true:
# the runner first finds the store of an older version in
# ~/.local/share/kavrel-personal and keeps using it). Prints {"root", "scope"
# (of each account asked for in "scopes"), "updated" (each task's stored
# time)}. The runner's modules run from a temporary folder; Slurm's programs
# stay hidden from them as in the runner's own tests.
import json
import os
import pwd
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "runner"))
from lookup_support import scope_of  # noqa: E402
from runner_support import HANG_SECONDS, SETTLED, RunnerServer, server_key  # noqa: E402


class RealHome(RunnerServer):
    """The runner's server with the account's real home in place of a temporary one."""

    def __init__(self, account, home):
        super().__init__(account)
        self.home = home


def main():
    user, home = sys.argv[1], sys.argv[2]
    wanted = json.loads(sys.stdin.read())
    server = RealHome(pwd.getpwnam(user), home)
    try:
        server.standalone()
        server.give(os.path.join(home, "zelqa"))
        if wanted.get("olderRoot"):
            older = os.path.join(home, ".local", "share", "kavrel-personal", server_key())
            os.makedirs(older, 0o700)
            server.write(os.path.join(older, "state.sqlite"), b"")
        for spec in wanted.get("tasks", []):
            account = spec.pop("account")
            answer = server.ask("submit", spec, account=account)
            if "error" in answer:
                raise SystemExit("submit %s: %s" % (spec["id"], answer["error"]))
            deadline = time.monotonic() + HANG_SECONDS
            while not any(row["id"] == spec["id"] and row["state"] in SETTLED
                          for row in server.result("jobs", {}, account=account)):
                if time.monotonic() > deadline:
                    raise SystemExit("task %s never settled" % spec["id"])
                time.sleep(0.1)
        if wanted.get("sql"):
            server.script("import json, task_controller, workflow_runner\n"
                          "db = task_controller.database()\n"
                          "with db:\n"
                          "    for sql, parameters in json.loads(sys.stdin.read()):\n"
                          "        db.execute(sql, parameters)\n", json.dumps(wanted["sql"]).encode("utf-8"))
        root = server.script("import task_controller, workflow_runner\nsys.stdout.write(task_controller.root())\n")
        root = root.decode("utf-8")
        updated = {row[0]: row[1] for row in server.query("SELECT id, updated FROM jobs")}
        scopes = {account: scope_of(root, server.account.pw_uid, server_key(), account)
                  for account in wanted.get("scopes", [])}
        print(json.dumps({"root": root, "scope": scopes, "updated": updated}))
    finally:
        server.close()


main()
