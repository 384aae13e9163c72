# Workspace operations: folders, moves that carry task locations and sources
# along, search, contexts, saved configurations and scripts, and deletion to
# the trash; paths are relative to the workspace or to a context's filing.
import hashlib
import json
import os
import unittest

from files_support import FilesTest
from runner_support import StandaloneTest

OCCUPIED = "目标位置已有文件，不能覆盖"
INTO_ITSELF = "不能把目录移动到它自身内部"
BAD_BODY = "文件操作参数不正确"
NEED_TEXT = "请提供文本或结构化配置内容"
CONTEXT = {"projectId": "proj-1", "projectName": "项目一", "sessionId": "sess-1", "sessionName": "对话"}

LOCATE = r"""
import json, sys, task_controller, workflow_runner
job, path = json.loads(sys.stdin.read())
db = task_controller.database()
with db:
    db.execute("INSERT INTO job_locations (job_id, path) VALUES (?, ?)", (job, path))
"""


class Operations(FilesTest):
    def files(self, body):
        return self.server.result("workspace_files", body)

    # A move carries task locations, sources and external rows; it never
    # overwrites and never goes into itself.
    def test_mkdir_and_move(self):
        self.files({"operation": "mkdir", "path": "files/a/b"})
        self.files({"operation": "mkdir", "path": "files/taken"})
        workspace = self.server.workspace()
        self.assertTrue(os.path.isdir(os.path.join(workspace, "files", "a", "b")))
        self.server.script(LOCATE, json.dumps(["job1", "files/a/b"]).encode())
        self.server.result("configure", {"sources": {"reads": os.path.join(workspace, "files", "a")}, "images": []})
        cases = [
            ({"operation": "move", "path": "files/a", "destination": "files/taken"}, OCCUPIED),
            ({"operation": "move", "path": "files/a", "destination": "files/a/b/c"}, INTO_ITSELF),
            ({"operation": "move", "path": "files/a", "destination": "files/a"}, INTO_ITSELF),
            ({"operation": "move", "path": "files/a"}, "写入和删除只能使用工作文件夹内的相对路径"),
            ({"operation": "copy", "path": "files/a"}, BAD_BODY),
            ({"operation": "mkdir", "path": "files/x", "recursive": True}, BAD_BODY),
        ]
        for body, text in cases:
            self.assertEqual(self.server.ask("workspace_files", body), {"error": text}, body)
        answer = self.files({"operation": "rename", "path": "files/a", "destination": "results/renamed"})
        self.assertEqual(answer["path"], os.path.join(workspace, "results", "renamed"))
        self.assertTrue(os.path.isdir(os.path.join(workspace, "results", "renamed", "b")))
        self.assertEqual(self.server.query("SELECT path FROM job_locations WHERE job_id = 'job1'"),
                         [["results/renamed/b"]])
        self.assertEqual(self.server.result("status")["sources"]["reads"],
                         os.path.join(workspace, "results", "renamed"))
        self.assertEqual(self.audits("workspace.moved")[0]["destination"], os.path.join(workspace, "results",
                                                                                         "renamed"))

    # Saved configurations and scripts land in the context's filing folder.
    def test_configs_and_scripts(self):
        cases = [
            ({"path": "configs/run.yaml", "format": "yaml", "content": {"threads": 4}},
             json.dumps({"threads": 4}, indent=2) + "\n"),
            ({"path": "configs/samples.csv", "format": "csv", "columns": ["id", "file"],
              "content": [{"id": "s1", "file": "a,b.fq"}, {"id": "s2"}]}, 'id,file\ns1,"a,b.fq"\ns2,\n'),
            ({"path": "configs/samples.tsv", "format": "tsv", "columns": ["id"], "content": [{"id": "s1"}]},
             "id\ns1\n"),
        ]
        for body, expected in cases:
            answer = self.server.result("workspace_config", dict(body, context=CONTEXT))
            with open(answer["path"], encoding="utf-8") as handle:
                self.assertEqual(handle.read(), expected)
            self.assertEqual(answer["bytes"], len(expected.encode()))
            self.assertTrue(answer["workspaceRelative"].startswith("projects/"))
            self.assertTrue(answer["workspaceRelative"].endswith(body["path"]))
        refused = [
            ({"path": "configs/x.json", "format": "json", "content": "text"}, NEED_TEXT),
            ({"path": "configs/x.csv", "format": "csv", "content": [{"a": 1}]}, NEED_TEXT),
            ({"path": "configs/x.ini", "format": "ini", "content": {}}, BAD_BODY),
        ]
        for body, text in refused:
            self.assertEqual(self.server.ask("workspace_config", body), {"error": text}, body)
        script = self.server.result("workspace_script", {"path": "files/scripts/run.sh", "content": "echo hi\n"})
        self.assertEqual(script["message"], "脚本已保存；可在服务器已有环境或指定环境中执行。")
        self.assertEqual(script["path"], os.path.join(self.server.workspace(), "files", "scripts", "run.sh"))
        contexts = self.files({"operation": "contexts"})
        self.assertEqual([(item["projectName"], item["sessionName"]) for item in contexts], [("项目一", "对话")])
        self.assertEqual(len(self.audits("workspace.config_saved")), 3)
        self.assertEqual(len(self.audits("workspace.script_saved")), 1)

    # Files written outside the workspace are listed, of one context when asked; the
    # older layout's folder is shown read-only.
    def test_external_and_legacy(self):
        base = self.data({})
        self.server.result("server_write", {"path": base + "/a.txt", "content": "a", "context": CONTEXT})
        self.server.result("server_write", {"path": base + "/b.txt", "content": "b"})
        self.server.result("workspace_script", {"path": "files/inside.sh", "content": "c"})
        self.assertEqual(sorted(item["path"] for item in self.files({"operation": "external"})),
                         [base + "/a.txt", base + "/b.txt"])
        mine = self.files({"operation": "external", "context": CONTEXT})
        self.assertEqual([(item["path"], item["context"]["projectName"]) for item in mine],
                         [(base + "/a.txt", "项目一")])
        legacy = os.path.join(self.server.runner_root(), "workspace")
        self.tree(legacy, {"old/result.txt": "r"})
        view = self.files({"operation": "legacy"})
        self.assertEqual(([item["name"] for item in view["files"]], view["readOnly"]), (["old"], True))
        self.assertEqual([item["name"] for item in self.files({"operation": "legacy", "path": "old"})["files"]],
                         ["result.txt"])

    # Search scans names case-insensitively and stops at 500 results.
    def test_search(self):
        base = os.path.join(self.server.workspace(), "files")
        self.files({"operation": "info"})
        self.tree(base, dict({"many/Hit%03d.txt" % index: "" for index in range(501)}, **{"other/HIT.md": ""}))
        found = self.files({"operation": "search", "query": "hit0"})
        self.assertEqual((len(found["results"]), found["truncated"]), (100, False))
        found = self.files({"operation": "search", "query": "hit"})
        self.assertEqual((len(found["results"]), found["truncated"]), (500, True))
        self.assertEqual(self.server.ask("workspace_files", {"operation": "search", "query": " "}),
                         {"error": BAD_BODY})

    # Deleting in the workspace goes to the trash, listed newest first.
    def test_delete_to_trash(self):
        self.server.result("workspace_script", {"path": "files/a.sh", "content": "a\n"})
        self.server.result("workspace_script", {"path": "files/b.sh", "content": "b\n"})
        first = self.files({"operation": "delete", "path": "files/a.sh"})
        second = self.files({"operation": "delete", "path": "files/b.sh"})
        listed = self.files({"operation": "trash"})
        self.assertEqual([item["id"] for item in listed], [second["trashId"], first["trashId"]])
        self.assertEqual(listed[0]["path"], "files/b.sh")
        self.assertEqual(self.files({"operation": "info"})["folders"][".trash"],
                         os.path.join(self.server.workspace(), ".trash"))


