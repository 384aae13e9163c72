# Environment preparation for a workflow's chosen steps: built through the
# micromamba stand-in (the account's runtime is installed on demand from the
# archive already in its folder), shared between tasks of one specification,
# supervised by real processes and stopped by their token.
import json
import os
import signal
import subprocess
import unittest

from runner_support import HANG_SECONDS, SCOPE, StandaloneTest, RunnerTest, alive, tagged, task

CREATE_FAILED = "Conda 环境安装失败，原有环境未改变；请查看日志并修正安装方案"
REQUEST_CHANGED = "同一请求编号的内容已变化，请使用新的请求编号"
WORKFLOW_BUSY = "此流程正在配置其他步骤或参数，请等待完成后再为新的选择生成计划。"
BAD_BUDGET = "环境准备时间预算应为 30 秒至 7 天"
BAD_RECIPE = "安装方案只能包含软件包、渠道和脚本名，且不能以“-”开头或含换行"
NO_TASK = "未找到当前账号的环境任务"
ABANDONED = "已核实没有存活的安装进程，启动未完成；原环境保留，可重试"
SHARED_BY_USER = "取消共享构建需要用户明确操作"
ACTIVE = ("queued", "running", "cancelling", "reconciling")


class PreparationTest(StandaloneTest):
    """A server whose runtime installs from the micromamba stand-in, which logs its calls and can be held."""

    def setUp(self):
        super().setUp()
        self.server.with_micromamba_archive()
        self.calls = os.path.join(self.server.home, "micromamba-calls")
        self.gate = os.path.join(self.server.home, "gate")
        self.server.extra = {"ZQ_MICROMAMBA_LOG": self.calls, "ZQ_MICROMAMBA_GATE": self.gate}

    def prepare(self, workflow, steps, **extra):
        return self.server.result("workflow_prepare", dict({"workflow": workflow, "steps": steps}, **extra))

    def settled_task(self, task_id):
        return self.wait_until(lambda: (lambda row: row if row["state"] not in ACTIVE else None)(
            self.server.result("workflow_prepare_status", {"id": task_id})), "preparation never ended")

    def creates(self):
        """The environments the stand-in made, runtime excluded."""
        try:
            with open(self.calls, encoding="utf-8") as handle:
                calls = [json.loads(line) for line in handle]
        except FileNotFoundError:
            return []
        return [call for call in calls if "conda-environments" in call["prefix"]]

    def hold(self):
        self.server.write(self.gate, "")
        self.addCleanup(lambda: os.path.exists(self.gate) and os.unlink(self.gate))

    def token(self, task_id):
        return self.server.query("SELECT owner FROM environment_task_control WHERE task_id = ?", [task_id])[0][0]

    def building(self, task_id):
        return self.wait_until(lambda: self.server.query(
            "SELECT id FROM environment_builds WHERE owner_task = ? AND state = 'building'", [task_id]),
            "the build never started")[0][0]

    def waiting(self, task_id):
        self.wait_until(lambda: self.server.query(
            "SELECT 1 FROM environment_waiters WHERE task_id = ? AND state = 'waiting'", [task_id]),
            "the task never waited for the shared build")

    def shared_build(self):
        """Two workflows' tasks of one step specification, held: the first builds, the second waits."""
        self.hold()
        first = self.prepare("rnaseq", ["rnaseq_quant"])
        self.building(first["id"])
        second = self.prepare("chipseq", ["chipseq_count"])
        self.waiting(second["id"])
        return first, second

    def environment_folders(self):
        folder = os.path.join(self.server.runner_root(), "conda-environments")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class Preparation(PreparationTest):
    # The RNA-seq steps get one verified environment; a step then runs inside it through direct execution.
    def test_rnaseq_environment_is_built_and_a_step_runs_in_it(self):
        started = self.prepare("rnaseq", ["rnaseq_qc", "rnaseq_align"], requestId="r1")
        self.assertIn(started["state"], ACTIVE)
        done = self.settled_task(started["id"])
        self.assertEqual(done["state"], "complete", done)
        self.assertEqual(done["request"], {"workflow": "rnaseq", "steps": ["rnaseq_qc", "rnaseq_align"]})
        entry = self.server.result("status")["workflowImages"]
        environments = self.server.query("SELECT value FROM config WHERE key = 'workflowEnvironments'")
        bound = json.loads(environments[0][0])["rnaseq"]
        self.assertEqual(entry, {"rnaseq": bound["image"]})
        self.assertEqual(bound["preparedSteps"], ["rnaseq_qc", "rnaseq_align"])
        # Two steps with different software: two environments, each ready by its own files.
        images = [bound["stageImages"]["rnaseq_qc"], bound["stageImages"]["rnaseq_align"]]
        self.assertEqual(len(set(images)), 2)
        listed = self.server.result("server_environments")["images"]
        self.assertEqual({item["image"]: item["ready"] for item in listed}, {image: True for image in images})
        # The aligner's environment runs the aligner; the folder of the command is the environment's.
        prefix = os.path.join(self.server.runner_root(), "conda-environments", images[1][6:], "opt", "conda")
        listing = 'for t in hisat2 samtools; do command -v "$t"; done > "$1"'
        self.server.result("submit", dict(task("s1", ["sh", "-c", listing, "sh", "/output/tools.txt"]),
                                          image=images[1]))
        self.assertEqual(self.settled("s1")["state"], "succeeded")
        with open(os.path.join(self.server.task_folder("s1"), "output", "tools.txt"), encoding="utf-8") as handle:
            self.assertEqual(handle.read().split(), [prefix + "/bin/hisat2", prefix + "/bin/samtools"])
        # The same request again is the same task.
        self.assertEqual(self.prepare("rnaseq", ["rnaseq_qc", "rnaseq_align"], requestId="r1")["id"], started["id"])

    # A package the channels cannot provide fails with the installer's text; nothing is left marked ready
    # and nothing is published.
    def test_missing_package_leaves_no_environment(self):
        started = self.prepare("rnaseq", ["rnaseq_qc"], recipes={"rnaseq_qc": {"packages": ["zq-absent-tool"]}})
        done = self.settled_task(started["id"])
        self.assertEqual((done["state"], done["detail"]), ("failed", CREATE_FAILED))
        self.assertIn("zq-absent-tool does not exist", done["log"])
        self.assertEqual(self.environment_folders(), [])
        self.assertEqual(self.server.result("status")["images"], [])
        self.assertEqual(self.server.query("SELECT count(*) FROM environment_instances"), [[0]])
        self.assertEqual(self.server.query("SELECT state FROM environment_builds"), [["failed"]])

    # Two workflows whose steps need the same environment build it once and both use it.
    def test_two_workflows_share_one_build(self):
        first, second = self.shared_build()
        self.assertEqual(self.server.result("workflow_prepare_status", {"workflow": "chipseq"})["stage"],
                         "chipseq_count")
        os.unlink(self.gate)
        self.assertEqual(self.settled_task(first["id"])["state"], "complete")
        self.assertEqual(self.settled_task(second["id"])["state"], "complete")
        bound = json.loads(self.server.query("SELECT value FROM config WHERE key = 'workflowEnvironments'")[0][0])
        self.assertEqual(bound["rnaseq"]["image"], bound["chipseq"]["image"])
        self.assertEqual(len(self.creates()), 1)

    # Cancelling the waiting task leaves the shared build running for the other one.
    def test_cancelling_a_waiter_keeps_the_build(self):
        first, second = self.shared_build()
        self.assertEqual(self.server.result("workflow_prepare_cancel", {"id": second["id"]}, actor="agent"),
                         {"accepted": True, "state": "cancelling", "id": second["id"], "stopped": False})
        self.assertEqual(self.settled_task(second["id"])["state"], "cancelled")
        self.assertTrue(tagged(self.token(first["id"])))
        os.unlink(self.gate)
        self.assertEqual(self.settled_task(first["id"])["state"], "complete")
        self.assertEqual(self.server.result("workflow_prepare_cancel", {"id": second["id"]}),
                         {"accepted": False, "state": "cancelled", "id": second["id"]})

    # The user's cancel of the whole shared build stops the build's processes, those carrying its token,
    # and nothing else: a process of the account with another token lives on. The agent may not ask it.
    def test_cancelling_the_whole_build_stops_only_its_processes(self):
        first, second = self.shared_build()
        token = self.token(first["id"])
        self.wait_until(lambda: len(tagged(token)) >= 2, "the installer never started")
        bystander = subprocess.Popen(["runuser", "-u", self.server.account.pw_name, "--", "/usr/bin/env", "-i",
                                      "HOME=" + self.server.home, "ZELQA_ENV_ATTEMPT=" + "0" * 32,
                                      "sleep", str(HANG_SECONDS)]) if os.getuid() == 0 else \
            subprocess.Popen(["/usr/bin/env", "ZELQA_ENV_ATTEMPT=" + "0" * 32, "sleep", str(HANG_SECONDS)])
        self.addCleanup(bystander.wait)
        self.addCleanup(bystander.kill)
        self.wait_until(lambda: tagged("0" * 32), "the bystander never started")
        self.assertEqual(self.server.ask("workflow_prepare_cancel", {"id": second["id"], "wholeBuild": True},
                                         actor="agent"), {"error": SHARED_BY_USER})
        answer = self.server.result("workflow_prepare_cancel", {"id": second["id"], "wholeBuild": True})
        self.assertTrue(answer["accepted"])
        self.assertEqual(self.settled_task(first["id"])["state"], "cancelled")
        self.assertEqual(self.settled_task(second["id"])["state"], "cancelled")
        self.assertEqual(tagged(token), [])
        self.assertTrue(alive(bystander.pid))
        self.assertEqual(self.environment_folders(), [])
        self.assertEqual(self.server.result("status")["images"], [])

    # A request number keeps its content; another selection waits for the workflow's active task.
    def test_requests_of_one_workflow(self):
        self.hold()
        first = self.prepare("rnaseq", ["rnaseq_qc"], requestId="q1")
        cases = [
            ("same number, same content", {"requestId": "q1", "steps": ["rnaseq_qc"]}, first["id"]),
            ("no number, same content", {"steps": ["rnaseq_qc"]}, first["id"]),
            ("same number, other content", {"requestId": "q1", "steps": ["rnaseq_align"]}, REQUEST_CHANGED),
            ("other selection while active", {"steps": ["rnaseq_align"]}, WORKFLOW_BUSY),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                answer = self.server.ask("workflow_prepare", dict(body, workflow="rnaseq"))
                if expected == first["id"]:
                    self.assertEqual(answer["result"]["id"], expected)
                else:
                    self.assertEqual(answer, {"error": expected})
        self.assertEqual(self.server.query("SELECT count(*) FROM workflow_environment_tasks"), [[1]])
        os.unlink(self.gate)
        self.assertEqual(self.settled_task(first["id"])["state"], "complete")

    # A supervisor that fell silent with no installer left is ended by the next status call.
    def test_silent_task_without_processes_is_ended(self):
        self.hold()
        started = self.prepare("rnaseq", ["rnaseq_qc"])
        self.building(started["id"])
        token = self.token(started["id"])
        process = json.loads(self.server.query("SELECT process FROM environment_task_control WHERE task_id = ?",
                                               [started["id"]])[0][0])
        os.kill(process["pid"], signal.SIGKILL)
        for pid in tagged(token):
            os.kill(pid, signal.SIGKILL)
        self.wait_until(lambda: not tagged(token) and not alive(process["pid"]), "the processes never ended")
        done = self.settled_task(started["id"])
        self.assertEqual((done["state"], done["detail"]), ("failed", ABANDONED))
        self.assertEqual(self.server.query("SELECT state FROM environment_builds"), [["failed"]])


    # An approved environment that already offers everything a step needs is reused: no new build; one
    # that lacks a tool is not.
    def test_ready_environment_is_reused(self):
        first = self.settled_task(self.prepare("rnaseq", ["rnaseq_qc"])["id"])
        self.assertEqual(first["state"], "complete")
        self.assertEqual(len(self.creates()), 1)
        second = self.settled_task(self.prepare("rnaseq", ["expression"])["id"])
        self.assertEqual(second["state"], "complete")
        self.assertIn("expression: reuse", second["log"])
        self.assertEqual(len(self.creates()), 1)
        bound = json.loads(self.server.query("SELECT value FROM config WHERE key = 'workflowEnvironments'")[0][0])
        self.assertEqual(bound["rnaseq"]["stageImages"]["expression"], bound["rnaseq"]["stageImages"]["rnaseq_qc"])
        with open(os.path.join(self.server.runner_root(), "workflow-environments", second["id"],
                               "previous-environments.json"), encoding="utf-8") as handle:
            previous = json.load(handle)
        self.assertEqual(list(previous["workflowEnvironments"]["rnaseq"]["stageImages"]), ["rnaseq_qc"])
        # The aligner is not in that environment: the probe finds it missing and a new one is built.
        third = self.settled_task(self.prepare("rnaseq", ["rnaseq_align"])["id"])
        self.assertEqual(third["state"], "complete")
        self.assertNotIn("rnaseq_align: reuse", third["log"])
        self.assertEqual(len(self.creates()), 2)

    # A preparation past its time budget is stopped with its installers, and leaves nothing behind.
    def test_budget_ends_the_preparation(self):
        self.hold()
        started = self.prepare("rnaseq", ["rnaseq_qc"], timeoutSeconds=30)
        self.building(started["id"])
        token = self.token(started["id"])
        done = self.settled_task(started["id"])
        self.assertEqual((done["state"], done["detail"]), ("timed_out", "环境配置超过时间预算，原有环境保留"))
        self.assertEqual(tagged(token), [])
        self.assertEqual(self.environment_folders(), [])
        self.assertEqual(self.server.result("status")["images"], [])


    # A recipe's script runs inside the new environment before its checks: a failing one leaves nothing;
    # a working one finds the environment's programs first and its changes are part of what is verified.
    def test_recipe_script_runs_in_the_new_environment(self):
        marker = 'mkdir -p "$CONDA_PREFIX/share/zq" && { command -v fastp; pwd; } > "$CONDA_PREFIX/share/zq/where"'
        cases = [
            ("a failing script", "echo zq-script-said-no; exit 3", "failed"),
            ("a working script", marker, "complete"),
        ]
        for name, script, state in cases:
            with self.subTest(name):
                started = self.prepare("rnaseq", ["rnaseq_qc"], recipes={"rnaseq_qc": {"script": script}})
                done = self.settled_task(started["id"])
                self.assertEqual(done["state"], state, done)
                if state == "failed":
                    self.assertEqual(done["detail"], CREATE_FAILED)
                    self.assertIn("zq-script-said-no", done["log"])
                    self.assertEqual(self.environment_folders(), [])
                    self.assertEqual(self.server.result("status")["images"], [])
        image = self.server.result("status")["workflowImages"]["rnaseq"]
        folder = os.path.join(self.server.runner_root(), "conda-environments", image[6:])
        with open(os.path.join(folder, "opt", "conda", "share", "zq", "where"), encoding="utf-8") as handle:
            self.assertEqual(handle.read().split(), [os.path.join(folder, "opt", "conda", "bin", "fastp"),
                                                     os.path.join(folder, "opt", "zelqa")])
        with open(os.path.join(folder, "opt", "zelqa", "recipe.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["script"], marker)
        self.assertEqual([item["ready"] for item in self.server.result("server_environments")["images"]], [True])


# Creates one environment through the runner's own object: its reference, or the error text.
CREATE = """
import json, task_controller, workflow_runner, conda_runtime
task_controller.set_account(%r)
request = json.loads(sys.stdin.read())
try:
    image = conda_runtime.create(workflow_runner.R, request["packages"], request["channels"], request["log"])
    conda_runtime.binding(workflow_runner.R, image)
    out = {"image": image}
except RuntimeError as error:
    out = {"error": str(error)}
print(json.dumps(out))
""" % SCOPE


class PackageCaches(PreparationTest):
    def create(self, packages, channels):
        request = {"packages": packages, "channels": channels, "log": os.path.join(self.server.home, "create.log")}
        return json.loads(self.server.script(CREATE, json.dumps(request).encode("utf-8")))

    def last_install(self):
        with open(self.calls, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle][-1]

    # Once the caches hold a package set, a new environment of it is installed from an exact list of the
    # cached packages and their dependencies, offline; whatever the caches cannot answer from the given
    # channels goes to the installer, which works offline only when its dry run says so.
    def test_cached_packages_install_from_an_explicit_list(self):
        first = self.create(["pyyaml", "fastp"], ["conda-forge"])
        self.assertIn("image", first)
        self.assertEqual(self.last_install(), {"operation": "create", "prefix": self.last_install()["prefix"],
                                               "packages": ["fastp", "python", "pyyaml"], "offline": False,
                                               "explicit": False})
        cases = [
            ("all cached", ["pyyaml", "fastp"], ["conda-forge"], (True, True)),
            ("versions the cache has", ["fastp=2.3", "pyyaml >=2,<3", "python 2.3.*"], ["conda-forge"],
             (True, True)),
            ("a version the cache lacks", ["fastp>=3", "pyyaml"], ["conda-forge"], (False, True)),
            ("cached from another channel", ["pyyaml", "fastp"], ["bioconda"], (False, True)),
            ("a package not cached", ["pyyaml", "samtools"], ["conda-forge"], (False, False)),
        ]
        for name, packages, channels, (explicit, offline) in cases:
            with self.subTest(name):
                made = self.create(packages, channels)
                self.assertIn("image", made, made)
                call = self.last_install()
                self.assertEqual((call["explicit"], call["offline"]), (explicit, offline), call)
                folder = os.path.join(self.server.runner_root(), "conda-environments", made["image"][6:])
                if explicit:
                    # The dependency the request did not name came along.
                    self.assertEqual(call["packages"], ["fastp", "python", "pyyaml"])
                    with open(os.path.join(folder, "opt", "zelqa", "offline-explicit.txt"), encoding="utf-8") as f:
                        listed = f.read().splitlines()
                    self.assertEqual(listed[0], "@EXPLICIT")
                    self.assertEqual([line.split("/")[-1].split("#")[0] for line in listed[1:]],
                                     ["fastp-2.3.3-0.conda", "python-2.3.3-0.conda", "pyyaml-2.3.3-0.conda"])
                self.assertTrue(os.path.exists(os.path.join(folder, "opt", "conda", "bin", "python3")))

    # The version order of conda: numbers numerically, pre-releases before their release, "dev" first,
    # "post" after the release, missing parts as zeros; a constraint it cannot read is no answer at all.
    def test_version_constraints(self):
        cases = [
            (">=3.9,<3.13", "3.12.1", True), (">=3.9,<3.13", "3.13", False), (">1.9", "1.10", True),
            ("3.12.*", "3.12.1", True), ("3.12.*", "3.1", False), ("1.0", "1.0.0", True), ("<1.0", "1.0a1", True),
            (">=2.0a0", "2.0.dev1", False), ("=1.2", "1.2.7", True), ("=1.2", "1.21", False),
            ("<2|>=3", "3.1", True), ("!=1.1", "1.1.0", False), (">1.0", "1.0.post1", True),
            ("<1.0.post1", "1.0.99", True), ("(>=1)", "1", None),
        ]
        code = ("import json, conda_runtime\n"
                "print(json.dumps([conda_runtime._version_matches(c, v) for c, v in json.loads(sys.stdin.read())]))\n")
        answers = json.loads(self.server.script(code, json.dumps([[c, v] for c, v, _ in cases]).encode("utf-8")))
        self.assertEqual(answers, [expected for _, _, expected in cases])


class Requests(RunnerTest):
    # Requests are checked before anything starts; an undecided server asks for its placement.
    def test_checks_before_start(self):
        undecided = self.server.result("workflow_prepare", {"workflow": "rnaseq", "steps": ["rnaseq_qc"]})
        self.assertEqual((undecided["state"], undecided["nextAction"], undecided["request"]),
                         ("needs_confirmation", "server_placement", {"workflow": "rnaseq", "steps": ["rnaseq_qc"]}))
        self.server.standalone()
        base = {"workflow": "rnaseq", "steps": ["rnaseq_qc"]}
        cases = [
            ("too short a budget", dict(base, timeoutSeconds=10), BAD_BUDGET),
            ("too long a budget", dict(base, timeoutSeconds=604801), BAD_BUDGET),
            ("an option as a package", dict(base, recipes={"rnaseq_qc": {"packages": ["--force"]}}), BAD_RECIPE),
            ("a line break in a channel", dict(base, recipes={"rnaseq_qc": {"channels": ["a\nb"]}}), BAD_RECIPE),
            ("an unknown recipe member", dict(base, recipes={"rnaseq_qc": {"pip": ["x"]}}), BAD_RECIPE),
            ("an unknown step", dict(base, steps=["zq_nothing"]), "未知的流程步骤：zq_nothing"),
            ("upstream code without the bundle", dict(base, workflow="spatial", steps=["spatial_segment"]),
             "流程源码尚未在服务器上就绪，请先同步流程源码"),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.server.ask("workflow_prepare", body), {"error": expected})
        self.assertEqual(self.server.query("SELECT count(*) FROM workflow_environment_tasks"), [[0]])
        self.assertEqual(self.server.result("workflow_prepare_status", {"workflow": "rnaseq"}),
                         {"state": "idle", "workflow": "rnaseq", "detail": "选择步骤后，检查并配置所需环境。"})

    # Secrets in details and logs are hidden.
    def test_secrets_are_redacted(self):
        cases = [
            ("Authorization: Bearer abc.def-123", "Authorization: Bearer [已隐藏]"),
            ("https://user:pa55@conda.example/c", "https://user:[已隐藏]@conda.example/c"),
            ("https://x.example/p?token=t1&x=1&access_token=t2",
             "https://x.example/p?token=[已隐藏]&x=1&access_token=[已隐藏]"),
            ("https://x.example/p?signature=s&key=k&password=p&secret=q",
             "https://x.example/p?signature=[已隐藏]&key=[已隐藏]&password=[已隐藏]&secret=[已隐藏]"),
            ("nothing secret here", "nothing secret here"),
        ]
        code = ("import json, workflow_environments\n"
                "print(json.dumps([workflow_environments.redact(text) for text in json.loads(sys.stdin.read())]))\n")
        hidden = json.loads(self.server.script(code, json.dumps([text for text, _ in cases]).encode("utf-8")))
        self.assertEqual(hidden, [expected for _, expected in cases])

    # Tasks of another account scope are not visible.
    def test_tasks_are_scoped(self):
        self.server.standalone()
        self.server.with_micromamba_archive()
        started = self.server.result("workflow_prepare", {"workflow": "rnaseq", "steps": ["rnaseq_qc"]})
        other = "cd" * 32
        self.assertEqual(self.server.ask("workflow_prepare_status", {"id": started["id"]}, account=other),
                         {"error": NO_TASK})
        self.assertEqual(self.server.ask("workflow_prepare_cancel", {"id": started["id"]}, account=other),
                         {"error": NO_TASK})
        self.assertEqual(self.server.result("workflow_prepare_status", {"workflow": "rnaseq"}, account=other)["state"],
                         "idle")
        self.wait_until(lambda: self.server.result("workflow_prepare_status", {"id": started["id"]},
                                                   account=SCOPE)["state"] not in ACTIVE, "preparation never ended")


if __name__ == "__main__":
    unittest.main()
