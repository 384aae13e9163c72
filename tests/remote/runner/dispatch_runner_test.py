# The runner's request entry: the account scope of a request, and every row of
# the dispatch table with both actors. The user's own decisions are refused to
# the agent by the runner's entry, whatever the desktop sent and before any
# handler, the workflow engine included, sees them.
import importlib.util
import json
import os
import unittest

from runner_support import RUNNER_TEXTS, SCOPE, RunnerTest

# The actions' declaration as the runner carries it.
_spec = importlib.util.spec_from_file_location("compute_actions", os.path.join(RUNNER_TEXTS, "compute_actions.py"))
compute_actions = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(compute_actions)

BAD_SCOPE = "账号作用域无效"
UNSUPPORTED = "Unsupported action"
PROTECTION_BY_USER = "原始数据保护列表只能由用户在服务器管理中修改"
DELETION_BY_USER = "删除提醒必须由用户确认，模型不能自行确认"
OVERWRITE_BY_USER = "覆盖已有文件必须由用户在桌面明确批准，模型不能自行批准"
PLAN_BY_USER = "模型只能提出计划，不能自行确认运行"
RESUME_BY_USER = "续跑需要用户在分析页面确认"
PREPARATION_BY_DESKTOP = "流程准备只接受桌面可信请求"
SHARED_BUILD_BY_USER = "取消共享构建需要用户明确操作"
PLACEMENT_BY_USER = "服务器类型只能按用户的答复保存，模型不能自行确认"
ARCHIVE_BY_USER = "分析归档只能由用户在分析结果界面管理"
NOT_EXISTING = "请选择已有的普通文件或目录"
BAD_DELETION = "删除参数不正确"
BAD_WRITE = "服务器写入参数不正确"
MISSING = "路径不存在"
BAD_SETUP = "环境准备参数不正确"
NO_TASK = "未找到当前账号的环境任务"
NOT_PERMITTED = "当前 SSH 账号没有此路径的权限，未完成操作"
NOT_FINISHED = "服务器文件操作未完成，请刷新后重试"


def error(text):
    return {"error": text}


def result(check):
    return ("result", check)


def failure(check):
    return ("error", check)