# A stand-in of the index builder: "hisat2-build -p N FASTA PREFIX" writes PREFIX.1.ht2 from the FASTA.
HISAT2_BUILD = '#!/bin/sh\ncat "$3" > "$4.1.ht2"\n'
ENVIRONMENTS = r"""
import json, sys, task_controller, workflow_runner
task_controller.set_config("workflowEnvironments", json.loads(sys.stdin.read()))
"""


class Tasks(StandaloneTest, FilesTest):
    # An ad-hoc analysis sees its input folder and file at their mounts and
    # writes into its own output; the folder becomes a registered source.
    def test_analysis_mounts_inputs(self):
        base = self.data({"reads/r1.fq": "@r1\nACGT\n", "ref/genome.fa": ">chr1\nAC\n"})
        script = 'cat "$1/r1.fq" "$2" > out.txt; printf "%s\\n" "$1" "$2" > args.txt'
        answer = self.server.result("workspace_analysis", {
            "inputs": [base + "/reads", base + "/ref/genome.fa"],
            "argv": ["bash", "-c", script, "analysis", base + "/reads", base + "/ref/genome.fa"],
            "cpu": 1, "memoryMb": 512, "timeoutSeconds": 600, "context": CONTEXT})
        self.assertEqual((answer["state"], answer["writablePath"], answer["inputPolicy"]),
                         ("queued", "/output", "preserve-originals"))
        self.assertFalse(answer["originalDataReadOnly"])
        folder_key = hashlib.sha256((base + "/reads").encode()).hexdigest()[:20]
        file_key = hashlib.sha256((base + "/ref").encode()).hexdigest()[:20]
        self.assertEqual([item["mount"] for item in answer["inputMounts"]],
                         ["/input/data0", "/input/refs/%s/genome.fa" % file_key])
        self.assertEqual(self.settled(answer["id"])["state"], "succeeded")
        with open(os.path.join(answer["output"], "out.txt")) as handle:
            self.assertEqual(handle.read(), "@r1\nACGT\n>chr1\nAC\n")
        self.assertIn("/sessions/", answer["output"])
        spec = self.job(answer["id"])["spec"]
        self.assertEqual((spec["title"], spec["argv"][-2:]),
                         ("工具分析", ["/input/data0", "/input/refs/%s/genome.fa" % file_key]))
        self.assertEqual(self.server.result("status")["sources"]["path_" + folder_key], base + "/reads")
        self.assertEqual(len(self.audits("workspace.analysis_submitted")), 1)
        listed = self.server.result("workspace_files", {"operation": "list", "path": "tasks", "context": CONTEXT})
        self.assertEqual([(item["name"], item["displayName"]) for item in listed["files"]],
                         [(answer["id"], "工具分析")])
        refused = [
            ({"argv": []}, BAD_BODY),
            ({"argv": ["true"], "inputs": [base + "/missing"]}, "路径不存在"),
            ({"argv": ["true"], "inputs": ["reads"]}, BAD_BODY),
            ({"argv": ["true"], "gpu": 1}, BAD_BODY),
        ]
        for body, text in refused:
            self.assertEqual(self.server.ask("workspace_analysis", body), {"error": text}, body)

    # An index is built by the tool of its workflow step's environment, only once that step has one.
    def test_index(self):
        base = self.data({"genome.fa": ">chr1\nACGT\n"})
        tools = os.path.join(self.server.root, "tools-bin")
        os.mkdir(tools, 0o755)
        with open(os.path.join(tools, "hisat2-build"), "w") as handle:
            handle.write(HISAT2_BUILD)
        os.chmod(os.path.join(tools, "hisat2-build"), 0o755)
        self.server.extra = {"PATH": tools + ":/usr/local/bin:/usr/bin:/bin"}
        body = {"kind": "hisat2", "fasta": base + "/genome.fa", "cpu": 1, "memoryMb": 512}
        self.assertEqual(self.server.ask("workspace_index", dict(body, kind="kallisto")),
                         {"error": "请选择 HISAT2、Salmon、STAR、Bowtie2 或 BWA 索引"})
        self.assertEqual(self.server.ask("workspace_index", body),
                         {"error": "请先在一体化分析流程中检查并按需配置对应步骤的环境"})
        self.server.script(ENVIRONMENTS, json.dumps({"rnaseq": {"image": "host:direct", "versions": {},
                                                                "stageImages": {"rnaseq_align": "host:direct"}}}
                                                    ).encode())
        self.assertEqual(self.server.ask("workspace_index", dict(body, kind="salmon")),
                         {"error": "请先在一体化分析流程中检查并按需配置对应步骤的环境"})
        answer = self.server.result("workspace_index", body)
        self.assertEqual(answer["message"], "索引在工作文件夹内生成；完成后可以用于流程参数。")
        row = self.settled(answer["id"])
        with open(os.path.join(os.path.dirname(answer["output"]), "log.txt")) as handle:
            self.assertEqual(row["state"], "succeeded", (row, handle.read()))
        with open(answer["indexPath"] + ".1.ht2") as handle:
            self.assertEqual(handle.read(), ">chr1\nACGT\n")
        self.assertEqual(len(self.audits("workspace.index_submitted")), 1)


if __name__ == "__main__":
    unittest.main()
