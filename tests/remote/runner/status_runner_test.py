# Status with its protection cache, and the settings that configure saves.
import json
import os
import time
import unittest

from runner_support import RunnerTest

NOT_CONFIGURED = "基础环境尚未就绪，可在后台按需配置；SSH 连接不受影响"
CONDA = "conda:" + "e" * 64
REUSE = 21600
CACHE = r"""
import json, task_controller, workflow_runner
task_controller.set_config("protectionCache", json.loads(sys.stdin.read()))
"""


class Status(RunnerTest):
    def cache(self, at, isolation):
        """An earlier summary in the store, told apart from a new one by its backend."""
        self.server.script(CACHE, json.dumps({"at": at, "value": {"backend": "earlier", "isolation": isolation}})
                           .encode())

    def stored_cache(self):
        rows = self.server.query("SELECT value FROM config WHERE key = 'protectionCache'")
        return rows[0][0] if rows else None

    # Without approved environments nothing is checked unless asked; asked, the
    # summary is computed and kept with its time.
    def test_before_setup(self):
        answer = self.server.result("status")
        self.assertEqual((answer["protection"], answer["error"], answer["environmentCheckedAt"]),
                         (None, NOT_CONFIGURED, None))
        self.assertIsNone(self.stored_cache())
        self.assertEqual((answer["version"], answer["uid"], answer["images"], answer["sources"],
                          answer["protectedPaths"], answer["workflowImages"]),
                         (1, self.server.account.pw_uid, [], {}, [], {}))
        self.assertEqual(answer["workspace"], self.server.workspace())
        before = time.time()
        checked = self.server.result("status", {"recheck": True})
        self.assertIsNone(checked["error"])
        self.assertEqual(checked["protection"], {
            "backend": "conda", "readonlyInputs": False, "inputPolicy": "registered-paths",
            "deletionApproval": "registered-paths-only", "uid": self.server.account.pw_uid, "rootless": True,
            "isolation": False, "cgroup": "not-required"})
        self.assertGreaterEqual(checked["environmentCheckedAt"], before)
        self.assertIsNotNone(self.stored_cache())

    # A cached summary without isolation is reused for six hours unless a
    # recheck is asked; one with isolation is always checked again.
    def test_cache_rules(self):
        self.server.result("configure", {"images": [CONDA]})
        cases = [
            ("fresh, no isolation", -100, False, False, True),
            ("just inside six hours", -(REUSE - 60), False, False, True),
            ("past six hours", -(REUSE + 60), False, False, False),
            ("from the future", 3600, False, False, False),
            ("isolated", -100, True, False, False),
            ("recheck asked", -100, False, True, False),
        ]
        for label, age, isolation, recheck, reused in cases:
            with self.subTest(label):
                at = time.time() + age
                self.cache(at, isolation)
                answer = self.server.result("status", {"recheck": True} if recheck else {})
                self.assertIsNone(answer["error"])
                if reused:
                    self.assertEqual(answer["protection"], {"backend": "earlier", "isolation": False})
                    self.assertAlmostEqual(answer["environmentCheckedAt"], at, places=3)
                else:
                    self.assertEqual(answer["protection"]["backend"], "conda")
                    self.assertGreater(answer["environmentCheckedAt"], at if age < 0 else 0)
                    self.assertIn('"backend":"conda"', self.stored_cache())

    # Settings: sources are names of readable absolute folders, environments
    # immutable references; a refused change saves nothing.
    def test_configure(self):
        data = os.path.join(self.server.home, "data")
        self.server.write(os.path.join(data, "a.txt"), "a")
        closed = os.path.join(self.server.home, "closed")
        os.mkdir(closed, 0o700)
        image = "registry.example/tools@sha256:" + "1" * 64
        self.assertEqual(self.server.result("configure", {"sources": {"data": data + "/"}, "images": [CONDA, image]}),
                         {"saved": True})
        answer = self.server.result("status")
        self.assertEqual((answer["sources"], answer["images"]), ({"data": data}, [CONDA, image]))
        refusals = [
            ({"sources": {"bad name": data}}, "Sources must map names to existing readable absolute folders"),
            ({"sources": {"rel": "data"}}, "Sources must map names to existing readable absolute folders"),
            ({"sources": {"gone": data + "-gone"}}, "Sources must map names to existing readable absolute folders"),
            ({"sources": {"closed": closed}}, "Sources must map names to existing readable absolute folders"),
            ({"sources": ["data"]}, "Sources must map names to existing readable absolute folders"),
            ({"images": ["ubuntu:latest"]}, "Approve images by immutable sha256 digest"),
            ({"images": ["host:direct"]}, "Approve images by immutable sha256 digest"),
            ({"images": ["conda:" + "E" * 64]}, "Approve images by immutable sha256 digest"),
            ({"images": CONDA}, "Approve images by immutable sha256 digest"),
        ]
        for body, text in refusals:
            with self.subTest(body):
                self.assertEqual(self.server.ask("configure", body), {"error": text})
        answer = self.server.result("status")
        self.assertEqual((answer["sources"], answer["images"]), ({"data": data}, [CONDA, image]))
        audits = [row for row in self.server.result("audit") if row["action"] == "configure"]
        self.assertEqual([row["detail"] for row in audits], [{"sources": {"data": data}, "images": [CONDA, image]}])


if __name__ == "__main__":
    unittest.main()
