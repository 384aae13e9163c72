# The protection list: only the user changes it, and no write, copy, move or
# deletion of the runner reaches a protected path, under any other name.
import os
import unittest

from files_support import BLOCKED, FilesTest

BAD_BODY = "保护路径参数不正确"
NO_PATH = "请输入原始数据的绝对路径"
NOT_ABSOLUTE = "保护路径必须是绝对路径"
NOT_EXISTING = "请选择已有的普通文件或目录"
BY_USER = "原始数据保护列表只能由用户在服务器管理中修改"
UNVERIFIABLE = "无法核对硬链接的原始数据保护范围，未执行修改"


class ProtectionList(FilesTest):
    # Bad bodies and paths are refused; an entry is kept once; only the user changes the list.
    def test_changes(self):
        raw = self.data({"reads.fq": "ACGT\n"})
        fifo = os.path.join(self.server.home, "pipe")
        os.mkfifo(fifo)
        self.server.give()
        cases = [
            ({}, BAD_BODY),
            ({"path": raw, "extra": 1}, BAD_BODY),
            ({"path": 7}, NO_PATH),
            ({"path": "  "}, NO_PATH),
            ({"path": raw + "\n"}, NO_PATH),
            ({"path": "data/reads.fq"}, NOT_ABSOLUTE),
            ({"path": raw + "/missing"}, NOT_EXISTING),
            ({"path": fifo}, NOT_EXISTING),
        ]
        for body, text in cases:
            self.assertEqual(self.server.ask("protected_path_add", body), {"error": text}, body)
        self.assertEqual(self.server.ask("protected_path_add", {"path": raw}, actor="agent"), {"error": BY_USER})
        self.assertEqual(self.server.result("protected_paths", {}, actor="agent"), [])
        listed = self.protect(raw + "/")
        again = self.protect(raw)
        self.assertEqual(listed, again)
        self.assertEqual([(entry["path"], entry["resolved"], entry["directory"]) for entry in again],
                         [(raw, raw, True)])
        self.assertEqual(self.server.ask("protected_path_remove", {"path": raw}, actor="agent"),
                         {"error": BY_USER})
        self.assertEqual(self.server.result("protected_path_remove", {"path": raw}), [])
        self.assertEqual(self.audits("protection.added"), [{"path": raw}, {"path": raw}])
        self.assertEqual(self.audits("protection.removed"), [{"path": raw}])


