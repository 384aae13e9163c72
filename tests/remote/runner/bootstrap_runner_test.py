# Bootstrap's own part: the workspace and its shared folder, registered as the
# source "shared" unless that name is taken; the runtime installer after it
# comes with a later runner build and answers so.
import os
import unittest

from runner_support import NOT_READY, RunnerTest

LINKED_SHARED = "共享目录不能是符号链接"


class Bootstrap(RunnerTest):
    def shared(self):
        return os.path.join(self.server.workspace(), "files", "shared")

    def actions(self):
        return [row["action"] for row in reversed(self.server.result("audit"))]

    # The shared folder is made private and registered once; the next stage's installer is not built yet.
    def test_shared_folder_becomes_a_source(self):
        for _ in range(2):
            self.assertEqual(self.server.ask("bootstrap", {}), {"error": NOT_READY + "user_runtime"})
        self.assertEqual(os.stat(self.shared()).st_mode & 0o777, 0o700)
        self.assertEqual(self.server.result("status")["sources"], {"shared": self.shared()})
        self.assertEqual(self.actions(), ["bootstrap.shared_ready"])

    # A source already named "shared" is the user's and stays as it is.
    def test_existing_shared_source_is_kept(self):
        data = os.path.join(self.server.home, "data")
        os.mkdir(data)
        self.server.give()
        self.server.result("configure", {"sources": {"shared": data}})
        self.assertEqual(self.server.ask("bootstrap", {}), {"error": NOT_READY + "user_runtime"})
        self.assertTrue(os.path.isdir(self.shared()))
        self.assertEqual(self.server.result("status")["sources"], {"shared": data})
        self.assertNotIn("bootstrap.shared_ready", self.actions())

    # A link where the shared folder belongs is refused, not followed.
    def test_linked_shared_folder_is_refused(self):
        elsewhere = os.path.join(self.server.home, "elsewhere")
        os.makedirs(os.path.join(self.server.workspace(), "files"))
        os.mkdir(elsewhere)
        os.symlink(elsewhere, self.shared())
        self.server.give()
        self.assertEqual(self.server.ask("bootstrap", {}), {"error": LINKED_SHARED})
        self.assertEqual(self.server.result("status")["sources"], {})
        self.assertEqual(os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main()
