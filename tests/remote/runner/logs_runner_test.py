# Task logs: rotation at 10 MiB, the agent's incremental reads that lose and
# repeat nothing across rotations, cursors that no longer fit, and the pages.
import json
import os
import re
import unittest

from runner_support import RunnerTest, SCOPE, task

LIMIT = 10 * 1024 * 1024
ROTATED = re.compile(r"^log-[0-9]{19}-[0-9a-f]{8}\.txt$")
BAD_PAGE = "日志页大小无效"
BAD_SEGMENT = "日志分段无效"
BAD_OFFSET = "日志位置无效"
# About 12 MB of numbered lines with two- and three-byte characters in them.
LINES = 96000
# Written in bursts over a few seconds, so that the reads meet the rotation.
WRITER = ("import sys, time\nfor i in range(%d):\n    sys.stdout.write('%%08d é€ %%s\\n' %% (i, 'x' * 100))\n"
          "    if i %% 2000 == 0:\n        sys.stdout.flush()\n        time.sleep(0.05)\n" % LINES)

# The agent's reads in the account while the task writes: every piece of text
# in order, until the task has settled and the log is drained.
READER = r"""
import json, time, task_controller, workflow_runner
job, deadline = sys.argv[2], time.monotonic() + 300
cursor, pieces, resets, reads, early = None, [], 0, 0, 0
settled = False
while time.monotonic() < deadline:
    body = {"id": job, "limitBytes": 65536, "_logScope": "conversation-1"}
    if cursor is not None:
        body["cursor"] = cursor
    answer = workflow_runner.dispatch({"action": "logs", "body": body, "actor": "agent", "accountRef": "%s"})
    reads += 1
    resets += answer["reset"]
    assert answer["cursorScope"] == "conversation-1"
    pieces.append(answer["text"])
    early += bool(answer["text"]) and not settled and len(answer["segments"]) > 1
    cursor = answer["cursor"]
    if not answer["text"]:
        if settled and answer["segment"] == "log.txt":
            break
        settled = task_controller.job_row(job)["state"] not in ("queued", "running")
        time.sleep(0.05)
sys.stdout.write(json.dumps({"text": "".join(pieces), "resets": resets, "reads": reads, "early": early}))
""" % SCOPE


