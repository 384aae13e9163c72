# Bootstrap: the workspace and its shared folder, registered as the source
# "shared" unless that name is taken; then the account's own runtime and a
# verified Conda environment, made through the micromamba stand-in from the
# archive already in the runtime folder.
import json
import os
import unittest

from runner_support import RunnerTest

LINKED_SHARED = "共享目录不能是符号链接"
INSTALL_FAILED = "用户环境安装未完成："


class Bootstrap(RunnerTest):
    def shared(self):
        return os.path.join(self.server.workspace(), "files", "shared")

    def actions(self):
        return [row["action"] for row in reversed(self.server.result("audit"))]

    # The shared folder is made private and registered once; without a runtime archive the installer's
    # refusal (its download reaches nothing) is the answer, and nothing is approved.
    def test_shared_folder_becomes_a_source(self):
        for _ in range(2):
            self.assertTrue(self.server.ask("bootstrap", {})["error"].startswith(INSTALL_FAILED))
        self.assertEqual(os.stat(self.shared()).st_mode & 0o777, 0o700)
        status = self.server.result("status")
        self.assertEqual(status["sources"], {"shared": self.shared()})
        self.assertEqual(status["images"], [])
        self.assertEqual(self.actions(), ["bootstrap.shared_ready"])

    # The runtime is installed, a Conda environment is made, verified and approved first; a second
    # bootstrap reuses both.
    def test_runtime_and_environment_are_made_once(self):
        self.server.with_micromamba_archive()
        calls = os.path.join(self.server.home, "micromamba-calls")
        self.server.extra = {"ZQ_MICROMAMBA_LOG": calls}
        first = self.server.result("bootstrap", {})
        self.assertEqual(len(first["images"]), 1)
        image = first["images"][0]
        self.assertRegex(image, r"^conda:[0-9a-f]{64}$")
        self.assertTrue(os.path.isfile(os.path.join(self.server.home, "zelqa", ".runtime", "env", "conda-meta",
                                                    "history")))
        folder = os.path.join(self.server.runner_root(), "conda-environments", image[6:])
        with open(os.path.join(folder, "ready.json"), encoding="utf-8") as handle:
            ready = json.load(handle)
        self.assertEqual((ready["id"], ready["execution"], ready["packages"], ready["channels"]),
                         (image, "direct-v1", ["python=3.12", "pyyaml"], ["conda-forge"]))
        second = self.server.result("bootstrap", {})
        self.assertEqual(second["images"], [image])
        with open(calls, encoding="utf-8") as handle:
            made = [json.loads(line) for line in handle]
        # The runtime and one environment; the environment's packages were already cached by the runtime.
        self.assertEqual([(call["operation"], call["offline"]) for call in made], [("create", False),
                                                                                    ("create", True)])
        self.assertEqual(self.actions(), ["bootstrap.shared_ready", "bootstrap.ready", "bootstrap.ready"])

    # A source already named "shared" is the user's and stays as it is.
    def test_existing_shared_source_is_kept(self):
        data = os.path.join(self.server.home, "data")
        os.mkdir(data)
        self.server.give()
        self.server.result("configure", {"sources": {"shared": data}})
        self.assertTrue(self.server.ask("bootstrap", {})["error"].startswith(INSTALL_FAILED))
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
