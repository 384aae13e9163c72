# Recoverable deletion: paths go to the workspace's trash and come back with
# "workspace_restore", on one device by a move and across devices by a copy
# that is verified before the original goes; a failure never loses a file.
import glob
import json
import os
import signal
import subprocess
import time
import unittest

from files_support import BLOCKED, FilesTest
from runner_support import HANG_SECONDS

MISSING = "删除目标不存在"
NO_MATCH = "未匹配到要删除的路径"
NEEDS_RECURSIVE = "删除目录需要设置 recursive 为 true"
NEED_PATH = "请提供路径和是否递归"
BAD_BODY = "删除参数不正确"
TRASH_INSIDE = "回收站位于待删除目录内，无法将目录移动到自身内部；原文件未删除"
CHANGED = "删除范围或内容已变化，请重新提交；未删除任何文件"
NO_ROOM = "跨文件系统移入回收站需要保存完整副本，空间不足；尚未删除任何文件"
PARTIAL = "部分清理未完成。完整的跨盘回收副本仍保留在回收站，请核对原位置后恢复；不自动重复删除"
DECIDED = "请求已处理，请刷新"
VERSION_MISMATCH = "删除请求版本不匹配"
ALTERED = "删除请求已变化，请重新预览"
NEEDS_CONFIRMATION = "旧请求仍需原有确认，请重新预览"
BY_USER = "删除提醒必须由用户确认，模型不能自行确认"
NO_ENTRY = "回收记录不存在"
PLACE_TAKEN = "原位置已有文件，不能覆盖"
FILES = {"a.txt": "alpha\n", "sub/b.bin": b"\x00\x01" * 5000, "sub/deeper/c.txt": "gamma\n"}

# A request of the earlier policy, saved as that runner saved it: pending until the user decides.
PENDING = r"""
import json, os, sys, time, uuid
import server_delete, workflow_runner, workspace_fs
paths, policy = json.loads(sys.stdin.read())
request = {"id": str(uuid.uuid4()), "paths": paths, "snapshot": server_delete._snapshot(workflow_runner.R, paths),
           "warnings": [], "context": None, "created": time.time(), "state": "pending", "policy": policy}
request["digest"] = workspace_fs.request_digest(request)
server_delete._save(workflow_runner.R, request)
sys.stdout.write(json.dumps(request))
"""


