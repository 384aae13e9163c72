# Reading files within the account's rights: pages that never cut a UTF-8
# character, versions, listings; and hostile paths that every action refuses
# without hanging and without reaching outside.
import os
import subprocess
import time
import unittest

from files_support import FilesTest
from runner_support import HANG_SECONDS

BAD_PAGE = "读取位置或分页大小无效"
BINARY = "这是二进制文件，不能作为文本预览"
VERSION_CHANGED = "文件版本已改变，请从头读取或重新核实偏移位置"
TOO_LARGE = "文本预览最多 1 MB；大文件请查看文件信息"
NOT_REGULAR = "只能预览普通文本文件"
LINKED = "路径经过链接，未执行操作"
NOT_RELATIVE = "写入和删除只能使用工作文件夹内的相对路径"
MISSING = "路径不存在"
MOVING = "路径在核对保护范围时发生变化，未执行修改"
BAD_BODY = "文件操作参数不正确"
WRITE_NOT_REGULAR = "文本或文件写入的目标必须是普通文件；复制目录请提供目录源"
# One character of each UTF-8 width.
MIXED = "aé中😀"


class Reading(FilesTest):
    def read(self, path, **page):
        return self.server.result("server_files", dict(page, operation="read", path=path))

    # Pages of 8192 bytes from any offset start and end on character
    # boundaries, and together give back the whole text.
    def test_pages_keep_characters_whole(self):
        text = MIXED * 5000
        path = self.data({"mixed.txt": text}) + "/mixed.txt"
        page = self.read(path, offset=2, limit=8192)
        self.assertEqual(page["offset"], 3)
        self.assertTrue(page["text"].startswith("中😀a"))
        self.assertLessEqual(page["nextOffset"] - page["offset"], 8192)
        collected, offset, pages = "", 0, 0
        while offset is not None:
            page = self.read(path, offset=offset, limit=8192)
            self.assertEqual(page["offset"], offset)
            self.assertNotIn("\ufffd", page["text"])
            collected += page["text"]
            offset = page["nextOffset"]
            pages += 1
            self.assertLess(pages, 100)
        self.assertEqual(collected, text)
        for offset in range(1, 10):
            page = self.read(path, offset=offset, limit=4)
            self.assertNotIn("\ufffd", page["text"], offset)
            self.assertGreater(len(page["text"]), 0, offset)

    # Versions, the byte-order mark, binary files and page bounds.
    def test_versions_and_bounds(self):
        base = self.data({"bom.txt": "\ufeffhello\n", "bin.dat": b"ab\0cd", "big.txt": "x" * (1024 * 1024 + 1)})
        page = self.read(base + "/bom.txt", limit=64)
        self.assertEqual((page["text"], page["nextOffset"], page["size"]), ("hello\n", None, 9))
        self.assertEqual(self.read(base + "/bom.txt", version=page["version"])["text"], "hello\n")
        with open(base + "/bom.txt", "a") as handle:
            handle.write("more\n")
        cases = [
            ({"path": base + "/bom.txt", "version": page["version"]}, VERSION_CHANGED),
            ({"path": base + "/bin.dat"}, BINARY),
            ({"path": base + "/big.txt"}, TOO_LARGE),
            ({"path": base + "/bom.txt", "limit": 3}, BAD_PAGE),
            ({"path": base + "/bom.txt", "limit": 65537}, BAD_PAGE),
            ({"path": base + "/bom.txt", "offset": -1}, BAD_PAGE),
            ({"path": base + "/bom.txt", "offset": 100}, BAD_PAGE),
            ({"path": base + "/bom.txt", "limit": "8"}, BAD_PAGE),
            ({"path": base + "/none.txt"}, MISSING),
            ({"path": "bom.txt"}, BAD_BODY),
            ({"path": base + "/bom.txt", "serverId": "srv"}, BAD_BODY),
        ]
        for body, text in cases:
            self.assertEqual(self.server.ask("server_files", dict(body, operation="read")), {"error": text}, body)
        # The agent reads in pages even without asking for one.
        page = self.server.result("server_files", {"operation": "read", "path": base + "/big.txt"}, actor="agent")
        self.assertEqual((len(page["text"]), page["nextOffset"]), (8192, 8192))
        os.chmod(base + "/bin.dat", 0)
        self.assertEqual(self.server.ask("server_files", {"operation": "read", "path": base + "/bin.dat"}),
                         {"error": "当前 SSH 账号没有读取此路径的权限"})

    # A listing pages by 500 names and marks links; stat answers size and kind.
    def test_listing(self):
        base = self.data({"n%03d.txt" % index: "%d" % index for index in range(501)})
        os.symlink("/etc", base + "/zlink")
        self.server.give(base)
        first = self.server.result("server_files", {"operation": "list", "path": base})
        self.assertEqual((len(first["files"]), first["fileCount"], first["nextOffset"]), (500, 502, 500))
        second = self.server.result("server_files", {"operation": "list", "path": base, "offset": 500})
        self.assertEqual([(item["name"], item["linked"], item["directory"]) for item in second["files"]],
                         [("n500.txt", False, False), ("zlink", True, False)])
        self.assertIsNone(second["nextOffset"])
        self.assertEqual(self.server.result("server_files", {"operation": "stat", "path": base + "/n100.txt"}),
                         {"path": base + "/n100.txt", "directory": False, "size": 3, "readOnly": True})
        # The agent's conversation context rides along and changes nothing.
        context = {"projectId": "p1", "sessionId": "conv-1"}
        self.assertEqual(self.server.result("server_files", {"operation": "stat", "path": base + "/n100.txt",
                                                             "context": context}, actor="agent"),
                         {"path": base + "/n100.txt", "directory": False, "size": 3, "readOnly": True})