# (action, body, what the user gets, what the agent gets)
ROWS = [
    ("analysis_archive", {"action": "list"}, {"result": {"ok": True, "items": []}}, error(ARCHIVE_BY_USER)),
    ("server_placement", {}, result(lambda value: value["state"] == "needs_confirmation"), None),
    ("server_placement", {"mode": "auto"}, result(lambda value: value["state"] == "needs_confirmation"), None),
    ("server_placement", {"mode": "cluster", "confirmation": {"source": "user", "text": " "}},
     error("请先询问用户服务器类型，不能由模型猜测"), error(PLACEMENT_BY_USER)),
    ("server_placement", {"mode": "standalone", "context": {}}, error("服务器类型参数无效"), None),
    ("protected_paths", {}, {"result": []}, None),
    ("protected_path_add", {"path": "/nonexistent-zq"}, error(NOT_EXISTING), error(PROTECTION_BY_USER)),
    ("protected_path_remove", {"path": "/nonexistent-zq"}, {"result": []}, error(PROTECTION_BY_USER)),
    ("server_delete", {"path": "/nonexistent-zq/x"}, error("删除目标不存在"), None),
    ("server_delete_requests", {}, {"result": []}, error(DELETION_BY_USER)),
    ("server_delete_confirm", {"id": "a", "digest": "b"}, error(BAD_DELETION), error(DELETION_BY_USER)),
    ("server_delete_notified", {"id": "a", "digest": "b"}, error(BAD_DELETION), error(DELETION_BY_USER)),
    ("server_delete_reject", {"id": "a"}, error(BAD_DELETION), error(DELETION_BY_USER)),
    ("server_delete_all", {}, error(UNSUPPORTED), error(DELETION_BY_USER)),
    ("initialize", {}, result(lambda value: value["connected"] is True and value["setup"]["state"] == "idle"), None),
    ("setup_start", {"force": True}, error(BAD_SETUP), None),
    ("setup_status", {}, {"result": {"state": "idle", "detail": "尚未准备基础环境"}}, None),
    ("server_environments", {}, result(lambda value: value["images"] == [] and value["setup"]["state"] == "idle"),
     None),
    ("workspace_files", {"operation": "info"}, result(lambda value: value["workspace"].endswith("/zelqa/workspace")),
     None),
    ("workspace_restore", {"trashId": "x"}, error("回收记录不存在"), None),
    ("workspace_analysis", {}, error("文件操作参数不正确"), None),
    ("workspace_index", {}, error("请选择 HISAT2、Salmon、STAR、Bowtie2 或 BWA 索引"), None),
    ("workspace_anything", {}, error(UNSUPPORTED), None),
    ("server_files", {"operation": "list", "path": "/"}, result(lambda value: value["fileCount"] > 0), None),
    ("server_write", {"path": "/nonexistent-zq/x", "content": "a"}, error(MISSING), None),
    ("server_copy", {"path": "/nonexistent-zq/x", "source": "/nonexistent-zq/y"}, error(MISSING), None),
    ("server_write_requests", {}, {"result": []}, error(OVERWRITE_BY_USER)),
    ("server_write_confirm", {"id": "a", "digest": "b"}, error(BAD_WRITE), error(OVERWRITE_BY_USER)),
    ("server_write_reject", {"id": "a"}, error(BAD_WRITE), error(OVERWRITE_BY_USER)),
    ("workflow_confirm", {"id": "a", "digest": "b"}, error("缺少真实用户任务指令"), error(PLAN_BY_USER)),
    ("workflow_bundle_status", {}, result(lambda value: value["ready"] is False and value["sha256"] is None),
     error(PLAN_BY_USER)),
    ("workflow_resume", {"id": "a", "digest": "b"}, error("Unknown task"), error(RESUME_BY_USER)),
    ("workflow_deferred_plan", {"body": {}, "intent": None, "actor": "agent"}, error("流程准备请求无效"),
     error(PREPARATION_BY_DESKTOP)),
    ("workflow_prepare_cancel", {"id": "a", "wholeBuild": True}, error(NO_TASK), error(SHARED_BUILD_BY_USER)),
    ("workflow_prepare_cancel", {"id": "a"}, error(NO_TASK), None),
    ("workflow_plan", {}, error("流程不存在"), None),
    ("workflow_plan", {"workflow": "rnaseq", "steps": ["rnaseq_qc"], "script": "x"},
     error("无法识别参数：script；允许参数：configs, context, cpu, input, memoryMb, parameters, preferences, prefix, "
           "source, steps, timeoutSeconds, workflow"), None),
    ("workflow_prepare", {}, error(BAD_SETUP), None),
    # The conversation's context that the desktop adds to the agent's calls is no unknown member for the agent.
    ("workflow_plans", {"context": {"sessionId": "s"}}, error("无法识别参数：context；允许参数："), {"result": []}),
    ("workflow_prepare_status", {"id": "a", "context": {"sessionId": "s"}}, error(BAD_SETUP), error(NO_TASK)),
    ("workflow_result", {"id": "a", "context": {"sessionId": "s"}},
     error("无法识别参数：context；允许参数：file, id, offset"), error("Unknown task")),
    ("workflow_unknown", {}, error("不支持的一体化分析流程操作"), None),
    ("bootstrap", {}, failure(lambda text: text.startswith("用户环境安装未完成：")), None),
    ("export", {"job": "a"}, error("Unknown task"), None),
    ("import_prepare", {"id": "a", "bytes": 1}, result(lambda value: value["path"].endswith("/files/imports/a")),
     None),
    ("import_finish", {"id": "a", "files": []}, result(lambda value: value["source"] == "import_a"), None),
    ("status", {}, result(lambda value: value["version"] == 1 and value["protection"] is None), None),
    ("configure", {}, {"result": {"saved": True}}, None),
    ("submit", {"id": "../x"}, error("无法判断服务器类型，尚未启动计算任务。请询问用户：这是可直接计算的独立服务器，"
                                     "还是必须提交作业的集群登录节点？确认后用 server_placement 保存设置；"
                                     "不要自行选择直接运行。"), None),
    ("jobs", {}, {"result": []}, None),
    ("cancel", {"id": "nothing"}, error("Unknown task"), None),
    ("logs", {"id": "nothing"}, error("Unknown task"), None),
    ("audit", None, result(lambda value: value[0]["action"] == "configure"), None),
    ("Status", {}, error(UNSUPPORTED), None),
    ("", {}, error(UNSUPPORTED), None),
    ("submit ", {}, error(UNSUPPORTED), None),
    ("archive", {}, error(UNSUPPORTED), None),
]