class Trash(FilesTest):
    # A file and a folder on the workspace's device move to the trash and back.
    def test_same_device_round_trip(self):
        base = self.data(FILES)
        before = self.contents(base)
        self.assertEqual(self.server.ask("server_delete", {"path": base}), {"error": NEEDS_RECURSIVE})
        answer = self.server.result("server_delete", {"path": base, "recursive": True, "context": {
            "projectId": "p1"}})
        self.assertEqual(answer["deleted"], [base])
        self.assertTrue(answer["recoverable"])
        self.assertEqual(answer["trashIds"], [answer["trashId"]])
        self.assertFalse(os.path.lexists(base))
        record, content = self.entry(answer["trashId"])
        self.assertEqual((record["absolute"], record["ready"]), (base, True))
        self.assertEqual(self.contents(content), before)
        request = self.request_file(record["request"])
        self.assertEqual((request["state"], request["trashIds"], request["policy"]),
                         ("complete", [answer["trashId"]], "registered-paths-v1"))
        self.assertEqual(request["snapshot"]["entries"], 6)
        self.assertEqual(request["snapshot"]["bytes"], 10000 + 12)
        self.assertEqual([item["id"] for item in self.server.result("workspace_files", {"operation": "trash"})],
                         [answer["trashId"]])
        self.assertEqual(self.audits("server.deleted")[0]["paths"], [base])

        os.mkdir(base)
        self.server.give()
        self.assertEqual(self.server.ask("workspace_restore", {"trashId": answer["trashId"]}),
                         {"error": PLACE_TAKEN})
        os.rmdir(base)
        self.server.result("workspace_restore", {"trashId": answer["trashId"]})
        self.assertEqual(self.contents(base), before)
        self.assertEqual(self.server.result("workspace_files", {"operation": "trash"}), [])
        self.assertEqual(self.server.ask("workspace_restore", {"trashId": answer["trashId"]}), {"error": NO_ENTRY})
        self.assertEqual(self.audits("workspace.restored")[0]["path"], base)

    # A place that became protected after the deletion takes nothing back; the entry stays.
    def test_restore_into_protected_place(self):
        base = self.data({"keep/a.txt": "a\n"})
        answer = self.server.result("server_delete", {"path": base + "/keep/a.txt"})
        self.protect(base + "/keep")
        self.assertEqual(self.server.ask("workspace_restore", {"trashId": answer["trashId"]}),
                         {"error": BLOCKED + base + "/keep/a.txt"})
        self.assertEqual(os.listdir(base + "/keep"), [])
        with open(self.entry(answer["trashId"])[1], "rb") as handle:
            self.assertEqual(handle.read(), b"a\n")

    # Requests that name nothing, or the wrong thing, delete nothing.
    def test_refused_requests(self):
        base = self.data(FILES)
        before = self.contents(base)
        cases = [
            ({"path": base + "/missing"}, MISSING),
            ({"path": base + "/*.none"}, NO_MATCH),
            ({"path": base + "/sub"}, NEEDS_RECURSIVE),
            ({"path": "data/a.txt"}, NEED_PATH),
            ({"path": base + "/a.txt", "recursive": "yes"}, NEED_PATH),
            ({"path": base + "/a.txt", "force": True}, BAD_BODY),
            ({"path": os.path.dirname(self.server.workspace()), "recursive": True}, TRASH_INSIDE),
        ]
        self.server.result("status")
        for body, text in cases:
            self.assertEqual(self.server.ask("server_delete", body), {"error": text}, body)
        self.assertEqual(self.contents(base), before)
        self.assertTrue(os.path.isdir(self.server.workspace()))

    # A pattern that matches a folder and a file inside it trashes the folder only.
    def test_nested_matches_collapse(self):
        base = self.data({"data1/d.txt": "d\n", "keep.txt": "k\n"})
        answer = self.server.result("server_delete", {"path": base + "/**/d*", "recursive": True})
        self.assertEqual(answer["deleted"], [base + "/data1"])
        self.assertEqual(len(answer["trashIds"]), 1)
        record, content = self.entry(answer["trashId"])
        self.assertEqual(self.contents(content), {"d.txt": b"d\n"})
        self.assertEqual(self.contents(base), {"keep.txt": b"k\n"})
        request = self.request_file(record["request"])
        self.assertEqual(request["warnings"], ["使用通配符，将处理所有匹配文件", "递归处理目录及其中所有文件"])


