# Tasks in prepared environments: a Conda environment's programs, its
# binding checked again at start, the container path through podman, and
# pipelines whose stages leave checkpoints that a resume continues from.
import fcntl
import glob
import json
import os
import signal
import unittest

from runner_support import SCOPE, StandaloneTest, alive, supervisor_of, task

NOT_PREPARED = "环境尚未准备完成，请重新配置"
CHANGED_BINDING = "已绑定环境的内容变化，任务未启动；请重新验证"
IMAGE_ABSENT = "计算环境镜像不在此服务器上；任务不会拉取镜像"
STEP_IMAGE = "Step image must be approved by the user"
STILL_RUNNING = "任务仍在运行，请等待停止后续跑"
NOT_STOPPED = "只有已停止的失败或中断任务可以续跑"
NO_CHECKPOINT = "没有与任务相符的续跑快照，无法续跑"
EXTERNAL_LINK = "续跑快照不能包含外部链接"
IMAGE = "localhost/zq-tools@sha256:" + "1" * 64

# A stage: records itself, and fails at step b while "$HOME/fail-b" exists.
STAGE = ('echo "$1" >> steps.txt; printf "%s" "$1" > "$1.txt"; '
         'if [ "$1" = b ] && [ -e "$HOME/fail-b" ]; then echo partial > b.partial; exit 5; fi; '
         'if [ "$1" = b ] && [ -e "$HOME/hold-b" ]; then while [ ! -e "$HOME/end" ]; do sleep 0.2; done; fi')

RESUME = r"""
import json, sys, task_controller, workflow_runner
task_controller.set_account(sys.argv[2])
try:
    answer = {"result": task_controller.resume(sys.argv[3])}
except Exception as error:
    answer = {"error": str(error)}
print(json.dumps(answer, ensure_ascii=False))
"""


