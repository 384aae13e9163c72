# The runner's tests on the one-machine Slurm cluster of the CTest fixture
# (tests/remote/slurm/cluster.py): the test account reaches the cluster through
# SLURM_CONF and the real sbatch, squeue, scontrol, scancel and srun.
import json
import os
import subprocess

from runner_support import HANG_SECONDS, PEERS, SCOPE, RunnerTest

CLUSTER = "zelqa-test"


def cluster_facts():
    """The fixture's facts, or None with the reason the cluster tests skip."""
    path = os.environ.get("ZELQA_SLURM_FACTS")
    if not path or not os.path.exists(path):
        return None, "the Slurm cluster fixture has not run (ZELQA_SLURM_FACTS)"
    with open(path, encoding="utf-8") as handle:
        facts = json.load(handle)
    if "skip" in facts:
        return None, facts["skip"]
    return facts, None


def account_python(server, code, input=None, env=None):
    """Python in the account with the runner loaded (its object R, the request's scope set) and
    scheduler_backend and workflow_preflight imported: the finished process."""
    prelude = ("import json, os, sys\n"
               "import task_controller, workflow_runner, scheduler_backend, workflow_preflight\n"
               "R = workflow_runner.R\n"
               "task_controller.set_account(%r)\n" % SCOPE)
    return server.run(["/usr/bin/python3", "-B", "-c", "import sys; sys.path.insert(0, sys.argv[1])\n" + prelude + code,
                       server.program], input=input, env=env)


def backend(server, code, input=None, env=None):
    """The JSON that the code prints, run as account_python runs it."""
    done = account_python(server, code, input, env)
    if done.returncode != 0:
        raise AssertionError(done.stderr.decode("utf-8", "replace"))
    return json.loads(done.stdout.decode("utf-8"))


def install_engine(server):
    """The runner with the tests' workflow engine, which defers plans through the preflight module."""
    target = os.path.join(server.program, "workflow_engine.py")
    with open(os.path.join(PEERS, "preflight_engine.py"), "rb") as source, open(target, "wb") as handle:
        handle.write(source.read())
    os.chmod(target, 0o644)


class ClusterTest(RunnerTest):
    """A test whose account sees the fixture's Slurm cluster."""

    on_cluster = True

    def setUp(self):
        facts, reason = cluster_facts()
        if facts is None:
            self.skipTest(reason)
        self.facts = facts
        super().setUp()
        self.server.cluster = facts
        self.server.extra = {"SLURM_CONF": facts["conf"]}
        self.addCleanup(self.cancel_account_jobs)

    def slurm(self, argv, check=True):
        """A Slurm client run by this test process (root), on the fixture's cluster."""
        done = subprocess.run(argv, capture_output=True, timeout=HANG_SECONDS, stdin=subprocess.DEVNULL,
                              env={"PATH": "/usr/bin:/bin", "SLURM_CONF": self.facts["conf"], "LC_ALL": "C.UTF-8"})
        if check and done.returncode != 0:
            raise AssertionError("%s: %s" % (argv, done.stderr.decode("utf-8", "replace")))
        return done.stdout.decode("utf-8", "replace")

    def cancel_account_jobs(self):
        self.slurm(["scancel", "--user=" + self.server.account.pw_name], check=False)

    def jobs_named(self, name):
        """Ids of every job of the account with this name that the controller knows, in any state."""
        out = self.slurm(["squeue", "--noheader", "--states=all", "--user=" + self.server.account.pw_name,
                          "--name=" + name, "--format=%i"])
        return sorted(out.split())

    def job_state(self, job):
        return self.slurm(["squeue", "--noheader", "--states=all", "--jobs=" + job, "--format=%T"]).strip()

    def wait_for_state(self, job, states):
        return self.wait_until(lambda: (lambda state: state if state in states else None)(self.job_state(job)),
                               "job %s never reached %s" % (job, states))