class AcrossDevices(FilesTest):
    # From another device the trash keeps a verified copy; restore copies it back.
    def test_copy_verify_remove_and_restore(self):
        base = self.tree(os.path.join(self.second_device(), "run"), FILES)
        before = self.contents(base)
        answer = self.server.result("server_delete", {"path": base, "recursive": True})
        self.assertFalse(os.path.lexists(base))
        record, content = self.entry(answer["trashId"])
        self.assertTrue(record["ready"])
        self.assertEqual(self.contents(content), before)
        self.assertEqual(os.stat(content).st_dev, os.stat(self.server.home).st_dev)
        self.server.result("workspace_restore", {"trashId": answer["trashId"]})
        self.assertEqual(self.contents(base), before)
        self.assertNotEqual(os.stat(base).st_dev, os.stat(self.server.home).st_dev)
        self.assertEqual(os.listdir(os.path.join(self.server.workspace(), ".trash")), [])

    # The trash's copy from another device, and the copy a restore puts back
    # there, keep no set-id or sticky bit and give no one else write.
    def test_copies_keep_no_set_id_or_shared_write(self):
        base = self.moded_tree(os.path.join(self.second_device(), "run"))
        before = self.contents(base)
        answer = self.server.result("server_delete", {"path": base, "recursive": True})
        self.assert_copied_modes(self.entry(answer["trashId"])[1])
        self.server.result("workspace_restore", {"trashId": answer["trashId"]})
        self.assert_copied_modes(base)
        self.assertEqual(self.contents(base), before)

    # When the originals cannot all be removed, the request is partial, the
    # full copy stays in the trash, and every file is somewhere.
    def test_interrupted_removal_is_partial_and_loses_nothing(self):
        base = self.tree(os.path.join(self.second_device(), "run"), FILES)
        before = self.contents(base)
        os.chmod(os.path.join(base, "sub", "deeper"), 0o555)
        answer = self.server.ask("server_delete", {"path": base, "recursive": True})
        self.assertEqual(answer, {"error": PARTIAL})
        left = self.contents(base)
        self.assertIn("sub/deeper/c.txt", left)
        self.assertEqual(left, {name: data for name, data in before.items() if name in left})
        requests = glob.glob(os.path.join(self.server.runner_root(), "delete-requests", "*.json"))
        self.assertEqual(len(requests), 1)
        with open(requests[0]) as handle:
            request = json.load(handle)
        self.assertEqual((request["state"], request["error"]), ("partial", PARTIAL))
        record, content = self.entry(request["trashIds"][0])
        self.assertTrue(record["ready"])
        self.assertEqual(self.contents(content), before)
        self.assertEqual(self.audits("server.delete_failed")[0]["state"], "partial")

    # A runner killed in the middle of a move across devices leaves every
    # file either in place or in a complete, ready trash copy.
    def test_killed_runner_loses_nothing(self):
        base = self.tree(os.path.join(self.second_device(), "run"),
                         {"part%d/f%04d.txt" % (index % 4, index): "%d\n" % index * 500 for index in range(2000)})
        before = self.contents(base)
        request = json.dumps({"action": "server_delete", "accountRef": "ab" * 32,
                              "body": {"path": base, "recursive": True}}).encode()
        runner = subprocess.Popen(self.as_account(["/usr/bin/python3", "-B", self.server.runner]),
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(self.end_group, runner)
        runner.stdin.write(request)
        runner.stdin.close()
        deadline = time.monotonic() + HANG_SECONDS
        while runner.poll() is None and sum(len(files) for _, _, files in os.walk(base)) == len(before):
            self.assertLess(time.monotonic(), deadline, "the deletion never began removing")
        self.end_group(runner)
        left = self.contents(base) if os.path.isdir(base) else {}
        self.assertEqual(left, {name: data for name, data in before.items() if name in left})
        trash = os.path.join(self.server.workspace(), ".trash")
        entries = [self.entry(name) for name in os.listdir(trash)]
        self.assertEqual(len(entries), 1)
        record, content = entries[0]
        if len(left) < len(before):
            self.assertTrue(record["ready"])
            self.assertEqual(self.contents(content), before)
        listed = self.server.result("workspace_files", {"operation": "trash"})
        self.assertEqual(len(listed), 1 if record["ready"] else 0)

    def end_group(self, process):
        """Kills the runner and everything in its process group, and waits until they are gone."""
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            return
        process.wait()
        deadline = time.monotonic() + HANG_SECONDS
        while True:
            try:
                os.killpg(process.pid, 0)
            except ProcessLookupError:
                return
            self.assertLess(time.monotonic(), deadline, "the runner outlived SIGKILL")
            time.sleep(0.01)

    # A copy that cannot fit on the trash's device is refused before anything moves.
    def test_no_room_for_the_copy(self):
        self.second_device("1m", self.server.home)
        base = self.tree(os.path.join(self.server.root, "disk"), {"big.bin": b"\x01" * (2 * 1024 * 1024)})
        os.chmod(os.path.join(self.server.root, "disk"), 0o755)
        self.assertEqual(self.server.ask("server_delete", {"path": base + "/big.bin"}), {"error": NO_ROOM})
        self.assertEqual(os.path.getsize(base + "/big.bin"), 2 * 1024 * 1024)
        self.assertEqual(os.listdir(os.path.join(self.server.workspace(), ".trash")), [])


class Rollback(FilesTest):
    # A deletion that fails part way moves what it had already moved back out
    # of the trash: every file is where it was, whole. Only the verified copy
    # of another device's path whose removal had begun stays in the trash.
    def test_failure_mid_delete_leaves_every_item_in_place(self):
        cases = [
            # The second of two moves is refused: its folder is read-only.
            ("a move refused", "b", False),
            # The same-device path has moved when the other device's original cannot be removed.
            ("a removal across devices refused", "mnt", True),
        ]
        for name, second, across in cases:
            with self.subTest(name):
                base = os.path.join(self.server.home, "rollback-" + second)
                os.makedirs(os.path.join(base, second))
                if across:
                    self.second_device(mount=os.path.join(base, second))
                self.tree(base, {"a/x.txt": "first\n", second + "/x.txt": "second\n"})
                os.chmod(os.path.join(base, second), 0o555)
                before = self.contents(base)
                answer = self.server.ask("server_delete", {"path": base + "/*/x.txt"})
                self.assertIn("error", answer)
                self.assertEqual(self.contents(base), before)
                trash = os.path.join(self.server.workspace(), ".trash")
                kept = [self.entry(ident)[0]["absolute"] for ident in os.listdir(trash)]
                self.assertEqual(kept, [os.path.join(base, second, "x.txt")] if across else [])
                # The newest audit row comes first.
                self.assertEqual(self.audits("server.delete_failed")[0]["state"], "partial" if across else "failed")
                if across:
                    self.assertEqual(answer, {"error": PARTIAL})


class EarlierPolicy(FilesTest):
    def pending(self, paths, policy="registered-paths-v1"):
        return json.loads(self.server.script(PENDING, json.dumps([paths, policy]).encode()))

    # The user decides a pending request: only with its digest, only once, only unchanged.
    def test_decisions(self):
        base = self.data({"one.txt": "1\n", "two.txt": "2\n", "three.txt": "3\n"})
        first = self.pending([base + "/one.txt"])
        second = self.pending([base + "/two.txt"], "notice-v1")
        third = self.pending([base + "/three.txt"])
        listed = self.server.result("server_delete_requests", {})
        self.assertEqual([item["id"] for item in listed], [third["id"], second["id"], first["id"]])
        self.assertEqual(self.server.ask("server_delete_requests", {}, actor="agent"), {"error": BY_USER})
        cases = [
            ("server_delete_confirm", {"id": first["id"], "digest": "0" * 64}, VERSION_MISMATCH),
            ("server_delete_notified", {"id": first["id"], "digest": first["digest"]}, NEEDS_CONFIRMATION),
            ("server_delete_confirm", {"id": first["id"]}, BAD_BODY),
            ("server_delete_reject", {"id": "../x"}, BAD_BODY),
        ]
        for action, body, text in cases:
            self.assertEqual(self.server.ask(action, body), {"error": text}, (action, body))
        self.assertTrue(os.path.exists(base + "/one.txt"))

        answer = self.server.result("server_delete_notified", {"id": second["id"], "digest": second["digest"]})
        self.assertFalse(os.path.exists(base + "/two.txt"))
        self.assertEqual(len(answer["trashIds"]), 1)
        self.assertEqual(len(self.audits("server.delete_notice_displayed")), 1)
        self.assertEqual(self.server.ask("server_delete_notified", {"id": second["id"], "digest": second["digest"]}),
                         {"error": DECIDED})

        self.assertEqual(self.server.result("server_delete_reject", {"id": third["id"]})["state"], "rejected")
        self.assertTrue(os.path.exists(base + "/three.txt"))
        self.assertEqual(self.server.ask("server_delete_confirm", {"id": third["id"], "digest": third["digest"]}),
                         {"error": DECIDED})

        # Changed since it was shown: nothing is deleted.
        with open(base + "/one.txt", "a") as handle:
            handle.write("more\n")
        self.assertEqual(self.server.ask("server_delete_confirm", {"id": first["id"], "digest": first["digest"]}),
                         {"error": CHANGED})
        self.assertTrue(os.path.exists(base + "/one.txt"))

    # A request edited on disk is refused even with its recorded digest.
    def test_edited_request(self):
        base = self.data({"one.txt": "1\n", "other.txt": "2\n"})
        request = self.pending([base + "/one.txt"])
        path = os.path.join(self.server.runner_root(), "delete-requests", request["id"] + ".json")
        request["paths"] = [base + "/other.txt"]
        self.server.write(path, json.dumps(request))
        self.assertEqual(self.server.ask("server_delete_confirm", {"id": request["id"], "digest": request["digest"]}),
                         {"error": ALTERED})
        self.assertEqual(sorted(os.listdir(base)), ["one.txt", "other.txt"])


if __name__ == "__main__":
    unittest.main()