class Refusals(FilesTest):
    # Every changing action on a protected path, or on another name of it, is
    # refused with an audit row and leaves the data as it was.
    def test_each_action_on_protected_data_is_refused_and_audited(self):
        raw = self.data({"reads.fq": "ACGT\n", "sub/more.fq": "TTTT\n"})
        outside = os.path.join(self.server.home, "outside")
        os.mkdir(outside)
        os.link(os.path.join(raw, "reads.fq"), os.path.join(outside, "hard.fq"))
        os.symlink(raw, os.path.join(outside, "soft"))
        with open(os.path.join(outside, "free.txt"), "w") as handle:
            handle.write("free\n")
        self.server.give()
        self.protect(raw)
        before = self.contents(raw)
        cases = [
            ("server_delete", {"path": raw + "/reads.fq"}, raw + "/reads.fq"),
            ("server_delete", {"path": raw + "/sub", "recursive": True}, raw + "/sub"),
            ("server_delete", {"path": self.server.home, "recursive": True}, self.server.home),
            ("server_delete", {"path": outside + "/hard.fq"}, outside + "/hard.fq"),
            ("server_delete", {"path": outside + "/*.fq"}, outside + "/hard.fq"),
            ("server_delete", {"path": outside, "recursive": True}, outside + "/hard.fq"),
            ("server_write", {"path": raw + "/new.txt", "content": "x"}, raw + "/new.txt"),
            ("server_write", {"path": outside + "/hard.fq", "content": "x"}, outside + "/hard.fq"),
            ("server_copy", {"path": raw + "/reads.fq", "source": outside + "/free.txt"}, raw + "/reads.fq"),
            ("server_copy", {"path": outside + "/hard.fq", "source": outside + "/free.txt"},
             outside + "/hard.fq"),
        ]
        for action, body, shown in cases:
            self.assertEqual(self.server.ask(action, body), {"error": BLOCKED + shown}, (action, body))
        self.assertEqual(self.contents(raw), before)
        self.assertTrue(os.path.exists(os.path.join(outside, "hard.fq")))
        blocked = self.audits("protection.blocked")
        self.assertEqual(sorted(row["path"] for row in blocked), sorted(shown for _, _, shown in cases))
        self.assertTrue(all(row["protected"] == raw for row in blocked))
        # A path that only reaches the protected folder through a link is protected by its resolved form.
        self.assertEqual(self.server.ask("server_delete", {"path": outside + "/soft"}),
                         {"error": BLOCKED + outside + "/soft"})

    # A folder protected through a link stays protected by the folder the link
    # led to when it was added: once the link points elsewhere, nothing written
    # by the folder's own path reaches it.
    def test_folder_protected_through_a_link_that_moved(self):
        raw = self.data({"reads.fq": "ACGT\n"})
        other = self.tree(os.path.join(self.server.home, "other"), {"note.txt": "other\n"})
        link = os.path.join(self.server.home, "raw-link")
        os.symlink(raw, link)
        self.server.give()
        self.assertEqual([entry["resolved"] for entry in self.protect(link)], [raw])
        os.remove(link)
        os.symlink(other, link)
        self.server.give()
        before = self.contents(raw)
        cases = [
            ("server_write", {"path": raw + "/new.txt", "content": "x"}, raw + "/new.txt"),
            ("server_write", {"path": raw + "/reads.fq", "content": "x"}, raw + "/reads.fq"),
            ("server_copy", {"path": raw + "/copied.txt", "source": other + "/note.txt"}, raw + "/copied.txt"),
            ("server_delete", {"path": raw + "/reads.fq"}, raw + "/reads.fq"),
        ]
        for action, body, shown in cases:
            with self.subTest(action=action, path=body["path"]):
                self.assertEqual(self.server.ask(action, body), {"error": BLOCKED + shown})
        self.assertEqual(self.contents(raw), before)
        self.assertEqual(sorted((row["path"], row["protected"]) for row in self.audits("protection.blocked")),
                         sorted((shown, link) for _, _, shown in cases))

    # Protected data inside the workspace cannot be moved or trashed from there either.
    def test_workspace_moves_and_deletes(self):
        self.server.result("workspace_files", {"operation": "mkdir", "path": "files/raw"})
        raw = os.path.join(self.server.workspace(), "files", "raw")
        self.protect(raw)
        for body in ({"operation": "move", "path": "files/raw", "destination": "files/elsewhere"},
                     {"operation": "move", "path": "files", "destination": "moved"},
                     {"operation": "delete", "path": "files/raw"}):
            self.assertIn(BLOCKED, self.server.ask("workspace_files", body).get("error", ""), body)
        self.assertTrue(os.path.isdir(raw))

    # A file with several links whose protected folder cannot be read is not changed.
    def test_unverifiable_hard_link(self):
        raw = self.data({"closed/reads.fq": "ACGT\n"})
        other = os.path.join(self.server.home, "other.fq")
        os.link(os.path.join(raw, "closed", "reads.fq"), other)
        self.server.give()
        self.protect(raw)
        os.chmod(os.path.join(raw, "closed"), 0o000)
        self.addCleanup(os.chmod, os.path.join(raw, "closed"), 0o700)
        self.assertEqual(self.server.ask("server_write", {"path": other, "content": "x"}),
                         {"error": UNVERIFIABLE})
        with open(other) as handle:
            self.assertEqual(handle.read(), "ACGT\n")


if __name__ == "__main__":
    unittest.main()
