# The read-only status program of one task against the state store of real
# runner runs (the runner's own submit and supervisor as the test account):
# the task must be the caller's (account scope, project, conversation, the
# prepare-origin owner of an environment), the store is only read, and links,
# foreign owners and malformed requests give the empty answer.
import json
import os
import shutil
import subprocess
import time
import unittest

from lookup_support import (CONTEXT, PROJECT, SESSION, compact, files_digest, job_request, key_without_machine_id,
                            lookup, owner_of, PROGRAM, scope_of, sha256_hex)
from runner_support import HANG_SECONDS, OTHER_SCOPE, SCOPE, StandaloneTest, server_key, task

OTHER_CONTEXT = dict(CONTEXT, sessionId="sess-2")
CALL = "call-7"
ARGS_HASH = "0123456789abcdef" * 4
MACHINE_ID = '"/etc/machine-id"'


class Lookup(StandaloneTest):
    def submit(self, job, context=CONTEXT, account=SCOPE, argv=("true",)):
        extra = {"context": context} if context is not None else {}
        self.server.result("submit", task(job, list(argv), **extra), account=account)
        return self.settled(job, account)

    def sql(self, statements):
        """Runs (sql, parameters) pairs in the account on the runner's store, in one transaction."""
        code = ("import json, task_controller, workflow_runner\n"
                "db = task_controller.database()\n"
                "with db:\n"
                "    for sql, parameters in json.loads(sys.stdin.read()):\n"
                "        db.execute(sql, parameters)\n")
        self.server.script(code, json.dumps(statements).encode("utf-8"))

    def root(self):
        return self.server.runner_root()

    def scope(self, account=SCOPE):
        return scope_of(self.root(), self.server.account.pw_uid, server_key(), account)

    def updated(self, table, job):
        return self.server.query("SELECT updated FROM %s WHERE id = ?" % table, [job])[0][0]

    # Only the account, project and conversation that own a task see it; the
    # answer carries the stored state, detail and time, and the store's bytes
    # stay as they were, with no journal or WAL file made beside it.
    def test_tasks_are_shown_to_their_owner_only(self):
        self.submit("done-1")
        self.submit("other-conversation", OTHER_CONTEXT)
        self.submit("theirs", account=OTHER_SCOPE)
        self.submit("no-context", None)
        mine = {"state": "succeeded", "detail": "", "liveVerified": False,
                "lastUpdated": self.updated("jobs", "done-1")}
        before = files_digest(self.root())
        self.assertIsNotNone(before["state.sqlite"])
        self.assertEqual({name: digest for name, digest in before.items() if name != "state.sqlite"},
                         {"state.sqlite-journal": None, "state.sqlite-wal": None, "state.sqlite-shm": None})
        cases = [
            ("own task", job_request("done-1"), mine),
            ("without monitoring", job_request("done-1", monitor=False), {"state": "succeeded", "detail": ""}),
            ("monitor not the boolean true", job_request("done-1", monitor=1), {"state": "succeeded", "detail": ""}),
            ("another account", job_request("done-1", account=OTHER_SCOPE), {}),
            ("another conversation", job_request("done-1", session="sess-2"), {}),
            ("another project", job_request("done-1", project="proj-2"), {}),
            ("the other conversation's task", job_request("other-conversation"), {}),
            ("asked from that conversation", job_request("other-conversation", session="sess-2"),
             dict(mine, lastUpdated=self.updated("jobs", "other-conversation"))),
            ("another account's task", job_request("theirs"), {}),
            ("asked by that account", job_request("theirs", account=OTHER_SCOPE),
             dict(mine, lastUpdated=self.updated("jobs", "theirs"))),
            ("a task without a conversation", job_request("no-context"), {}),
            ("an unknown task", job_request("no-such-task"), {}),
            ("a task id that is no text", job_request(7), {}),
            ("another kind", job_request("done-1", kind="archive"), {}),
            ("no account", {k: v for k, v in job_request("done-1").items() if k != "accountRef"}, {}),
            ("no project", {k: v for k, v in job_request("done-1").items() if k != "projectId"}, {}),
            ("no conversation", {k: v for k, v in job_request("done-1").items() if k != "sessionId"}, {}),
            ("SQL in the id", job_request("done-1' OR '1'='1"), {}),
        ]
        for name, request, expected in cases:
            with self.subTest(name):
                self.assertEqual(lookup(self.server, request), expected)
        self.assertEqual(files_digest(self.root()), before)

    # A stored detail is cut to 1,024 characters; a running task that Slurm
    # does not hold is not verified as live.
    def test_detail_and_unverified_running_task(self):
        self.submit("long")
        self.sql([["UPDATE jobs SET state = 'running', detail = ?, updated = 42.5 WHERE id = 'long'",
                   ["错" * 1500]]])
        self.assertEqual(lookup(self.server, job_request("long")),
                         {"state": "running", "detail": "错" * 1024, "liveVerified": False, "lastUpdated": 42.5})
        self.sql([["UPDATE jobs SET detail = NULL, updated = NULL WHERE id = 'long'", []]])
        self.assertEqual(lookup(self.server, job_request("long")),
                         {"state": "running", "detail": "", "liveVerified": False, "lastUpdated": None})

    # Input that is not base64, not UTF-8, not JSON or not an object gives the
    # empty answer and a normal end.
    def test_malformed_requests(self):
        self.submit("done-1")
        cases = [("not JSON", "not json"), ("a list", "[1, 2]"), ("a number", "7"), ("truncated", '{"kind":')]
        for name, text in cases:
            with self.subTest(name):
                self.assertEqual(lookup(self.server, text), {})
        for name, encoded in (("not base64", "%%%"), ("not UTF-8", "/w==")):
            with self.subTest(name):
                program = "RECOVERY_INPUT = %r\n" % encoded + open_program()
                self.assertEqual(lookup(self.server, job_request("done-1"), program=program), {})

    # The store is opened read-only: a runner transaction that holds the
    # store's lock makes the program give up after its short wait (the empty
    # answer, a normal end), and neither run changes the store's bytes.
    def test_store_is_read_only_and_waits_briefly_for_a_lock(self):
        self.submit("done-1")
        before = files_digest(self.root())
        self.assertEqual(lookup(self.server, job_request("done-1"))["state"], "succeeded")
        self.assertEqual(files_digest(self.root()), before)
        self.assertEqual(oct(os.stat(os.path.join(self.root(), "state.sqlite")).st_mode & 0o777), "0o600")

        holder = self.account_process(
            ["/usr/bin/python3", "-B", "-c",
             "import sqlite3, sys\n"
             "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
             "db.execute('BEGIN EXCLUSIVE')\n"
             "print('locked', flush=True)\n"
             "sys.stdin.read()\n"
             "db.execute('ROLLBACK')\n",
             os.path.join(self.root(), "state.sqlite")])
        try:
            self.assertEqual(holder.stdout.readline(), b"locked\n")
            started = time.monotonic()
            self.assertEqual(lookup(self.server, job_request("done-1")), {})
            self.assertLess(time.monotonic() - started, HANG_SECONDS)
        finally:
            holder.stdin.close()
            holder.wait(HANG_SECONDS)
            holder.stdout.close()
        self.assertEqual(files_digest(self.root()), before)

    def account_process(self, argv):
        """A process of the account, as the server runs one, with pipes to it."""
        prefix = ["runuser", "-u", self.server.account.pw_name, "--"] if os.getuid() == 0 else []
        command = prefix + ["/usr/bin/env", "-i"] + ["%s=%s" % item for item in self.server.environment().items()]
        return subprocess.Popen(self.server.wrap(command + argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, cwd=self.server.home)

    # A link on the way to the store, a linked store or one of another owner
    # is not read; put back, the same task is found again.
    def test_links_and_foreign_owners_are_refused(self):
        self.submit("done-1")
        root = self.root()
        database = os.path.join(root, "state.sqlite")
        servers = os.path.dirname(root)

        def linked_folder():
            os.rename(servers, servers + "-real")
            os.symlink(servers + "-real", servers)
            return lambda: (os.unlink(servers), os.rename(servers + "-real", servers))

        def linked_store():
            os.rename(database, database + "-real")
            os.symlink(database + "-real", database)
            return lambda: (os.unlink(database), os.rename(database + "-real", database))

        def foreign_store():
            os.lchown(database, 0, 0)
            return lambda: os.lchown(database, self.server.account.pw_uid, self.server.account.pw_gid)

        def foreign_folder_only():
            # Only the store itself must be the account's; a folder is judged by links alone.
            os.lchown(servers, 0, 0)
            os.chmod(servers, 0o755)
            return lambda: (os.lchown(servers, self.server.account.pw_uid, self.server.account.pw_gid),
                            os.chmod(servers, 0o700))

        for name, change, expected in (("a linked folder", linked_folder, {}), ("a linked store", linked_store, {}),
                                       ("a store of root", foreign_store, {}),
                                       ("a folder of root", foreign_folder_only, "succeeded")):
            with self.subTest(name):
                undo = change()
                try:
                    answer = lookup(self.server, job_request("done-1"))
                    self.assertEqual(answer if expected == {} else answer.get("state"), expected)
                finally:
                    undo()
                self.assertEqual(lookup(self.server, job_request("done-1"))["state"], "succeeded")

    # A home reached through a link (a /home that is a link, as on many
    # clusters) is read at its real path: the task is found as through the
    # home itself. A link below the home is refused (above).
    def test_home_behind_a_link(self):
        self.submit("done-1")
        link = os.path.join(self.server.root, "linked-home")
        os.symlink(self.server.home, link)
        answer = lookup(self.server, job_request("done-1"), env={"HOME": link})
        self.assertEqual(answer.get("state"), "succeeded")
        self.assertEqual(answer, lookup(self.server, job_request("done-1")))

    # A server without a state store answers the empty object.
    def test_no_store(self):
        self.assertEqual(lookup(self.server, job_request("done-1")), {})
        self.assertFalse(os.path.exists(self.root()), "the lookup made the runner root")

    # A root made by an older version, holding its state store, keeps being used.
    def test_older_root_is_used_while_it_holds_the_store(self):
        older = os.path.join(self.server.home, ".local", "share", "kavrel-personal", server_key())
        os.makedirs(older, 0o700)
        self.server.write(os.path.join(older, "state.sqlite"), b"")
        self.server.give()
        self.submit("done-1")
        self.assertFalse(os.path.exists(os.path.join(self.root(), "state.sqlite")))
        self.assertEqual(lookup(self.server, job_request("done-1"))["state"], "succeeded")

    # Without /etc/machine-id the key is made of ":" and the host name alone,
    # as the runner makes it.
    def test_key_without_machine_id(self):
        missing = '"%s"' % os.path.join(self.server.root, "no-machine-id")
        backend = os.path.join(self.server.program, "runner_base.py")
        with open(backend, encoding="utf-8") as handle:
            text = handle.read()
        self.assertIn(MACHINE_ID, text)
        with open(backend, "w", encoding="utf-8") as handle:
            handle.write(text.replace(MACHINE_ID, missing))
        placement = os.path.join(self.server.home, "zelqa", ".placement")
        shutil.copy(os.path.join(placement, server_key() + ".json"),
                    os.path.join(placement, key_without_machine_id() + ".json"))
        self.server.give()
        self.submit("done-1")
        root = os.path.join(self.server.home, "zelqa", ".servers", key_without_machine_id())
        self.assertTrue(os.path.isfile(os.path.join(root, "state.sqlite")))
        program = open_program()
        self.assertIn(MACHINE_ID, program)
        self.assertEqual(lookup(self.server, job_request("done-1"), program=program.replace(MACHINE_ID, missing))
                         ["state"], "succeeded")
        self.assertEqual(lookup(self.server, job_request("done-1")), {})

    # An environment preparation is shown to the agent call that started it:
    # its request id (when given) names the task, the runner's control row
    # holds the account scope, its request the account, and the recorded
    # owner hash binds project, conversation, call and argument digest.
    def test_environment_preparations(self):
        self.server.result("jobs", {})  # the runner makes its store
        scope = self.scope()
        request_text = compact({"_account": SCOPE, "workflow": "wf"})
        statements = []
        for env_task, account_text in (("env-1", request_text), ("env-2", request_text),
                                       ("env-3", compact({"_account": OTHER_SCOPE}))):
            statements += [
                ["INSERT INTO workflow_environment_tasks (id, workflow, request, state, detail, created, updated) "
                 "VALUES (?, 'wf', ?, 'running', '正在准备', 1.0, 123.5)", [env_task, account_text]],
                ["INSERT INTO environment_task_control (task_id, scope) VALUES (?, ?)", [env_task, scope]],
            ]
        statements.append(["INSERT INTO environment_requests (scope, request_id, digest, task_id) "
                           "VALUES (?, 'req-1', 'd', 'env-1')", [scope]])
        self.sql(statements)
        seen = {"state": "running", "detail": "正在准备", "liveVerified": False, "lastUpdated": 123.5}

        def ask(**members):
            request = {"kind": "environment", "accountRef": SCOPE, "projectId": PROJECT, "sessionId": SESSION,
                       "monitor": True, "jobId": None, "requestId": None, "callId": CALL, "argsHash": ARGS_HASH}
            request.update(members)
            return lookup(self.server, request)

        # Without the receipts' table no preparation is anyone's.
        self.assertEqual(ask(jobId="env-2"), {})
        owners = [["CREATE TABLE zelqa_prepare_origins (task_id TEXT PRIMARY KEY, owner TEXT NOT NULL)", []]]
        for env_task, request_id in (("env-1", "req-1"), ("env-2", None), ("env-3", None)):
            owners.append(["INSERT INTO zelqa_prepare_origins (task_id, owner) VALUES (?, ?)",
                           [env_task, owner_of(scope, env_task, request_id, CALL, ARGS_HASH)]])
        self.sql(owners)
        cases = [
            ("by request id", {"requestId": "req-1"}, seen),
            ("by request id and the same task", {"requestId": "req-1", "jobId": "env-1"}, seen),
            ("by request id and an empty task", {"requestId": "req-1", "jobId": ""}, seen),
            ("by request id naming another task", {"requestId": "req-1", "jobId": "env-2"}, {}),
            ("an unknown request id", {"requestId": "req-9"}, {}),
            ("by task without request id", {"jobId": "env-2"}, seen),
            ("an empty request id is part of the owner", {"jobId": "env-2", "requestId": ""}, {}),
            ("without monitoring", {"jobId": "env-2", "monitor": False}, {"state": "running", "detail": "正在准备"}),
            ("another call", {"jobId": "env-2", "callId": "call-8"}, {}),
            ("an empty call id", {"jobId": "env-2", "callId": ""}, {}),
            ("a call id of 257 characters", {"jobId": "env-2", "callId": "c" * 257}, {}),
            ("an argument digest in capitals", {"jobId": "env-2", "argsHash": ARGS_HASH.upper()}, {}),
            ("another argument digest", {"jobId": "env-2", "argsHash": "f" * 64}, {}),
            ("another conversation", {"jobId": "env-2", "sessionId": "sess-2"}, {}),
            ("another account", {"jobId": "env-2", "accountRef": OTHER_SCOPE}, {}),
            ("a request of another account", {"jobId": "env-3"}, {}),
            ("no task at all", {}, {}),
        ]
        for name, members, expected in cases:
            with self.subTest(name):
                self.assertEqual(ask(**members), expected)

    # An interrupted workflow task carries the digest of its confirmed plan
    # only when the stored plan is the task's, names its project and
    # conversation, and hashes to that digest.
    def test_plan_digest_of_an_interrupted_workflow_task(self):
        self.submit("wf-1")
        spec = json.loads(self.server.query("SELECT spec FROM jobs WHERE id = 'wf-1'")[0][0])

        def plan_digest(plan):
            return sha256_hex(json.dumps(plan, sort_keys=True, separators=(",", ":"), ensure_ascii=False))

        def stage(plan, stored=None, confirmed=1, state="interrupted"):
            digest = plan_digest(plan)
            statements = [["UPDATE jobs SET state = ?, spec = ? WHERE id = 'wf-1'",
                           [state, compact(dict(spec, workflow={"id": "wf-1", "digest": digest}))]]]
            if stored is not False:
                statements += [["DELETE FROM workflow_plans", []],
                               ["INSERT INTO workflow_plans (id, digest, plan, confirmed, created) "
                                "VALUES ('wf-1', ?, ?, ?, 1.0)", [digest, stored or compact(plan), confirmed]]]
            self.sql(statements)
            return digest

        plan = {"id": "wf-1", "context": CONTEXT, "steps": ["比对", "定量"], "workflow": "rnaseq"}
        # Without the plans' table there is no confirmed plan.
        stage(plan, stored=False)
        self.assertNotIn("planDigest", lookup(self.server, job_request("wf-1")))
        self.sql([["CREATE TABLE workflow_plans (id TEXT PRIMARY KEY, digest TEXT, plan TEXT, confirmed INTEGER, "
                   "created REAL)", []]])
        other = dict(plan, context=OTHER_CONTEXT)
        cases = [
            ("confirmed and sound", lambda: stage(plan), True),
            ("not confirmed", lambda: stage(plan, confirmed=0), False),
            ("stored in another key order", lambda: stage(plan, stored=json.dumps(plan, ensure_ascii=True)), True),
            ("altered after confirming", lambda: stage(plan, stored=compact(dict(plan, steps=["比对"]))), False),
            ("of another conversation", lambda: stage(other), False),
            ("of another task", lambda: stage(dict(plan, id="wf-2")), False),
            ("a failed task", lambda: stage(plan, state="failed"), False),
        ]
        for name, arrange, has_digest in cases:
            with self.subTest(name):
                digest = arrange()
                answer = lookup(self.server, job_request("wf-1"))
                self.assertEqual(answer.get("planDigest"), digest if has_digest else None)
                self.assertEqual(answer["state"], "failed" if name == "a failed task" else "interrupted")


def open_program():
    with open(PROGRAM, encoding="utf-8") as handle:
        return handle.read()


if __name__ == "__main__":
    unittest.main()
