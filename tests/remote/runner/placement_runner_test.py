# Placement on a plain server (the SSH account, no Slurm to be seen): the
# undecided and standalone decisions, the user's confirmation that saving
# needs, signs of a scheduler that forbid direct work, and compute-node
# checks outside an allocation.
import json
import os
import stat
import unittest

from cluster_support import backend, install_engine
from runner_support import RunnerTest, server_key

UNDECIDED = ("无法判断服务器类型，尚未启动计算任务。请询问用户：这是可直接计算的独立服务器，还是必须提交作业的集群登录节点？"
             "确认后用 server_placement 保存设置；不要自行选择直接运行。")
ASK_USER = "请先询问用户服务器类型，不能由模型猜测"
BAD_MODE = "服务器类型无效"
STILL_CLUSTER = "当前仍有集群迹象，不能将其标记为独立服务器；请先核实调度环境"
LINKED = "服务器执行位置记录不能是链接"
INVALID = "服务器执行位置记录无效，请重新确认服务器类型"
BAD_BODY = "服务器类型参数无效"
NO_SBATCH_START = "检测到集群或调度环境，但 Slurm 提交入口不可用（"
NO_SBATCH_END = "）。未在连接节点运行计算。请检查调度命令路径；PBS/SGE/LSF 需使用对应提交方式，不能降级为直接运行。"
UNVERIFIED = "检测到调度客户端，但无法核实集群；未在连接节点运行分析"
USER = {"source": "user", "text": "这是独立服务器", "sessionId": "s-1"}
PLACEMENT_BY_USER = "服务器类型只能按用户的答复保存，模型不能自行确认"