class Logs(RunnerTest):
    def setUp(self):
        super().setUp()
        self.server.standalone()

    def finished(self, job, argv):
        self.server.result("submit", task(job, argv))
        self.assertEqual(self.settled(job)["state"], "succeeded")
        return self.server.task_folder(job)

    def append(self, folder, data, limit):
        """More log through the runner's own append, with a smaller rotation size."""
        done = self.server.run(
            ["/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
             "import task_controller, workflow_runner; "
             "task_controller.append_log(sys.argv[2], sys.stdin.buffer.read(), %d)" % limit,
             self.server.program, folder], input=data)
        self.assertEqual(done.returncode, 0, done.stderr)

    def logs(self, body, actor="agent"):
        return self.server.ask("logs", body, actor=actor)

    # A log past 10 MiB rotates; the agent reading along while the task writes
    # gets every line once, in order, and the files hold exactly the output.
    def test_rotation_and_incremental_reads_lose_and_repeat_nothing(self):
        self.server.result("submit", task("big", ["python3", "-c", WRITER]))
        done = self.server.run(["/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, sys.argv[1])\n" + READER,
                                self.server.program, "big"])
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        read = json.loads(done.stdout.decode("utf-8"))
        self.assertEqual(self.settled("big")["state"], "succeeded")
        expected = "".join("%08d é€ %s\n" % (i, "x" * 100) for i in range(LINES))
        self.assertEqual(read["resets"], 0)
        self.assertGreater(read["early"], 0, "no read met a rotated log while the task ran")
        self.assertEqual(read["text"], expected)
        self.assertGreater(read["reads"], len(expected.encode()) // 65536)
        folder = self.server.task_folder("big")
        rotated = sorted(name for name in os.listdir(folder) if name.startswith("log-"))
        self.assertGreaterEqual(len(rotated), 1)
        whole = b""
        for name in rotated + ["log.txt"]:
            if name != "log.txt":
                self.assertRegex(name, ROTATED)
            with open(os.path.join(folder, name), "rb") as handle:
                piece = handle.read()
            self.assertLessEqual(len(piece), LIMIT, name)
            whole += piece
        self.assertEqual(whole, expected.encode("utf-8"))
        page = self.logs({"id": "big", "segment": rotated[0], "offset": 0, "limitBytes": 4096})["result"]
        self.assertEqual(page["segments"], rotated + ["log.txt"])
        self.assertTrue(page["text"].startswith("00000000 é€ x"))
        self.assertNotIn("\ufffd", page["text"])

    # A cursor that no longer fits starts again from the beginning, saying so;
    # one that fits goes on across a rotation.
    def test_cursors(self):
        folder = self.finished("c", ["printf", "first-line\\nsecond-line\\n"])
        first = self.logs({"id": "c", "limitBytes": 11})["result"]
        self.assertEqual((first["text"], first["reset"], first["segment"]), ("first-line\n", False, "log.txt"))
        cursor = first["cursor"]
        self.append(folder, b"third-line\n", 30)
        going_on = self.logs({"id": "c", "cursor": cursor, "limitBytes": 100})["result"]
        self.assertEqual((going_on["text"], going_on["reset"]), ("second-line\n", False))
        self.assertRegex(going_on["segment"], ROTATED)
        after = self.logs({"id": "c", "cursor": going_on["cursor"], "limitBytes": 100})["result"]
        self.assertEqual((after["text"], after["segment"]), ("third-line\n", "log.txt"))
        self.assertEqual(self.logs({"id": "c", "cursor": after["cursor"]})["result"]["text"], "")
        whole = "first-line\nsecond-line\n"
        broken = [
            ("another live file", dict(cursor, live="0-0")),
            ("a vanished rotated file", dict(cursor, after="log-%019d-%s.txt" % (1, "0" * 8))),
            ("another mark", dict(cursor, mark="0" * 16)),
            ("past the end", dict(after["cursor"], offset=10 ** 6)),
            ("not a cursor", "x"),
            ("a negative offset", dict(cursor, offset=-1)),
        ]
        for label, bad in broken:
            with self.subTest(label):
                answer = self.logs({"id": "c", "cursor": bad, "limitBytes": 100})["result"]
                self.assertEqual((answer["text"], answer["reset"]), (whole, True))

    # Pages: the last one by default, never starting or ending inside a
    # character, and every refusal.
    def test_pages(self):
        text = "aé€😀" * 50
        self.finished("p", ["printf", "%s", text])
        size = len(text.encode("utf-8"))
        last = self.logs({"id": "p", "limitBytes": 12}, actor="user")["result"]
        self.assertEqual((last["size"], last["nextOffset"], last["segment"], last["segments"]),
                         (size, size, "log.txt", ["log.txt"]))
        self.assertTrue(text.endswith(last["text"]) and last["text"], last)
        self.assertNotIn("\ufffd", last["text"])
        first = self.logs({"id": "p", "offset": 0, "limitBytes": 5}, actor="user")["result"]
        self.assertEqual((first["text"], first["nextOffset"]), ("aé", 3))
        agent_page = self.logs({"id": "p", "tail": True, "limitBytes": 12})["result"]
        self.assertNotIn("cursor", agent_page)
        self.assertEqual(agent_page["nextOffset"], size)
        refusals = [
            ({"limitBytes": 3}, BAD_PAGE),
            ({"limitBytes": 65537}, BAD_PAGE),
            ({"limitBytes": "4"}, BAD_PAGE),
            ({"limitBytes": True}, BAD_PAGE),
            ({"segment": "../log.txt"}, BAD_SEGMENT),
            ({"segment": "log-1.txt"}, BAD_SEGMENT),
            ({"segment": "log-%019d-%s.txt" % (5, "ab" * 4)}, BAD_SEGMENT),
            ({"offset": size + 1}, BAD_OFFSET),
            ({"offset": -1}, BAD_OFFSET),
            ({"offset": "0"}, BAD_OFFSET),
        ]
        for change, error in refusals:
            for actor in ("user", "agent"):
                with self.subTest(change=change, actor=actor):
                    body = dict({"id": "p", "offset": 0}, **change) if actor == "agent" and "offset" not in change \
                        and "segment" not in change else dict({"id": "p"}, **change)
                    self.assertEqual(self.logs(body, actor), {"error": error})
        self.assertEqual(self.logs({"id": "p", "limitBytes": 3}), {"error": BAD_PAGE})
        self.assertEqual(self.logs({"id": "none"}), {"error": "Unknown task"})


if __name__ == "__main__":
    unittest.main()