class Environments(StandaloneTest):
    def read(self, *parts):
        with open(os.path.join(*parts), encoding="utf-8") as handle:
            return handle.read()

    # A task in a prepared Conda environment runs that environment's programs;
    # an approved but unprepared one is refused before anything is made.
    def test_conda_environment_task(self):
        reference, folder = self.server.conda_environment({"zq-tool": 'echo "tool in $CONDA_PREFIX" > "$1"'})
        missing = "conda:" + "f" * 64
        self.server.result("configure", {"images": [reference, missing]})
        self.server.result("submit", dict(task("c1", ["zq-tool", "/output/said.txt"]), image=reference))
        self.assertEqual(self.settled("c1")["state"], "succeeded")
        self.assertEqual(self.read(self.server.task_folder("c1"), "output", "said.txt"),
                         "tool in %s\n" % os.path.join(folder, "opt", "conda"))
        self.assertEqual(self.server.ask("submit", dict(task("c2", ["true"]), image=missing)), {"error": NOT_PREPARED})
        self.assertIsNone(self.job("c2"))

    # An environment that changed between submit and start stops the task before it runs.
    def test_changed_environment_stops_the_task_at_start(self):
        reference, folder = self.server.conda_environment({"zq-tool": "echo ran"})
        self.server.result("configure", {"images": [reference]})
        lock = os.open(os.path.join(self.server.runner_root(), "execution.lock"), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        self.server.give()
        fcntl.flock(lock, fcntl.LOCK_EX)
        self.server.result("submit", dict(task("c3", ["zq-tool"]), image=reference))
        self.wait_until(lambda: os.path.exists(os.path.join(self.server.task_folder("c3"), "supervisor.lock")),
                        "the supervisor never started")
        with open(os.path.join(folder, "explicit.txt"), "a") as handle:
            handle.write("https://conda.example/other-2.0-0.conda\n")
        fcntl.flock(lock, fcntl.LOCK_UN)
        row = self.settled("c3")
        self.assertEqual((row["state"], row["detail"]), ("failed", CHANGED_BINDING))
        self.assertNotIn("ran", self.log_text("c3"))

    # The container path: podman with the task's limits and mounts, never pulling; cancel stops the container.
    def test_container_tasks(self):
        state = self.server.with_podman([IMAGE])
        data = os.path.join(self.server.home, "data")
        self.server.write(os.path.join(data, "reads.txt"), "ACGT")
        self.server.result("configure", {"sources": {"data": data}, "images": [IMAGE, IMAGE[:-1] + "2"]})
        spec = dict(task("k1", ["cp", "/input/reads/reads.txt", "/output/copy.txt"], cpu=1, memoryMb=300,
                         sources=["data"], mounts={"reads": "data"}), image=IMAGE)
        self.server.result("submit", spec)
        self.assertEqual(self.settled("k1")["state"], "succeeded")
        self.assertEqual(self.read(self.server.task_folder("k1"), "output", "copy.txt"), "ACGT")
        with open(os.path.join(state, "calls"), encoding="utf-8") as handle:
            calls = [json.loads(line) for line in handle]
        runs = [call for call in calls if call[0] == "run"]
        self.assertEqual(len(runs), 1)
        output = os.path.join(self.server.task_folder("k1"), "output")
        self.assertEqual(runs[0], [
            "run", "--name", "kavrel-k1", "--label", "kavrel.personal=k1", "--pull=never",
            "--network", "slirp4netns:allow_host_loopback=false", "--cap-drop=all",
            "--security-opt", "no-new-privileges", "--user", "0:0", "--pids-limit", "512", "--cpus", "1",
            "--memory", "300m", "--memory-swap", "300m", "--env", "HOME=/tmp", "--env", "XDG_CACHE_HOME=/tmp/.cache",
            "--env", "TMPDIR=/tmp", "--volume", output + ":/output:rw", "--workdir", "/output",
            "--volume", data + ":/input/reads:ro", IMAGE, "cp", "/input/reads/reads.txt", "/output/copy.txt"])
        self.assertEqual(self.server.ask("submit", dict(task("k2", ["true"]), image=IMAGE[:-1] + "2")),
                         {"error": IMAGE_ABSENT})
        self.assertFalse(any("pull" in call for call in calls))
        self.server.result("submit", dict(task("k3", ["sleep", "600"]), image=IMAGE))
        self.wait_until(lambda: os.path.exists(os.path.join(state, "container-kavrel-k3.json")),
                        "the container never started")
        self.server.result("cancel", {"id": "k3"})
        self.assertEqual(self.settled("k3")["state"], "cancelled")
        with open(os.path.join(state, "calls"), encoding="utf-8") as handle:
            calls = [json.loads(line) for line in handle]
        self.assertIn(["stop", "--time", "5", "kavrel-k3"], calls)
        inspected = calls.index(["container", "inspect", "--format", '{{index .Config.Labels "kavrel.personal"}}',
                                 "kavrel-k3"])
        self.assertLess(inspected, calls.index(["stop", "--time", "5", "kavrel-k3"]))


class Pipelines(StandaloneTest):
    def setUp(self):
        super().setUp()
        self.server.with_workflow_engine()
        self.reference, _ = self.server.conda_environment({})
        self.server.result("configure", {"images": [self.reference]})

    def pipeline(self, job, steps="abc"):
        spec = dict(task(job, ["bash", "-c", STAGE, "stage"]), image=self.reference, workflow="demo",
                    pipeline=[{"step": step, "image": self.reference} for step in steps])
        self.assertEqual(self.server.result("submit", spec), {"id": job})

    def resume(self, job):
        done = self.server.run(["/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, sys.argv[1])\n" +
                                RESUME, self.server.program, SCOPE, job])
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def folder(self, job, *parts):
        return os.path.join(self.server.task_folder(job), *parts)

    def read(self, path):
        with open(path, encoding="utf-8") as handle:
            return handle.read()

    def steps_logged(self, job):
        return [line for line in self.read(self.folder(job, "log.txt")).splitlines() if line.startswith("[STEP] ")]

    # A failed pipeline resumes from its last checkpoint: completed steps are
    # not run again, the failed attempt's output is kept beside the new one.
    def test_resume_continues_from_the_last_checkpoint(self):
        self.server.write(os.path.join(self.server.home, "fail-b"), "")
        self.pipeline("p")
        row = self.settled("p")
        self.assertEqual((row["state"], row["detail"]), ("failed", "exit=5"))
        self.assertEqual(self.steps_logged("p"), ["[STEP] a", "[STEP] b"])
        os.unlink(os.path.join(self.server.home, "fail-b"))
        answer = self.resume("p")["result"]
        attempt = answer.pop("preservedAttempt")
        self.assertRegex(attempt, r"^attempt-[0-9a-f-]{36}$")
        self.assertEqual(answer, {"id": "p", "state": "queued", "completed": ["a"]})
        row = self.settled("p")
        self.assertEqual((row["state"], row["detail"]), ("complete", ""))
        self.assertEqual(self.steps_logged("p"), ["[STEP] a", "[STEP] b", "[STEP] b", "[STEP] c"])
        self.assertEqual(self.read(self.folder("p", "output", "steps.txt")), "a\nb\nc\n")
        self.assertEqual(sorted(os.listdir(self.folder("p", "output"))), ["a.txt", "b.txt", "c.txt", "steps.txt"])
        self.assertEqual(self.read(self.folder("p", attempt, "steps.txt")), "a\nb\n")
        self.assertEqual(self.read(self.folder("p", attempt, "b.partial")), "partial\n")
        with open(self.folder("p", "checkpoint.json"), encoding="utf-8") as handle:
            checkpoint = json.load(handle)
        self.assertEqual(checkpoint["completed"], ["a", "b", "c"])
        self.assertEqual(checkpoint["manifest"]["c.txt"]["size"], 1)
        self.assertEqual(glob.glob(self.folder("p", "checkpoint-*")), [self.folder("p", checkpoint["snapshot"])])
        actions = [row["action"] for row in reversed(self.server.result("audit")) if row["detail"].get("id") == "p"]
        self.assertEqual(actions, ["job.queued", "job.running", "job.failed", "job.queued", "job.running",
                                   "job.complete"])

    # Only a stopped pipeline with a checkpoint that still matches resumes:
    # not while its supervisor runs, nor while the process of its step still
    # runs after the supervisor is gone and the task is marked stopped.
    def test_resume_refusals(self):
        self.server.write(os.path.join(self.server.home, "hold-b"), "")
        self.pipeline("held")
        self.wait_until(lambda: self.steps_logged("held") == ["[STEP] a", "[STEP] b"], "step b never started")
        self.assertEqual(self.resume("held"), {"error": STILL_RUNNING})
        supervisor = supervisor_of("held")
        os.kill(supervisor, signal.SIGKILL)
        self.wait_until(lambda: not alive(supervisor), "the supervisor outlived SIGKILL")
        self.server.script("import task_controller, workflow_runner\ntask_controller.set_account(%r)\n"
                           "task_controller.set_state('held', 'interrupted', 'stopped')\n" % SCOPE)
        with open(self.folder("held", "process.json"), encoding="utf-8") as handle:
            step = json.load(handle)["pid"]
        self.assertTrue(alive(step))
        self.assertEqual(self.resume("held"), {"error": STILL_RUNNING})
        self.server.write(os.path.join(self.server.home, "end"), "")
        # Ended and reaped: the runner counts a process as running while its entry exists.
        self.wait_until(lambda: not os.path.exists("/proc/%d" % step), "the step never ended")
        self.assertEqual(self.resume("held")["result"]["completed"], ["a"])
        self.assertEqual(self.settled("held")["state"], "complete")
        self.assertEqual(self.resume("held"), {"error": NOT_STOPPED})

        self.server.write(os.path.join(self.server.home, "fail-b"), "")
        self.pipeline("tampered")
        self.assertEqual(self.settled("tampered")["state"], "failed")
        with open(self.folder("tampered", "checkpoint.json"), encoding="utf-8") as handle:
            snapshot = json.load(handle)["snapshot"]
        with open(self.folder("tampered", snapshot, "output", "a.txt"), "w") as handle:
            handle.write("A")
        self.pipeline("nocheckpoint", steps="b")
        self.assertEqual(self.settled("nocheckpoint")["state"], "failed")
        self.server.result("submit", task("plain", ["false"]))
        self.assertEqual(self.settled("plain")["state"], "failed")
        for job, text in (("tampered", NO_CHECKPOINT), ("nocheckpoint", NO_CHECKPOINT), ("plain", NO_CHECKPOINT),
                          ("unknown", "Unknown task")):
            with self.subTest(job):
                self.assertEqual(self.resume(job), {"error": text})
        self.assertEqual(os.listdir(self.folder("tampered", "output")).count("b.partial"), 1)
        self.assertEqual(glob.glob(self.folder("tampered", "attempt-*")), [])

    # A checkpoint keeps links that stay inside the output; one pointing outside fails the task, output kept.
    def test_checkpoint_links(self):
        cases = [("inside", "printf x > a.txt; ln -s a.txt link", "complete", ""),
                 ("outside", "ln -s /etc/passwd link", "failed", EXTERNAL_LINK)]
        for job, script, _, _ in cases:
            spec = dict(task(job, ["bash", "-c", script]), image=self.reference, workflow="demo",
                        pipeline=[{"step": "a", "image": self.reference}])
            self.server.result("submit", spec)
        for job, _, state, detail in cases:
            with self.subTest(job):
                row = self.settled(job)
                self.assertEqual((row["state"], row["detail"]), (state, detail))
                self.assertTrue(os.path.islink(self.folder(job, "output", "link")))
        with open(self.folder("inside", "checkpoint.json"), encoding="utf-8") as handle:
            checkpoint = json.load(handle)
        self.assertEqual(checkpoint["manifest"]["link"], {"link": "a.txt"})
        self.assertEqual(os.readlink(self.folder("inside", checkpoint["snapshot"], "output", "link")), "a.txt")
        self.assertEqual(glob.glob(self.folder("outside", "checkpoint-*")), [])

    # Every stage image must be one the user approved.
    def test_stage_images_must_be_approved(self):
        spec = dict(task("s", ["true"]), image=self.reference, workflow="demo",
                    pipeline=[{"step": "a", "image": self.reference}, {"step": "b", "image": "host:direct"}])
        self.assertEqual(self.server.ask("submit", spec), {"error": STEP_IMAGE})
        spec["pipeline"][1] = {"step": "a", "image": self.reference}
        self.assertEqual(self.server.ask("submit", spec), {"error": "Invalid pipeline"})


if __name__ == "__main__":
    unittest.main()
