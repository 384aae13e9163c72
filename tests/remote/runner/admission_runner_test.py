# Admission: at most four tasks run at once, and a task starts only when the
# running tasks leave it enough processors and memory; a waiting task is
# still cancelled by its cancel file.
import fcntl
import os
import signal
import time
import unittest

from runner_support import StandaloneTest, alive, supervisor_of, task

# The runner looks at its queue every 2 s; two looks are a real chance to start.
ADMISSION_LOOKS = 2 * 2 + 1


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

    # A task needing more memory than the machine has never starts; cancel ends it before it ran.
    def test_task_beyond_the_machines_memory_waits_until_cancelled(self):
        with open("/proc/meminfo") as handle:
            total = int(handle.readline().split()[1]) // 1024
        if total >= 1048576:
            self.skipTest("this machine has more memory than a task may ask for")
        self.server.result("submit", task("huge", ["true"], memoryMb=total + 1))
        self.waits_in_queue("huge")
        self.server.result("cancel", {"id": "huge"})
        self.assertEqual(self.settled("huge")["state"], "cancelled")
        actions = [row["action"] for row in reversed(self.server.result("audit")) if row["detail"].get("id") == "huge"]
        self.assertEqual(actions, ["job.queued", "job.cancel_requested", "job.cancelled"])
        self.assertFalse(os.path.exists(os.path.join(self.server.task_folder("huge"), "process.json")))


if __name__ == "__main__":
    unittest.main()
