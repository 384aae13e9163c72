# Fixtures of the runner's file tests: trees in the account's HOME, a tmpfs as
# a second device, and the audit rows of an action.
import json
import os
import subprocess

from runner_support import RunnerTest

BLOCKED = "原始数据保护：不能写入、覆盖、移动或删除此路径："


class FilesTest(RunnerTest):
    def tree(self, base, files):
        """Creates `files` (relative path → text or bytes) below `base`, owned by the account; `base`."""
        os.makedirs(base, exist_ok=True)
        for relative, data in files.items():
            path = os.path.join(base, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as handle:
                handle.write(data.encode("utf-8") if isinstance(data, str) else data)
        self.server.give()
        self.server.give(base)
        return base

    def data(self, files):
        return self.tree(os.path.join(self.server.home, "data"), files)

    def contents(self, base):
        """Relative path → bytes of every regular file below `base`."""
        found = {}
        for top, _, files in os.walk(base):
            for name in files:
                path = os.path.join(top, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as handle:
                        found[os.path.relpath(path, base)] = handle.read()
        return found

    def second_device(self, size="64m", mount=None):
        """A tmpfs of the account at `mount` (a new folder by default), mounted by root for this test."""
        if os.getuid() != 0:
            self.skipTest("needs root: a second device is a tmpfs that root mounts")
        if mount is None:
            mount = os.path.join(self.server.root, "other-device")
            os.mkdir(mount, 0o755)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", mount], check=True)
        self.addCleanup(lambda: subprocess.run(["umount", "-l", mount], check=False))
        os.chown(mount, self.server.account.pw_uid, self.server.account.pw_gid)
        self.assertNotEqual(os.stat(mount).st_dev, os.stat(self.server.root).st_dev)
        return mount

    def audits(self, action):
        return [row["detail"] for row in self.server.result("audit") if row["action"] == action]

    def entry(self, trash_id):
        """The record and the content path of a trash entry."""
        folder = os.path.join(self.server.workspace(), ".trash", trash_id)
        with open(os.path.join(folder, "record.json")) as handle:
            return json.load(handle), os.path.join(folder, "content")

    def request_file(self, ident):
        path = os.path.join(self.server.runner_root(), "delete-requests", ident + ".json")
        with open(path) as handle:
            return json.load(handle)

    def as_account(self, argv):
        """A command line that runs `argv` in the account with the server's environment."""
        prefix = ["runuser", "-u", self.server.account.pw_name, "--"] if os.getuid() == 0 else []
        env = ["%s=%s" % item for item in self.server.environment().items()]
        return prefix + ["/usr/bin/env", "-i"] + env + argv

    def protect(self, path):
        return self.server.result("protected_path_add", {"path": path})
