# Admission: at most four tasks run at once, and a task starts only when the
# running tasks leave it enough processors and memory; a waiting task says
# what it waits for, and memory the machine can never give is refused at
# submit.
import fcntl
import json
import os
import re
import signal
import time
import unittest

from runner_support import StandaloneTest, alive, supervisor_of, task

# The runner looks at its queue every 2 s; two looks are a real chance to start.
ADMISSION_LOOKS = 2 * 2 + 1
BEYOND_MEMORY = "内存需求 %d MiB 超出此服务器所能分配：共 %d MiB，单个任务最多 %d MiB；请减少内存后重新提交"
BEYOND_MEMORY_SAID = re.compile(re.escape(BEYOND_MEMORY).replace("%d", r"(\d+)"))


def machine_memory():
    """This machine's total memory in MiB, as the runner reads it."""
    with open("/proc/meminfo") as handle:
        return int(handle.readline().split()[1]) // 1024


def waiting(end_file):
    """A command that runs until `end_file` (relative to HOME) appears; the task's time bounds it."""
    return ["bash", "-c", 'while [ ! -e "$HOME/$0" ]; do sleep 0.2; done', end_file]


class Admission(StandaloneTest):
    def state(self, job):
        return self.job(job)["state"]

    def end(self, name):
        self.server.write(os.path.join(self.server.home, name), "")

    def waits_in_queue(self, job):
        """Asserts that the task's supervisor is up and keeps the task queued over two admission looks."""
        lock = os.path.join(self.server.task_folder(job), "supervisor.lock")

        def supervised():
            try:
                fd = os.open(lock, os.O_RDONLY)
            except OSError:
                return False
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                return True
            finally:
                os.close(fd)
            return False

        self.wait_until(supervised, "the supervisor of %s never started" % job)
        time.sleep(ADMISSION_LOOKS)
        self.assertEqual(self.state(job), "queued")

    def started_after(self, later, earlier_end):
        """The audit shows `later` running only after the task it waited for ended."""
        actions = [(row["action"], row["detail"].get("id")) for row in reversed(self.server.result("audit"))]
        self.assertLess(actions.index(earlier_end), actions.index(("job.running", later)), actions)

    # With four tasks running, a fifth stays queued until one of them ends;
    # its supervisor killed while it waits is started again by the next task
    # list, and the task stays queued.
    def test_a_fifth_task_waits_for_one_of_four(self):
        for index in range(4):
            self.server.result("submit", task("run%d" % index, waiting("end%d" % index)))
        self.wait_until(lambda: all(self.state("run%d" % index) == "running" for index in range(4)),
                        "four tasks never ran together")
        self.server.result("submit", task("fifth", ["bash", "-c", "echo fifth"]))
        self.waits_in_queue("fifth")
        supervisor = supervisor_of("fifth")
        os.kill(supervisor, signal.SIGKILL)
        self.wait_until(lambda: not alive(supervisor), "the supervisor outlived SIGKILL")
        self.assertEqual(self.state("fifth"), "queued")
        self.waits_in_queue("fifth")
        self.end("end2")
        self.assertEqual(self.settled("run2")["state"], "succeeded")
        self.assertEqual(self.settled("fifth")["state"], "succeeded")
        self.started_after("fifth", ("job.succeeded", "run2"))
        self.assertEqual([self.state("run%d" % index) for index in (0, 1, 3)], ["running"] * 3)
        for index in (0, 1, 3):
            self.end("end%d" % index)
        for index in (0, 1, 3):
            self.assertEqual(self.settled("run%d" % index)["state"], "succeeded")

    # A task whose processors do not fit beside a running one waits for it to end.
    def test_processors_of_running_tasks_are_counted(self):
        processors = os.cpu_count() or 1
        self.server.result("submit", task("small", waiting("end-small")))
        self.wait_until(lambda: self.state("small") == "running", "the first task never ran")
        self.server.result("submit", task("wide", ["true"], cpu=processors))
        self.waits_in_queue("wide")
        self.end("end-small")
        self.assertEqual(self.settled("wide")["state"], "succeeded")
        self.started_after("wide", ("job.succeeded", "small"))

    # A request no task can ever be given here is refused at submit with what
    # the machine has, and nothing is made for it; the most the refusal names
    # is accepted.
    def test_memory_the_machine_can_never_give_is_refused_at_submit(self):
        total = machine_memory()
        requests = [memory for memory in (total + 1, total) if memory <= 1048576]
        if not requests:
            self.skipTest("this machine has more memory than a task may ask for")
        most = None
        for index, memory in enumerate(requests):
            with self.subTest(memory=memory):
                job = "huge%d" % index
                answer = self.server.ask("submit", task(job, ["true"], memoryMb=memory))
                match = BEYOND_MEMORY_SAID.fullmatch(answer.get("error", ""))
                self.assertIsNotNone(match, answer)
                self.assertEqual((int(match.group(1)), int(match.group(2))), (memory, total))
                most = int(match.group(3))
                self.assertLess(most, total)
                self.assertIsNone(self.job(job))
                self.assertFalse(os.path.exists(self.server.task_folder(job)))
        answer = self.server.ask("submit", task("over", ["true"], memoryMb=most + 1))
        self.assertEqual(answer, {"error": BEYOND_MEMORY % (most + 1, total, most)})
        self.server.result("submit", task("most", ["true"], memoryMb=most))
        self.server.result("cancel", {"id": "most"})
        self.assertIn(self.settled("most")["state"], ("succeeded", "cancelled"))

    def occupy(self, specs):
        """Rows of tasks that the runner counts as running, with `specs` as their resources; no process."""
        code = ("import json, task_controller, workflow_runner\n"
                "db = task_controller.database()\n"
                "with db:\n"
                "    db.execute(\"DELETE FROM jobs WHERE id LIKE 'held%'\")\n"
                "    for index, spec in enumerate(json.loads(sys.stdin.read())):\n"
                "        db.execute(\"INSERT INTO jobs (id, spec, state, created, updated, detail) \"\n"
                "                   \"VALUES (?, ?, 'running', 0, 0, '')\", ('held%d' % index, json.dumps(spec)))\n")
        self.server.script(code, json.dumps(specs).encode("utf-8"))

    def detail_of(self, job):
        rows = self.server.query("SELECT state, detail FROM jobs WHERE id = ?", (job,))
        return tuple(rows[0]) if rows else None

    # A queued task says what it waits for: the most tasks already running,
    # processors or memory the running tasks hold; it starts once they are
    # free.
    def test_a_waiting_task_says_what_it_waits_for(self):
        processors, total = os.cpu_count() or 1, machine_memory()
        rows = [
            ([{"cpu": 1, "memoryMb": 128}] * 4, "等待运行中的任务结束：同时最多运行 4 个任务"),
            ([{"cpu": processors, "memoryMb": 128}], "等待处理器：需要 1 个，运行中的任务占用 %d 个，共 %d 个"
             % (processors, processors)),
            ([{"cpu": 0, "memoryMb": total}], "等待内存：需要 1024 MiB，运行中的任务占用 %d MiB，共 %d MiB"
             % (total, total)),
        ]
        self.occupy(rows[0][0])
        self.server.result("submit", task("waiting", ["true"]))
        for specs, text in rows:
            with self.subTest(text=text):
                self.occupy(specs)
                self.wait_until(lambda: self.detail_of("waiting") == ("queued", text),
                                "the task never said: %s (%s)" % (text, self.detail_of("waiting")))
        self.occupy([])
        self.assertEqual(self.settled("waiting")["state"], "succeeded")

    # Memory that no running task holds but that the machine has not free now:
    # the task waits, saying how much it needs and how much is available, and
    # starts once there is enough.
    def test_a_task_waits_for_memory_not_available_now(self):
        self.server.with_memory(16384, 1024)
        self.server.result("submit", task("roomy", ["true"], memoryMb=2048))
        text = "等待内存：需要 2048 MiB，当前可用 1024 MiB"
        # Looked at until it says so or leaves the queue: a task that started is already wrong.
        said = self.wait_until(lambda: (lambda row: row if row[0] != "queued" or row[1] == text else None)(
            self.detail_of("roomy")), "the task never said: %s (%s)" % (text, self.detail_of("roomy")))
        self.assertEqual(said, ("queued", text))
        self.waits_in_queue("roomy")
        self.assertEqual(self.detail_of("roomy"), ("queued", text))
        self.server.with_memory(16384, 4096)
        self.assertEqual(self.settled("roomy")["state"], "succeeded")

    # A task left at its default memory asks for what the machine admits: half
    # of its memory, at most the preset, whatever is free at the moment; a
    # machine that does not tell its size gives the preset.
    def test_the_default_memory_fits_the_machine(self):
        rows = [
            # (total MiB, available MiB, preset MiB, default MiB)
            (512, 256, 32768, 128),
            (2048, 300, 32768, 1024),
            (16384, 2048, 32768, 8192),
            (16384, 16000, 4096, 4096),
            (98304, 90000, 32768, 32768),
            (1048576, 1000000, 51200, 51200),
            (None, 4096, 32768, 32768),
        ]
        code = ("import json, scheduler_backend\n"
                "sys.stdout.write(json.dumps(scheduler_backend.default_memory_mb(int(sys.stdin.read()))))\n")
        for total, available, preset, default in rows:
            with self.subTest(total=total, available=available, preset=preset):
                self.server.with_memory(total, available)
                self.assertEqual(json.loads(self.server.script(code, str(preset).encode())), default)


if __name__ == "__main__":
    unittest.main()
