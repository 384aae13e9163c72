# A task's resource limits hold for its command: its address space, its
# processors and no core dumps; a command that allocates past its memory
# fails, and the runner carries on.
import ast
import os
import unittest

from runner_support import StandaloneTest, task


class Limits(StandaloneTest):
    # What the command sees of its limits.
    def test_command_runs_within_its_limits(self):
        cases = [
            ("processors", ["python3", "-c", "import os; print(len(os.sched_getaffinity(0)))"], {"cpu": 1}, "1\n"),
            ("cores", ["bash", "-c", "ulimit -c"], {}, "0\n"),
            ("space", ["bash", "-c", "ulimit -v"], {"memoryMb": 300}, "%d\n" % (300 * 1024)),
            ("fits", ["python3", "-c", "b = bytearray(64 << 20); print(len(b) >> 20)"], {"memoryMb": 512}, "64\n"),
        ]
        for job, argv, extra, _ in cases:
            self.server.result("submit", task(job, argv, **extra))
        for job, _, _, text in cases:
            with self.subTest(job):
                self.assertEqual(self.settled(job)["state"], "succeeded")
                self.assertEqual(self.log_text(job), text)

    # Tasks on one server take their processors in turn among those the runner may use, so that tasks running
    # at once do not share the first ones; a task that wants as many as there are keeps them all.
    def test_tasks_take_different_processors(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("one processor only")
        show = ["python3", "-c", "import os; print(sorted(os.sched_getaffinity(0)))"]
        cases = [("turn-1", 1), ("turn-2", 1), ("turn-3", 1), ("all", len(allowed))]
        for job, cpu in cases:
            self.server.result("submit", task(job, show, cpu=cpu))
        seen = {}
        for job, cpu in cases:
            with self.subTest(job):
                self.assertEqual(self.settled(job)["state"], "succeeded")
                seen[job] = ast.literal_eval(self.log_text(job))
                self.assertTrue(set(seen[job]) <= set(allowed), seen[job])
                self.assertEqual(len(seen[job]), min(cpu, len(allowed)))
        self.assertNotEqual(seen["turn-1"], seen["turn-2"])
        if len(allowed) >= 3:
            self.assertEqual(len({tuple(seen[job]) for job in ("turn-1", "turn-2", "turn-3")}), 3)

    # A command allocating past its memory fails with its exit code; the next task still runs.
    def test_allocation_past_the_limit_fails_the_task_only(self):
        hog = ["python3", "-c", "b = bytearray(600 << 20); print('allocated')"]
        self.server.result("submit", task("hog", hog, memoryMb=256))
        row = self.settled("hog")
        self.assertEqual((row["state"], row["detail"]), ("failed", "exit=1"))
        self.assertIn("MemoryError", self.log_text("hog"))
        self.assertNotIn("allocated", self.log_text("hog"))
        self.server.result("submit", task("after", ["bash", "-c", "echo still here"]))
        self.assertEqual(self.settled("after")["state"], "succeeded")
        self.assertEqual(self.log_text("after"), "still here\n")


if __name__ == "__main__":
    unittest.main()
