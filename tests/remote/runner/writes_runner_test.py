# Writes and copies: new files are created private, an existing file is
# overwritten only while unchanged and after a verified backup, folders are
# staged and swapped in; earlier requests wait for the user.
import hashlib
import json
import os
import stat
import unittest
import uuid

from files_support import FilesTest

NEED_ABSOLUTE = "写入服务器文件需要绝对路径"
NEED_TEXT = "请提供文本或结构化配置内容"
SAME_FILE = "源文件和目标文件相同"
NOT_REGULAR = "文本或文件写入的目标必须是普通文件；复制目录请提供目录源"
TARGET_CHANGED = "目标文件已变化，原文件未覆盖；请重新提交"
VERSION_MISMATCH = "写入请求版本不匹配"
ALTERED = "写入请求已变化，请重新提交"
PROPOSAL_CHANGED = "拟写入内容已变化，禁止覆盖"
DECIDED = "请求已处理，请刷新"
BAD_BODY = "服务器写入参数不正确"
BY_USER = "覆盖已有文件必须由用户在桌面明确批准，模型不能自行批准"

# A write request of the earlier policy, saved as that runner saved it.
PENDING = r"""
import json, os, sys, time, uuid
import server_file_ops, workflow_runner, workspace_fs
path, text = json.loads(sys.stdin.read())
R = workflow_runner.R
request = {"id": str(uuid.uuid4()), "path": path, "context": None, "created": time.time(), "state": "pending",
           "previous": server_file_ops.signature(os.lstat(path)), "previousTreeSignature": None}
folder = os.path.join(server_file_ops._requests_folder(R), request["id"])
os.mkdir(folder, 0o700)
R.write_whole(os.path.join(folder, "proposed.txt"), text.encode())
request["contentSha256"] = server_file_ops._sha256(text.encode())
request["context"] = {"projectId": "unassigned", "projectName": "未归档项目", "sessionId": "manual",
                      "sessionName": "页面提交"}
request["digest"] = workspace_fs.request_digest(request)
server_file_ops._save(R, request)
sys.stdout.write(json.dumps(request))
"""


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


class Writes(FilesTest):
    # A new file is created with mode 0600; text and structured content are
    # written as given; refused bodies write nothing.
    def test_new_files(self):
        base = self.data({})
        cases = [
            ({"path": base + "/t.txt", "content": "文本\n"}, b"\xe6\x96\x87\xe6\x9c\xac\n"),
            ({"path": base + "/c.json", "content": {"a": [1, "二"]}},
             json.dumps({"a": [1, "二"]}, indent=2, ensure_ascii=False).encode() + b"\n"),
            ({"path": base + "/l.json", "content": []}, b"[]\n"),
        ]
        for body, expected in cases:
            answer = self.server.result("server_write", body)
            self.assertEqual((answer["created"], answer["overwritten"], answer["backup"]), (True, False, None))
            self.assertEqual(read(body["path"]), expected)
            self.assertEqual(stat.S_IMODE(os.stat(body["path"]).st_mode), 0o600)
        refused = [
            ({"path": "data/x.txt", "content": "x"}, NEED_ABSOLUTE),
            ({"path": base + "/../x.txt", "content": "x"}, NEED_ABSOLUTE),
            ({"path": base + "/x.txt", "content": "a\0b"}, NEED_TEXT),
            ({"path": base + "/x.txt", "content": 5}, NEED_TEXT),
            ({"path": base + "/x.txt", "content": "x", "mode": 7}, BAD_BODY),
            ({"path": base, "content": "x"}, NOT_REGULAR),
        ]
        for body, text in refused:
            self.assertEqual(self.server.ask("server_write", body), {"error": text}, body)
        self.assertFalse(os.path.exists(base + "/x.txt"))
        rows = self.server.query("SELECT path FROM workspace_external_files ORDER BY path")
        self.assertEqual(rows, [[base + "/c.json"], [base + "/l.json"], [base + "/t.txt"]])
        self.assertEqual(len(self.audits("server.file_written")), 3)

    # Overwriting keeps the old content as a backup in the context's filing folder.
    def test_overwrite_keeps_a_backup(self):
        base = self.data({"notes.txt": "old\n"})
        context = {"projectId": "p", "sessionId": "s"}
        answer = self.server.result("server_write", {"path": base + "/notes.txt", "content": "new\n",
                                                     "context": context})
        self.assertEqual((answer["created"], answer["overwritten"]), (False, True))
        self.assertEqual(read(base + "/notes.txt"), b"new\n")
        self.assertEqual(read(answer["backup"]), b"old\n")
        filing = self.server.result("workspace_files", {"operation": "contexts"})[0]["path"]
        self.assertEqual(os.path.dirname(os.path.dirname(answer["backup"])),
                         os.path.join(filing, "files", "overwrite-backups"))

    # Copies: a file, a folder over an existing folder (kept as backup), and refusals.
    def test_copies(self):
        base = self.data({"src/a.txt": "A\n", "src/in/b.txt": "B\n", "dst/old.txt": "O\n", "f.txt": "F\n"})
        fifo = base + "/fifo"
        os.mkfifo(fifo)
        self.server.give(base)
        answer = self.server.result("server_copy", {"path": base + "/copy.txt", "source": base + "/f.txt"})
        self.assertTrue(answer["created"])
        self.assertEqual(read(base + "/copy.txt"), b"F\n")
        answer = self.server.result("server_copy", {"path": base + "/dst", "source": base + "/src"})
        self.assertTrue(answer["overwritten"])
        self.assertEqual(self.contents(base + "/dst"), {"a.txt": b"A\n", "in/b.txt": b"B\n"})
        self.assertEqual(self.contents(answer["backup"]), {"old.txt": b"O\n"})
        self.assertEqual([name for name in os.listdir(base) if name.startswith(".")], [])
        refused = [
            ({"path": base + "/f.txt", "source": base + "/f.txt"}, SAME_FILE),
            ({"path": base + "/f.txt", "source": base + "/src"}, NOT_REGULAR),
            ({"path": base + "/dst", "source": base + "/f.txt"}, NOT_REGULAR),
            ({"path": base + "/from-fifo", "source": fifo}, "当前 SSH 账号没有读取此路径的权限"),
        ]
        for body, text in refused:
            self.assertEqual(self.server.ask("server_copy", body), {"error": text}, body)
        self.assertEqual(read(base + "/f.txt"), b"F\n")

    # A folder copy keeps no set-id or sticky bit and gives no one else
    # write, whoever owned the original: another account's set-user-id
    # program does not become the account's own.
    def test_folder_copy_keeps_no_set_id_or_shared_write(self):
        base = self.data({})
        source = self.moded_tree(base + "/src")
        self.server.result("server_copy", {"path": base + "/dst", "source": source})
        self.assert_copied_modes(base + "/dst")
        self.assertEqual(self.contents(base + "/dst"), self.contents(source))


