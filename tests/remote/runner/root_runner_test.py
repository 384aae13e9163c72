# Opening the runner root: private folders of the account reached through no
# link, the container storage settings written once, the state store's
# tables, the older root kept while it holds a state store, and the refusals.
import os
import shutil
import sqlite3
import stat
import unittest

from runner_support import RunnerTest, server_key

LINKED_ROOT = "Control directory must not contain symlinks"
FOREIGN_ROOT = "Control directory owner mismatch"
FOREIGN_APP = "Zelqa 文件夹不属于当前账号"
LINKED_FOLDER = "应用运行目录不能是链接"
LINKED_STORAGE = "容器配置不能是链接"
TABLES = {"config", "jobs", "audit", "workspace_contexts", "job_locations", "workspace_external_files",
          "transfer_imports", "environment_execution_bindings"}


class Root(RunnerTest):
    def mode(self, path):
        return stat.S_IMODE(os.lstat(path).st_mode)

    # A fresh home gets the application folder, the root and its sub-folders,
    # all private, the storage settings and the state store.
    def test_fresh_root(self):
        answer = self.server.result("status")
        root = self.server.runner_root()
        self.assertEqual(answer["root"], root)
        for path in (os.path.join(self.server.home, "zelqa"), root):
            self.assertEqual(self.mode(path), 0o700, path)
            self.assertEqual(os.lstat(path).st_uid, self.server.account.pw_uid)
        for name in ("cache", "tmp", "container-storage", "container-run"):
            self.assertEqual(self.mode(os.path.join(root, name)), 0o700, name)
        with open(os.path.join(root, "storage.conf"), encoding="utf-8") as handle:
            settings = handle.read()
        self.assertIn('driver = "overlay"', settings)
        self.assertIn('graphroot = "%s/container-storage"' % root, settings)
        self.assertIn('runroot = "%s/container-run"' % root, settings)
        database = sqlite3.connect(os.path.join(root, "state.sqlite"))
        names = {row[0] for row in database.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        database.close()
        self.assertLessEqual(TABLES, names)
        self.assertEqual(self.mode(os.path.join(root, "state.sqlite")), 0o600)

    # The storage settings are written once: a later request keeps what is there,
    # and a root left with looser rights is made private again.
    def test_storage_settings_are_written_once_and_root_made_private(self):
        self.server.result("status")
        root = self.server.runner_root()
        self.server.write(os.path.join(root, "storage.conf"), "[storage]\ndriver = \"vfs\"\n")
        os.chmod(root, 0o755)
        self.server.result("status")
        with open(os.path.join(root, "storage.conf"), encoding="utf-8") as handle:
            self.assertEqual(handle.read(), "[storage]\ndriver = \"vfs\"\n")
        self.assertEqual(self.mode(root), 0o700)

    # A root made by an earlier version stays in use while it holds its state store.
    def test_earlier_root_with_a_state_store_is_kept(self):
        earlier = os.path.join(self.server.home, ".local", "share", "kavrel-personal", server_key())
        os.makedirs(earlier, 0o700)
        sqlite3.connect(os.path.join(earlier, "state.sqlite")).close()
        self.server.give()
        self.assertEqual(self.server.result("status")["root"], earlier)
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "zelqa", ".servers")))
        os.unlink(os.path.join(earlier, "state.sqlite"))
        self.assertEqual(self.server.result("status")["root"], self.server.runner_root())

    # Foreign owners and links anywhere on the way are refused, and nothing is
    # written through a link.
    def test_foreign_and_linked_roots_are_refused(self):
        home = self.server.home
        key = server_key()

        def foreign(path):
            def make():
                os.makedirs(path, 0o755)
                self.server.give()
                os.chown(path, 0, 0)
            return make

        def linked(path, target_is_file=False):
            def make():
                os.makedirs(os.path.dirname(path), 0o700, exist_ok=True)
                if os.path.isdir(path):
                    os.rmdir(path)
                target = os.path.join(home, "elsewhere")
                if target_is_file:
                    with open(target, "w") as handle:
                        handle.write("x")
                else:
                    os.makedirs(target, 0o700, exist_ok=True)
                os.symlink(target, path)
                self.server.give()
            return make

        def then(first, make):
            def both():
                first()
                make()
            return both

        root = os.path.join(home, "zelqa", ".servers", key)
        earlier = os.path.join(home, ".local", "share", "kavrel-personal", key)

        def foreign_earlier():
            os.makedirs(earlier, 0o755)
            sqlite3.connect(os.path.join(earlier, "state.sqlite")).close()
            self.server.give()
            os.chown(earlier, 0, 0)

        cases = [
            ("application folder of another owner", foreign(os.path.join(home, "zelqa")), FOREIGN_APP),
            ("root of another owner", foreign(root), FOREIGN_ROOT),
            ("earlier root of another owner", foreign_earlier, FOREIGN_ROOT),
            ("application folder a link", linked(os.path.join(home, "zelqa")), LINKED_ROOT),
            ("servers folder a link", linked(os.path.join(home, "zelqa", ".servers")), LINKED_ROOT),
            ("root a link", linked(root), LINKED_ROOT),
            ("cache a link", then(self.fresh, linked(os.path.join(root, "cache"))), LINKED_FOLDER),
            ("storage settings a link",
             then(self.fresh_without_settings, linked(os.path.join(root, "storage.conf"), True)), LINKED_STORAGE),
        ]
        for label, make, text in cases:
            with self.subTest(label):
                self.reset_home()
                make()
                self.assertEqual(self.server.ask("status"), {"error": text})
                self.assertEqual(self.server.ask("jobs"), {"error": text})
                elsewhere = os.path.join(home, "elsewhere")
                if os.path.isdir(elsewhere):
                    self.assertEqual(os.listdir(elsewhere), [], "written through a link")

    def fresh(self):
        self.server.result("status")

    def fresh_without_settings(self):
        self.server.result("status")
        os.unlink(os.path.join(self.server.runner_root(), "storage.conf"))

    def reset_home(self):
        home = self.server.home
        for name in os.listdir(home):
            path = os.path.join(home, name)
            if os.path.islink(path) or not os.path.isdir(path):
                os.unlink(path)
            else:
                shutil.rmtree(path)

    # A server key given for a compute node must be well formed and needs a
    # verified allocation of this account.
    def test_server_key_from_the_environment(self):
        cases = [("ABCDEF0123456789", "服务器标识无效"), ("abc", "服务器标识无效"),
                 ("0123456789abcdef", "未核实计算节点分配")]
        for given, text in cases:
            with self.subTest(given):
                self.assertEqual(self.server.ask("status", env={"ZELQA_SERVER_KEY": given}), {"error": text})
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "zelqa", ".servers")))


if __name__ == "__main__":
    unittest.main()
