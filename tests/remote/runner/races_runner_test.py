# Paths that change while the runner works on them: swapped for a link or a
# link loop, or moved away, between the runner's check and its use. Each
# request fails in the runner's own words and leaves every file in place.
import json
import os
import unittest

from files_support import FilesTest

LINK_MET = "路径经过链接或链接循环，未完成操作"
MOVED_MEANWHILE = "路径在操作期间被移动、删除或替换，未完成操作；请刷新后重试"
CHANGED = "删除范围或内容已变化，请重新提交；未删除任何文件"
PLACE_TAKEN = "原位置已有文件，不能覆盖"

# The runner's entry with one of its functions wrapped: right after the
# function's `when`-th call the steps change the paths, as another process of
# the account would at that moment. Answers {"result"} or {"error"} and
# whether the change was made.
RACE = r"""
import json, os, sys
import server_delete, server_file_ops, server_workspace, workflow_runner, workspace_fs
case = json.loads(sys.stdin.read())
module = sys.modules[case["module"]]
original = getattr(module, case["function"])
calls = []


def change():
    for step in case["steps"]:
        if step[0] == "aside":
            os.rename(step[1], step[1] + ".aside")
        elif step[0] == "loop":
            os.rename(step[1], step[1] + ".aside")
            os.symlink(os.path.basename(step[1]), step[1])
        else:
            os.symlink(step[2], step[1])


def wrapped(*arguments, **options):
    answer = original(*arguments, **options)
    calls.append(None)
    if len(calls) == case["when"]:
        change()
    return answer


setattr(module, case["function"], wrapped)
try:
    answer = {"result": workflow_runner.dispatch(case["request"])}
except Exception as error:
    answer = {"error": str(error)}
answer["changed"] = len(calls) >= case["when"]
sys.stdout.write(json.dumps(answer, ensure_ascii=False))
"""


class LinkRaces(FilesTest):
    def race(self, module, function, when, steps, action, body):
        case = {"module": module, "function": function, "when": when, "steps": steps,
                "request": {"action": action, "body": body, "accountRef": "ab" * 32}}
        answer = json.loads(self.server.script(RACE, json.dumps(case).encode()))
        self.assertTrue(answer.pop("changed"), "the path was never changed")
        return answer

    def read(self, path):
        with open(path, "rb") as handle:
            return handle.read()

    def ready_trash(self):
        return [item["id"] for item in self.server.result("workspace_files", {"operation": "trash"})]

    # Listing, deleting, copying onto and restoring to a path that changes
    # between the check and the use: the runner's own words, nothing lost,
    # nothing written through a link.
    def test_changed_paths_fail_in_the_runners_words(self):
        base = self.data({"listed/a.txt": "a\n", "gone.txt": "g\n", "moved.txt": "m\n", "target.txt": "t\n",
                          "source.txt": "s\n", "victim.txt": "v\n", "back/b.txt": "b\n", "elsewhere/e.txt": "e\n"})
        deleted = self.server.result("server_delete", {"path": base + "/back", "recursive": True})["trashId"]
        far = self.tree(os.path.join(self.second_device(), "far"), {"f.txt": "f\n"})
        carried = self.server.result("server_delete", {"path": far, "recursive": True})["trashId"]

        def kept(path, data):
            return lambda: self.assertEqual(self.read(path), data)

        def entry_kept(trash_id, name, data):
            def check():
                self.assertIn(trash_id, self.ready_trash())
                self.assertEqual(self.read(os.path.join(self.entry(trash_id)[1], name)), data)
            return check

        # (case, module, function, call after which the paths change, steps, action, body, error, check)
        cases = [
            ("a listed folder becomes a link loop", "server_workspace", "_target", 1,
             [["loop", base + "/listed"]], "server_files", {"operation": "list", "path": base + "/listed"},
             MOVED_MEANWHILE, kept(base + "/listed.aside/a.txt", b"a\n")),
            ("a file to delete goes between its checks", "server_delete", "_kind", 1,
             [["aside", base + "/gone.txt"]], "server_delete", {"path": base + "/gone.txt"},
             CHANGED, kept(base + "/gone.txt.aside", b"g\n")),
            ("a file to delete goes just before its move", "server_delete", "_snapshot", 2,
             [["aside", base + "/moved.txt"]], "server_delete", {"path": base + "/moved.txt"},
             MOVED_MEANWHILE, kept(base + "/moved.txt.aside", b"m\n")),
            ("a copy's target becomes a link to another file", "server_file_ops", "_filler", 1,
             [["aside", base + "/target.txt"], ["link", base + "/target.txt", base + "/victim.txt"]],
             "server_copy", {"path": base + "/target.txt", "source": base + "/source.txt"},
             LINK_MET, kept(base + "/victim.txt", b"v\n")),
            ("a link takes a restore's place", "workspace_fs", "lstat_at", 2,
             [["link", base + "/back", base + "/elsewhere"]], "workspace_restore", {"trashId": deleted},
             PLACE_TAKEN, entry_kept(deleted, "b.txt", b"b\n")),
            ("a link takes the place of a restore from another device", "workspace_fs", "tree_digest", 1,
             [["link", far, base + "/elsewhere"]], "workspace_restore", {"trashId": carried},
             PLACE_TAKEN, entry_kept(carried, "f.txt", b"f\n")),
        ]
        for name, module, function, when, steps, action, body, error, check in cases:
            with self.subTest(name):
                self.assertEqual(self.race(module, function, when, steps, action, body), {"error": error})
                check()
        # The links that took a place are still there, and nothing came through them.
        for link in (base + "/target.txt", base + "/back", far):
            self.assertTrue(os.path.islink(link), link)
        self.assertEqual(self.contents(base + "/elsewhere"), {"e.txt": b"e\n"})
        self.assertEqual(self.ready_trash(), [carried, deleted])


if __name__ == "__main__":
    unittest.main()