class FullDevice(FilesTest):
    # A write that runs out of room midway puts the old content back from its backup.
    def test_failed_overwrite_is_rolled_back(self):
        base = self.tree(os.path.join(self.second_device("1m"), "data"), {"notes.txt": "old\n" * 1000})
        answer = self.server.ask("server_write", {"path": base + "/notes.txt", "content": "n" * (2 * 1024 * 1024)})
        self.assertEqual(answer, {"error": "写入未完成，原文件已从备份恢复：服务器磁盘空间或配额不足，未完成操作"})
        self.assertEqual(read(base + "/notes.txt"), b"old\n" * 1000)
        failed = self.audits("server.file_write_failed")
        self.assertEqual([row["path"] for row in failed], [base + "/notes.txt"])


class EarlierPolicy(FilesTest):
    def pending(self, path, text):
        return json.loads(self.server.script(PENDING, json.dumps([path, text]).encode()))

    # The user decides: the digest must match, the request and its content be
    # unchanged, and the target still be the file the request saw.
    def test_decisions(self):
        base = self.data({"a.txt": "a\n", "b.txt": "b\n", "c.txt": "c\n", "d.txt": "d\n"})
        first = self.pending(base + "/a.txt", "A\n")
        listed = self.server.result("server_write_requests", {})
        self.assertEqual([(item["id"], item["preview"], item["proposedBytes"]) for item in listed],
                         [(first["id"], "A\n", 2)])
        self.assertEqual(self.server.ask("server_write_requests", {}, actor="agent"), {"error": BY_USER})
        self.assertEqual(self.server.ask("server_write_confirm", {"id": first["id"], "digest": "0" * 64}),
                         {"error": VERSION_MISMATCH})
        answer = self.server.result("server_write_confirm", {"id": first["id"], "digest": first["digest"]})
        self.assertEqual(read(base + "/a.txt"), b"A\n")
        self.assertEqual(read(answer["backup"]), b"a\n")
        self.assertEqual(self.server.ask("server_write_confirm", {"id": first["id"], "digest": first["digest"]}),
                         {"error": DECIDED})

        changed = self.pending(base + "/b.txt", "B\n")
        with open(base + "/b.txt", "a") as handle:
            handle.write("edited\n")
        self.assertEqual(self.server.ask("server_write_confirm", {"id": changed["id"], "digest": changed["digest"]}),
                         {"error": TARGET_CHANGED})
        self.assertEqual(read(base + "/b.txt"), b"b\nedited\n")

        swapped = self.pending(base + "/c.txt", "C\n")
        folder = os.path.join(self.server.runner_root(), "write-requests", swapped["id"])
        self.server.write(os.path.join(folder, "proposed.txt"), "evil\n")
        self.assertEqual(self.server.ask("server_write_confirm", {"id": swapped["id"], "digest": swapped["digest"]}),
                         {"error": PROPOSAL_CHANGED})
        self.assertEqual(read(base + "/c.txt"), b"c\n")

        edited = self.pending(base + "/d.txt", "D\n")
        edited["path"] = base + "/a.txt"
        self.server.write(os.path.join(self.server.runner_root(), "write-requests", edited["id"], "request.json"),
                          json.dumps(edited))
        self.assertEqual(self.server.ask("server_write_confirm", {"id": edited["id"], "digest": edited["digest"]}),
                         {"error": ALTERED})
        self.assertEqual(self.server.result("server_write_reject", {"id": edited["id"]})["state"], "rejected")
        self.assertEqual(read(base + "/a.txt"), b"A\n")
        self.assertEqual(self.server.ask("server_write_reject", {"id": str(uuid.uuid4())}), {"error": DECIDED})
        self.assertEqual(hashlib.sha256(read(base + "/d.txt")).hexdigest(), hashlib.sha256(b"d\n").hexdigest())


if __name__ == "__main__":
    unittest.main()
