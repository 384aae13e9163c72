# Fixtures of the runner's file tests: trees in the account's HOME, a tmpfs as
# a second device, and the audit rows of an action.
import json
import os
import stat
import subprocess

from runner_support import RunnerTest, other_account

BLOCKED = "原始数据保护：不能写入、覆盖、移动或删除此路径："
# (relative path, folder, mode, another account's) of a tree whose copies
# must keep no set-id or sticky bit and give no one else write: a copy of
# each keeps mode & 0o755, whoever owned the original.
MODES = [
    ("other-setuid", False, 0o4755, True),
    ("setuid", False, 0o4755, False),
    ("setgid", False, 0o2775, False),
    ("everyone.txt", False, 0o777, False),
    ("private.txt", False, 0o600, False),
    ("plain.txt", False, 0o644, False),
    ("group.txt", False, 0o640, False),
    ("shared", True, 0o1777, False),
    ("shared/open", True, 0o777, False),
    ("shared/open/inner.txt", False, 0o666, False),
    ("team", True, 0o2775, False),
    ("team/tool", False, 0o6755, False),
    ("closed", True, 0o700, False),
]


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

    def moded_tree(self, base):
        """The tree of MODES below `base` (mode 0755), the account's but for the other account's program."""
        other = other_account()
        if os.getuid() != 0 or other is None:
            self.skipTest("needs root and the fixture's second account, the owner of a set-id program")
        self.tree(base, {relative + "/.keep" if folder else relative: relative for relative, folder, _, _ in MODES})
        for relative, _, mode, others in reversed(MODES):
            path = os.path.join(base, relative)
            if others:
                os.chown(path, other.pw_uid, other.pw_gid)
            os.chmod(path, mode)
        os.chmod(base, 0o755)
        return base

    def modes(self, base):
        """Relative path → permission bits of the entries of MODES below `base`, and of `base` as "."."""
        found = {".": stat.S_IMODE(os.lstat(base).st_mode)}
        for relative, _, _, _ in MODES:
            found[relative] = stat.S_IMODE(os.lstat(os.path.join(base, relative)).st_mode)
        return found

    def assert_copied_modes(self, base):
        """The entries of MODES below `base` have the modes a copy keeps."""
        expected = dict({".": 0o755}, **{relative: mode & 0o755 for relative, _, mode, _ in MODES})
        self.assertEqual({path: oct(mode) for path, mode in self.modes(base).items()},
                         {path: oct(mode) for path, mode in expected.items()})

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