class HostilePaths(FilesTest):
    # Links out of the root, "..", FIFOs and links in the middle of a path:
    # each refused at once, nothing outside touched.
    def test_table(self):
        outside = self.tree(os.path.join(self.server.home, "outside"), {"secret.txt": "keep\n"})
        self.server.result("workspace_files", {"operation": "mkdir", "path": "files/real"})
        files = os.path.join(self.server.workspace(), "files")
        os.symlink(outside, os.path.join(files, "out"))
        os.symlink(outside + "/secret.txt", os.path.join(files, "real", "final"))
        os.mkfifo(os.path.join(files, "real", "fifo"))
        self.server.give()
        fifo = os.path.join(files, "real", "fifo")
        cases = [
            ("workspace_files", {"operation": "read", "path": "files/out/secret.txt"}, LINKED),
            ("workspace_files", {"operation": "read", "path": "files/real/final"}, LINKED),
            ("workspace_files", {"operation": "read", "path": "../outside/secret.txt"}, NOT_RELATIVE),
            ("workspace_files", {"operation": "mkdir", "path": "files/../../x"}, NOT_RELATIVE),
            ("workspace_files", {"operation": "mkdir", "path": "files\\x"}, NOT_RELATIVE),
            ("workspace_files", {"operation": "mkdir", "path": "files/out/new"}, LINKED),
            ("workspace_files", {"operation": "move", "path": "files/real", "destination": "files/out/real"},
             LINKED),
            ("workspace_files", {"operation": "delete", "path": "files/out/secret.txt"}, LINKED),
            ("workspace_files", {"operation": "read", "path": "files/real/fifo"}, NOT_REGULAR),
            ("server_files", {"operation": "read", "path": fifo}, NOT_REGULAR),
            ("server_files", {"operation": "list", "path": files + "/out"}, LINKED),
            ("server_write", {"path": files + "/out/secret.txt", "content": "x"}, LINKED),
            ("server_write", {"path": files + "/real/final", "content": "x"}, WRITE_NOT_REGULAR),
            ("server_write", {"path": fifo, "content": "x"}, WRITE_NOT_REGULAR),
            ("server_copy", {"path": files + "/real/c.txt", "source": files + "/out/secret.txt"}, LINKED),
            ("server_copy", {"path": files + "/out/c.txt", "source": outside + "/secret.txt"}, LINKED),
            ("server_delete", {"path": files + "/out/secret.txt"}, LINKED),
            ("workspace_config", {"path": "../configs/x.json", "format": "json", "content": {}}, NOT_RELATIVE),
            ("workspace_script", {"path": "/tmp/x.sh", "content": "x"}, NOT_RELATIVE),
        ]
        started = time.monotonic()
        answers = self.server.batch([{"action": action, "body": body, "accountRef": "ab" * 32}
                                     for action, body, _ in cases])
        self.assertLess(time.monotonic() - started, HANG_SECONDS)
        for (action, body, text), answer in zip(cases, answers):
            self.assertEqual(answer, {"error": text}, (action, body))
        self.assertEqual(self.contents(outside), {"secret.txt": b"keep\n"})
        self.assertTrue(os.path.islink(os.path.join(files, "real", "final")))

    # A folder swapped for a link while writes go on: every write lands in
    # the real folder or is refused, never behind the link.
    def test_folder_swapped_to_a_link_during_writes(self):
        outside = self.tree(os.path.join(self.server.home, "outside"), {})
        base = self.data({"dir/seed.txt": "s\n"})
        swapper = subprocess.Popen(self.as_account(["/usr/bin/python3", "-c", SWAPPER, base, outside]),
                                   stdout=subprocess.PIPE)
        self.addCleanup(swapper.stdout.close)
        self.addCleanup(swapper.kill)
        self.assertEqual(swapper.stdout.readline(), b"swapping\n")
        requests = [{"action": "server_write", "accountRef": "ab" * 32,
                     "body": {"path": "%s/dir/f%02d.txt" % (base, index), "content": "%d\n" % index}}
                    for index in range(60)]
        answers = self.server.batch(requests)
        with open(os.path.join(self.server.home, "stop"), "w"):
            pass
        swapper.wait(HANG_SECONDS)
        self.assertEqual(os.listdir(outside), [])
        self.assertTrue(os.path.isdir(base + "/dir") and not os.path.islink(base + "/dir"))
        written = set(os.listdir(base + "/dir"))
        for index, answer in enumerate(answers):
            name = "f%02d.txt" % index
            if "result" in answer:
                self.assertIn(name, written)
            else:
                self.assertIn(answer["error"], (LINKED, MISSING, MOVING), answer)


# Swaps the folder "dir" with a link to the outside folder until HOME/stop
# appears (or a bound only a hang reaches), then leaves the real folder.
SWAPPER = r"""
import os, sys, time
base, outside = sys.argv[1], sys.argv[2]
folder, kept, link = base + "/dir", base + "/dir.real", base + "/dir.link"
stop = os.path.join(os.environ["HOME"], "stop")
deadline = time.monotonic() + 300
print("swapping", flush=True)
while not os.path.exists(stop) and time.monotonic() < deadline:
    os.rename(folder, kept)
    os.symlink(outside, link)
    os.rename(link, folder)
    os.unlink(folder)
    os.rename(kept, folder)
"""


if __name__ == "__main__":
    unittest.main()