class Dispatch(RunnerTest):
    def check(self, answer, expected, label):
        if isinstance(expected, tuple):
            self.assertIn(expected[0], answer, label)
            self.assertTrue(expected[1](answer[expected[0]]), (label, answer))
        else:
            self.assertEqual(answer, expected, label)

    # Every row of the table reaches its handler for the user; the agent gets
    # the same, except the user's decisions, which it is refused.
    def test_each_row_with_both_actors(self):
        requests = []
        for action, body, _, _ in ROWS:
            for actor in ("user", "agent"):
                requests.append({"action": action, "body": body, "accountRef": SCOPE, "actor": actor})
        answers = self.server.batch(requests)
        for index, (action, body, user, agent) in enumerate(ROWS):
            self.check(answers[2 * index], user, (action, body, "user"))
            self.check(answers[2 * index + 1], user if agent is None else agent, (action, body, "agent"))

    # The runner refuses the agent the user's decisions of the workflow engine
    # itself: with an engine that refuses nothing (the stand-in, which names
    # each action it is handed), the user's requests reach it and the agent's
    # do not.
    def test_the_runner_refuses_the_agent_before_the_engine(self):
        self.server.with_workflow_engine()
        rows = [
            ("workflow_confirm", {"id": "a", "digest": "b"}, PLAN_BY_USER),
            ("workflow_bundle_status", {}, PLAN_BY_USER),
            ("workflow_resume", {"id": "a", "digest": "b"}, RESUME_BY_USER),
            ("workflow_deferred_plan", {"body": {}, "intent": None, "actor": "agent"}, PREPARATION_BY_DESKTOP),
        ]
        answers = self.server.batch([{"action": action, "body": body, "accountRef": SCOPE, "actor": actor}
                                     for action, body, _ in rows for actor in ("user", "agent")])
        self.assertEqual(len(answers), 2 * len(rows))
        for index, (action, _, refusal) in enumerate(rows):
            with self.subTest(action=action):
                self.assertEqual(answers[2 * index], error("workflow engine stand-in: " + action))
                self.assertEqual(answers[2 * index + 1], error(refusal))

    # The entry refuses what the actions' declaration says only the user
    # decides, with the declared text: every user-only action, and a
    # conditional one when the body sets its member (not when it does not);
    # the user is refused none of them.
    def test_the_entry_refuses_what_the_declaration_gives(self):
        self.server.with_workflow_engine()
        rows = []
        for name, spec in sorted(compute_actions.ACTIONS.items()):
            if spec.user_only:
                rows.append((name, {}, spec.refusal, spec.refusal))
            elif spec.user_only_when:
                rows.append((name, {spec.user_only_when: True}, spec.refusal, spec.refusal))
                rows.append((name, {}, None, spec.refusal))
        self.assertIn(("workflow_confirm", {}, PLAN_BY_USER, PLAN_BY_USER), rows)
        answers = self.server.batch([{"action": action, "body": body, "accountRef": SCOPE, "actor": actor}
                                     for action, body, _, _ in rows for actor in ("user", "agent")])
        for index, (action, body, refusal, text) in enumerate(rows):
            with self.subTest(action=action, body=body):
                self.assertNotEqual(answers[2 * index], error(text))
                if refusal is None:
                    self.assertNotEqual(answers[2 * index + 1], error(text))
                else:
                    self.assertEqual(answers[2 * index + 1], error(refusal))

    # Without an actor the request is the user's; an actor that is neither is
    # never taken for the user.
    def test_actor_defaults_to_user_and_nothing_else_counts_as_user(self):
        answers = self.server.batch([
            {"action": "protected_path_add", "body": {"path": "/d"}, "accountRef": SCOPE},
            {"action": "protected_path_add", "body": {"path": "/d"}, "accountRef": SCOPE, "actor": None},
            {"action": "protected_path_add", "body": {"path": "/d"}, "accountRef": SCOPE, "actor": "model"},
            {"action": "server_write_confirm", "body": {}, "accountRef": SCOPE, "actor": "USER"},
        ])
        self.assertEqual(answers, [error(NOT_EXISTING), error(NOT_EXISTING),
                                   error(PROTECTION_BY_USER), error(OVERWRITE_BY_USER)])

    # The account reference: absent or "legacy", else exactly 64 lower-case hex digits.
    def test_account_reference(self):
        cases = [
            ({}, True),
            ({"accountRef": None}, True),
            ({"accountRef": "legacy"}, True),
            ({"accountRef": SCOPE}, True),
            ({"accountRef": "LEGACY"}, False),
            ({"accountRef": "AB" * 32}, False),
            ({"accountRef": "ab" * 31}, False),
            ({"accountRef": "ab" * 32 + "\n"}, False),
            ({"accountRef": 7}, False),
        ]
        answers = self.server.batch([dict(extra, action="audit", body={}) for extra, _ in cases])
        for (extra, good), answer in zip(cases, answers):
            self.assertEqual("result" in answer, good, (extra, answer))
            if not good:
                self.assertEqual(answer, error(BAD_SCOPE), extra)

    # The program's own entry: one request on standard input, one line out;
    # a scope error is answered before anything is opened.
    def test_standard_input_entry(self):
        self.assertEqual(self.server.ask("status", account="LEGACY"), error(BAD_SCOPE))
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "zelqa")))
        self.assertEqual(self.server.ask("nothing-here"), error(UNSUPPORTED))
        answer = self.server.ask("status", account=None)
        self.assertEqual(answer["result"]["root"], self.server.runner_root())

    # A failure that is not the runner's own (the system refusing a folder, a
    # damaged state store, a stored record of the wrong shape reaching Python)
    # reaches the user in the runner's words, with none of Python's.
    def test_a_failure_not_the_runners_own_is_worded_by_the_runner(self):
        server = self.server
        servers = os.path.dirname(server.runner_root())
        store = os.path.join(server.runner_root(), "state.sqlite")

        def shut_servers():
            os.makedirs(servers, 0o700)
            server.give()
            os.chmod(servers, 0o500)
            return lambda: os.chmod(servers, 0o700)

        def damage_store():
            with open(store, "r+b") as handle:
                handle.write(b"not a database at all, only text" * 8)
            return lambda: os.unlink(store)

        def misshape_images():
            server.script("import task_controller, workflow_runner\ntask_controller.set_config('images', [1])\n")
            return lambda: server.script("import task_controller, workflow_runner\n"
                                         "task_controller.set_config('images', [])\n")

        rows = [
            (shut_servers, "jobs", {}, NOT_PERMITTED),
            (damage_store, "audit", None, NOT_FINISHED),
            (damage_store, "status", {}, NOT_FINISHED),
            (misshape_images, "server_environments", {}, NOT_FINISHED),
        ]
        for damage, action, body, text in rows:
            with self.subTest(damage=damage.__name__, action=action):
                if damage is not shut_servers:
                    server.result("status")
                repair = damage()
                try:
                    self.assertEqual(server.ask(action, body), error(text))
                finally:
                    repair()
                self.assertIn("result", server.ask("status"))

    # Loaded as the request script loads it, the runner reads nothing itself and
    # answers through its dispatch; run as the install script runs it, without
    # a file, it opens its root.
    def test_loaded_as_a_module(self):
        code = ("import json, runpy\n"
                "names = runpy.run_path(sys.argv[1] + '/workflow_runner.py', run_name='kavrel_runner')\n"
                "print(json.dumps(names['dispatch']({'action': 'status', 'accountRef': sys.argv[2]})['root']))\n"
                "names = {'__name__': 'kavrel_runner'}\n"
                "with open(sys.argv[1] + '/workflow_runner.py') as handle:\n"
                "    exec(compile(handle.read(), '<zelqa>', 'exec'), names)\n"
                "print(json.dumps(names['root']()))\n")
        done = self.server.run(["/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, sys.argv[1])\n" + code,
                                self.server.program, SCOPE], input=b"not a request")
        self.assertEqual(done.returncode, 0, done.stderr)
        root = json.dumps(self.server.runner_root())
        self.assertEqual(done.stdout.decode().split(), [root, root])

    # The process modes: a mode of a later runner build fails with a clear
    # text, as does one given a malformed argument; an unknown one gives the
    # usage.
    def test_process_modes(self):
        cases = [
            (["--setup", "token"], 0, ""),
            (["--prepare", "task"], 1, NO_TASK),
            (["--prepare-worker", "task", "token"], 1, NO_TASK),
            (["--workflow-preflight", "operation"], 1, "流程准备标识无效"),
            (["--run"], 2, "usage: runner"),
            (["--somewhere", "x"], 2, "usage: runner"),
        ]
        for argv, code, text in cases:
            with self.subTest(argv):
                done = self.server.run(["/usr/bin/python3", "-B", self.server.runner] + argv)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stderr.decode("utf-8"))
                self.assertEqual(done.stdout, b"")


if __name__ == "__main__":
    unittest.main()