class Placement(RunnerTest):
    def policy_file(self):
        return os.path.join(self.server.home, "zelqa", ".placement", server_key() + ".json")

    # Nothing saved and no sign: the user must be asked, and no task starts;
    # once the user's answer is saved the server computes directly, and
    # "auto" brings the question back.
    def test_undecided_until_the_user_saves_standalone(self):
        answers = self.server.batch([
            {"action": "server_placement", "body": {}},
            {"action": "submit", "body": {"id": "t1", "image": "host:direct", "argv": ["true"], "cpu": 1,
                                          "memoryMb": 256, "timeoutSeconds": 60}},
            {"action": "server_placement", "body": {"mode": "standalone", "confirmation": USER}},
            {"action": "server_placement", "body": {}},
            {"action": "server_placement", "body": {"mode": "auto"}},
        ])
        self.assertEqual(answers[0], {"result": {"state": "needs_confirmation", "detail": UNDECIDED}})
        self.assertEqual(answers[1], {"error": UNDECIDED})
        direct = {"mode": "standalone", "state": "direct", "cluster": None, "detail": "已确认独立服务器，在当前服务器运行"}
        self.assertEqual(answers[2], {"result": direct})
        self.assertEqual(answers[3], {"result": direct})
        self.assertEqual(answers[4], {"result": {"state": "needs_confirmation", "detail": UNDECIDED}})
        rows = self.server.query("SELECT action, detail FROM audit WHERE action = 'server.placement' ORDER BY id")
        self.assertEqual([json.loads(detail)["mode"] for _, detail in rows], ["standalone", "auto"])

    # The saved policy: the user's words kept, private folder and file, and
    # it survives to the next process.
    def test_saved_policy_file(self):
        self.server.result("server_placement", {"mode": "standalone", "confirmation": USER})
        with open(self.policy_file(), encoding="utf-8") as handle:
            saved = json.load(handle)
        self.assertEqual(saved["mode"], "standalone")
        self.assertEqual(saved["confirmation"], USER)
        self.assertIsInstance(saved["updated"], float)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.policy_file())).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.policy_file()).st_mode), 0o600)
        self.assertEqual(os.listdir(os.path.dirname(self.policy_file())), [os.path.basename(self.policy_file())])
        self.assertEqual(self.server.result("server_placement", {})["state"], "direct")

    # The runner saves a placement only for the user: the agent's save is
    # refused whatever its body says of the user's answer, and leaves the
    # saved decision as it was; the agent may still ask and go back to "auto".
    def test_the_agents_save_is_refused_whatever_its_body_says(self):
        answers = self.server.batch([
            {"action": "server_placement", "body": {"mode": "standalone", "confirmation": USER}, "actor": "agent"},
            {"action": "server_placement", "body": {"mode": "cluster", "confirmation": USER}, "actor": "agent"},
            {"action": "server_placement", "body": {}, "actor": "agent"},
            {"action": "server_placement", "body": {"mode": "standalone", "confirmation": USER}, "actor": "user"},
            {"action": "server_placement", "body": {"mode": "cluster", "confirmation": USER}, "actor": "agent"},
            {"action": "server_placement", "body": {}, "actor": "agent"},
            {"action": "server_placement", "body": {"mode": "auto"}, "actor": "agent"},
        ])
        undecided = {"result": {"state": "needs_confirmation", "detail": UNDECIDED}}
        direct = {"result": {"mode": "standalone", "state": "direct", "cluster": None,
                             "detail": "已确认独立服务器，在当前服务器运行"}}
        refused = {"error": PLACEMENT_BY_USER}
        self.assertEqual(answers, [refused, refused, undecided, direct, refused, direct, undecided])
        rows = self.server.query("SELECT detail FROM audit WHERE action = 'server.placement' ORDER BY id")
        self.assertEqual([json.loads(detail)["mode"] for detail, in rows], ["standalone", "auto"])

    # What a save needs: a known mode and, except for "auto", the user's own
    # non-empty answer; a refused save leaves the old decision in place.
    def test_saving_needs_the_users_answer(self):
        cases = [
            ({"mode": "direct", "confirmation": USER}, BAD_MODE),
            ({"mode": None}, BAD_MODE),
            ({"mode": "standalone"}, ASK_USER),
            ({"mode": "standalone", "confirmation": "yes"}, ASK_USER),
            ({"mode": "standalone", "confirmation": {"source": "agent", "text": "独立服务器"}}, ASK_USER),
            ({"mode": "cluster", "confirmation": {"source": "user", "text": "  "}}, ASK_USER),
            ({"mode": "cluster", "confirmation": {"source": "user"}}, ASK_USER),
            ({"mode": "standalone", "confirmation": USER, "sessionId": "x"}, BAD_BODY),
        ]
        answers = self.server.batch([{"action": "server_placement", "body": body} for body, _ in cases])
        for (body, text), answer in zip(cases, answers):
            self.assertEqual(answer, {"error": text}, body)
        self.assertFalse(os.path.exists(self.policy_file()))

    # A saved cluster mode on a server without sbatch stops the work rather
    # than running it here.
    def test_cluster_mode_without_sbatch_refuses_direct_work(self):
        self.server.result("server_placement", {"mode": "cluster", "confirmation": {"source": "user", "text": "集群"}})
        answer = self.server.result("server_placement", {})
        self.assertEqual(answer["state"], "unavailable")
        self.assertEqual(answer["detail"], NO_SBATCH_START + NO_SBATCH_END)

    # Each sign of a scheduler stops direct work and forbids saving
    # "standalone", whatever the user said: without sbatch the sign is named;
    # sbatch alone, with no other Slurm program to be seen, is a cluster that
    # cannot be verified.
    def test_scheduler_signs_forbid_direct_work(self):
        folders = {}
        for programs in (("qsub", "bjobs"), ("sbatch",)):
            folder = folders[programs] = os.path.join(self.server.root, "bin-" + programs[0])
            os.mkdir(folder, 0o755)
            for program in programs:
                path = os.path.join(folder, program)
                with open(path, "w", encoding="utf-8") as handle:
                    handle.write("#!/bin/sh\nexit 0\n")
                os.chmod(path, 0o755)
        cases = [
            ({"PBS_O_HOME": "/x"}, NO_SBATCH_START + "PBS_O_HOME" + NO_SBATCH_END),
            ({"SLURM_CONF": "/nowhere/slurm.conf"}, NO_SBATCH_START + "SLURM_CONF" + NO_SBATCH_END),
            ({"LSB_JOBID": "7"}, NO_SBATCH_START + "LSB_JOBID" + NO_SBATCH_END),
            ({"SGE_ROOT": "/sge"}, NO_SBATCH_START + "SGE_ROOT" + NO_SBATCH_END),
            ({"PE_HOSTFILE": "/x"}, NO_SBATCH_START + "PE_HOSTFILE" + NO_SBATCH_END),
            ({"PATH": folders["qsub", "bjobs"] + ":/usr/bin:/bin"}, NO_SBATCH_START + "qsub, bjobs" + NO_SBATCH_END),
            ({"PATH": folders["sbatch",] + ":/usr/bin:/bin"}, UNVERIFIED),
        ]
        for env, detail in cases:
            with self.subTest(env):
                self.server.extra = env
                answers = self.server.batch([
                    {"action": "server_placement", "body": {"mode": "standalone", "confirmation": USER}},
                    {"action": "server_placement", "body": {}},
                ])
                self.assertEqual(answers[0], {"error": STILL_CLUSTER})
                self.assertEqual(answers[1], {"result": {"state": "unavailable", "detail": detail}})
        self.assertFalse(os.path.exists(self.policy_file()))

    # A login node's host name is a hint, never proof: alone it leaves the
    # choice to the user, who may save "standalone"; beside a real sign it is
    # named with it.
    def test_login_host_name_is_only_a_hint(self):
        if os.getuid() != 0:
            self.skipTest("needs root: to give the account's processes another host name")
        self.server.hostname = "login01.cluster.example"
        self.assertEqual(self.server.result("server_placement", {}),
                         {"state": "needs_confirmation", "detail": UNDECIDED})
        self.server.extra = {"SGE_CELL": "default"}
        self.assertEqual(self.server.result("server_placement", {})["detail"],
                         NO_SBATCH_START + "SGE_CELL, 登录节点主机名" + NO_SBATCH_END)
        self.server.extra = {}
        self.assertEqual(self.server.result("server_placement", {"mode": "standalone", "confirmation": USER})["state"],
                         "direct")

    # The policy is read only through real folders and as one of the saved
    # forms; anything else asks for the user's answer again.
    def test_linked_or_damaged_policy(self):
        self.server.result("server_placement", {"mode": "standalone", "confirmation": USER})
        folder = os.path.dirname(self.policy_file())
        os.rename(folder, folder + "-real")
        os.symlink(folder + "-real", folder)
        self.assertEqual(self.server.result("server_placement", {}), {"state": "unavailable", "detail": LINKED})
        self.assertEqual(self.server.ask("server_placement", {"mode": "auto"}), {"error": LINKED})
        os.unlink(folder)
        os.rename(folder + "-real", folder)
        cases = [
            "not json",
            json.dumps({"mode": "standalone"}),
            json.dumps({"mode": "standalone", "confirmation": {"source": "agent", "text": "x"}}),
            json.dumps({"mode": "anywhere"}),
            json.dumps(["standalone"]),
        ]
        for text in cases:
            with self.subTest(text):
                self.server.write(self.policy_file(), text)
                self.assertEqual(self.server.result("server_placement", {}),
                                 {"state": "unavailable", "detail": INVALID})
        # The user's new answer replaces a damaged policy.
        self.assertEqual(self.server.result("server_placement", {"mode": "standalone", "confirmation": USER})["state"],
                         "direct")

    # A home reached through a link (a /home that is a link, as on many
    # clusters) keeps the policy beneath its real path; a link below the home
    # is still refused.
    def test_home_behind_a_link(self):
        link = os.path.join(self.server.root, "linked-home")
        os.symlink(self.server.home, link)
        self.server.extra = {"HOME": link}
        self.assertEqual(self.server.result("server_placement", {"mode": "standalone", "confirmation": USER})["state"],
                         "direct")
        self.assertEqual(self.server.result("server_placement", {})["state"], "direct")
        with open(self.policy_file(), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["mode"], "standalone")
        folder = os.path.dirname(self.policy_file())
        os.rename(folder, folder + "-real")
        os.symlink(folder + "-real", folder)
        self.assertEqual(self.server.result("server_placement", {}), {"state": "unavailable", "detail": LINKED})
        self.assertEqual(self.server.ask("server_placement", {"mode": "auto"}), {"error": LINKED})

    # Outside an allocation there is none, also with a value that is no job
    # number; on a server confirmed standalone heavy work may run here, but
    # a Slurm variable alone is a sign of a cluster that stops it.
    def test_no_allocation_outside_slurm(self):
        self.server.standalone()
        code = ("out = {'allocation': scheduler_backend.allocation()}\n"
                "try:\n"
                "    scheduler_backend.require_compute(R)\n"
                "    out['compute'] = 'here'\n"
                "except RuntimeError as error:\n"
                "    out['compute'] = str(error)\n"
                "print(json.dumps(out))\n")
        for value in (None, "", "12a", "-3", " 4"):
            with self.subTest(value):
                env = {} if value is None else {"SLURM_JOB_ID": value}
                compute = "here" if value is None else NO_SBATCH_START + "SLURM_JOB_ID" + NO_SBATCH_END
                self.assertEqual(backend(self.server, code, env=env), {"allocation": None, "compute": compute})

    # On a plain server a deferred plan is made at once, as the request's
    # actor asked, and with the user's instruction it is confirmed and runs;
    # only the desktop may ask for it.
    def test_deferred_plan_made_at_once_on_a_plain_server(self):
        install_engine(self.server)
        self.server.standalone()
        body = {"workflow": "rna_seq", "steps": ["qc"], "context": {"projectId": "p"}}
        intent = {"source": "user", "executionRequested": True, "text": "开始分析"}
        answers = self.server.batch([
            {"action": "workflow_deferred_plan", "body": {"body": body, "intent": None, "actor": "agent"},
             "accountRef": "ab" * 32},
            {"action": "workflow_deferred_plan", "body": {"body": body, "intent": intent, "actor": "agent"},
             "accountRef": "ab" * 32},
            {"action": "workflow_deferred_plan", "body": {"body": body, "intent": None}, "actor": "agent",
             "accountRef": "ab" * 32},
            {"action": "workflow_deferred_plan", "body": {"body": body, "intent": {"source": "agent"}},
             "accountRef": "ab" * 32},
            {"action": "workflow_deferred_plan", "body": {"body": {"steps": ["qc"]}}, "accountRef": "ab" * 32},
            {"action": "workflow_deferred_plan", "body": {"body": body, "extra": 1}, "accountRef": "ab" * 32},
        ])
        plan = answers[0]["result"]
        self.assertEqual((plan["workflow"], plan["steps"], plan["confirmed"]), ("rna_seq", ["qc"], False))
        confirmed = answers[1]["result"]
        self.assertEqual((confirmed["id"], confirmed["confirmed"], confirmed["state"]), (plan["id"], True, "queued"))
        self.assertEqual(confirmed["task"], {"id": "task-" + plan["id"], "intent": intent})
        self.assertEqual(answers[2:], [{"error": "流程准备只接受桌面可信请求"}, {"error": "缺少真实用户任务指令"},
                                       {"error": "流程准备请求无效"}, {"error": "流程准备请求无效"}])
        with open(os.path.join(self.server.runner_root(), "engine-calls.jsonl"), encoding="utf-8") as handle:
            calls = [json.loads(line) for line in handle]
        self.assertEqual([(call["action"], call["actor"]) for call in calls],
                         [("workflow_plan", "agent"), ("workflow_plan", "agent"), ("workflow_confirm", "user")])


if __name__ == "__main__":
    unittest.main()
