"""A one-machine Slurm cluster for the runner's placement tests, started and stopped once per test run."""
# python3 cluster.py setup FOLDER    start munged, slurmctld and slurmd (root only) and write FOLDER/cluster.json
# python3 cluster.py cleanup FOLDER  stop them by their process ids and remove their state folder
#
# Everything the cluster keeps (configuration, munge key and socket, state,
# spool, logs) lives in one folder of its own under /tmp, on ports of its
# own, so the machine's own Slurm settings are never read or changed. The
# facts file names that folder and the configuration; without root it names
# the reason the cluster tests skip. The clients reach the cluster through
# SLURM_CONF; nothing is started with an accounting database, so `sacct`
# answers that accounting is off and the controller keeps finished jobs for
# an hour so that `squeue` still reports them.
import json
import os
import platform
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "runner"))
from runner_support import alive  # noqa: E402  (a daemon that exited stays a zombie until reaped)

CLUSTER = "zelqa-test"
# Only a hang reaches these.
START_SECONDS = 120
STOP_SECONDS = 30
PROGRAMS = ("/usr/sbin/munged", "/usr/sbin/slurmctld", "/usr/sbin/slurmd", "/usr/bin/sbatch", "/usr/bin/sinfo")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def write(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
    os.chmod(path, mode)


# A road test's batch jobs (an environment's preparation, a task) each ask
# for 4096 MB: the node offers room for three of them at once where the
# machine has it, so that roads submitted together run side by side, and one
# job's worth at least, as on the smallest machine.
JOB_MB = 4096
JOBS_AT_ONCE = 3


def node_memory_mb():
    total = 0
    try:
        with open("/proc/meminfo", encoding="ascii") as handle:
            for line in handle:
                if line.startswith("MemTotal:"):
                    total = int(line.split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        pass
    # slurmd drains a node whose configured memory exceeds what it finds; a
    # quarter of the machine is left to the tests around the cluster.
    return max(JOB_MB, min(JOB_MB * JOBS_AT_ONCE, total * 3 // 4))


def configuration(state, node, ports):
    memory = node_memory_mb()
    return "\n".join([
        "ClusterName=" + CLUSTER,
        "SlurmctldHost=%s(127.0.0.1)" % node,
        "SlurmctldPort=%d" % ports[0],
        "SlurmdPort=%d" % ports[1],
        "SrunPortRange=%d-%d" % (ports[2], ports[2] + 200),
        "SlurmUser=root",
        "SlurmdUser=root",
        "AuthType=auth/munge",
        "CredType=cred/munge",
        "AuthInfo=socket=%s" % os.path.join(state, "munge", "munge.socket"),
        "StateSaveLocation=" + os.path.join(state, "ctld"),
        "SlurmdSpoolDir=" + os.path.join(state, "spool"),
        "SlurmctldPidFile=" + os.path.join(state, "slurmctld.pid"),
        "SlurmdPidFile=" + os.path.join(state, "slurmd.pid"),
        "SlurmctldLogFile=" + os.path.join(state, "slurmctld.log"),
        "SlurmdLogFile=" + os.path.join(state, "slurmd.log"),
        "ProctrackType=proctrack/linuxproc",
        "TaskPlugin=task/none",
        "JobAcctGatherType=jobacct_gather/none",
        "AccountingStorageType=accounting_storage/none",
        "JobCompType=jobcomp/none",
        "SelectType=select/cons_tres",
        "SelectTypeParameters=CR_Core_Memory",
        "SchedulerType=sched/backfill",
        "MpiDefault=none",
        "ReturnToService=2",
        "MinJobAge=3600",
        "SlurmctldTimeout=30",
        "SlurmdTimeout=60",
        "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=%d State=UNKNOWN" % (node, os.cpu_count() or 1, memory),
        "PartitionName=main Nodes=%s Default=YES MaxTime=INFINITE State=UP" % node,
        "",
    ])


def idle(env):
    done = subprocess.run(["sinfo", "--noheader", "--format=%T"], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=STOP_SECONDS)
    return done.returncode == 0 and done.stdout.decode().split() == ["idle"]


def setup(folder):
    os.makedirs(folder, exist_ok=True)
    # A run that ended without its clean-up left its daemons behind.
    cleanup(folder)
    facts = os.path.join(folder, "cluster.json")
    reason = None
    if os.getuid() != 0:
        reason = "needs root: the one-machine Slurm cluster starts munged, slurmctld and slurmd as root"
    else:
        missing = [path for path in PROGRAMS if not os.access(path, os.X_OK)]
        if missing:
            reason = "Slurm is not installed (scripts/install-deps): missing " + ", ".join(missing)
    if reason:
        write(facts, json.dumps({"skip": reason}))
        print("skipped: " + reason)
        return 0
    state = tempfile.mkdtemp(prefix="zelqa-slurm-")
    os.chmod(state, 0o755)
    facts_value = {"state": state, "pids": [], "cluster": CLUSTER}
    write(facts, json.dumps(facts_value))
    munge = os.path.join(state, "munge")
    os.mkdir(munge, 0o755)
    for name in ("ctld", "spool"):
        os.mkdir(os.path.join(state, name), 0o700)
    key = os.path.join(munge, "munge.key")
    with open(key, "wb") as handle:
        handle.write(os.urandom(128))
    os.chmod(key, 0o400)
    node = platform.node().split(".")[0]
    ports = (free_port(), free_port(), 40000 + os.getpid() % 20000)
    conf = os.path.join(state, "slurm.conf")
    write(conf, configuration(state, node, ports))
    env = {"PATH": "/usr/sbin:/usr/bin:/bin", "SLURM_CONF": conf, "LC_ALL": "C.UTF-8"}
    facts_value["conf"] = conf
    facts_value["node"] = node

    subprocess.run(["/usr/sbin/munged", "--force", "--key-file=" + key,
                    "--socket=" + os.path.join(munge, "munge.socket"),
                    "--pid-file=" + os.path.join(munge, "munged.pid"),
                    "--log-file=" + os.path.join(munge, "munged.log"),
                    "--seed-file=" + os.path.join(munge, "munged.seed")], env=env, check=True, timeout=STOP_SECONDS)
    facts_value["pids"].append(read_pid(os.path.join(munge, "munged.pid")))
    write(facts, json.dumps(facts_value))
    subprocess.run(["/usr/sbin/slurmctld", "-f", conf], env=env, check=True, timeout=STOP_SECONDS)
    facts_value["pids"].append(read_pid(os.path.join(state, "slurmctld.pid")))
    write(facts, json.dumps(facts_value))
    subprocess.run(["/usr/sbin/slurmd", "-f", conf, "-N", node], env=env, check=True, timeout=STOP_SECONDS)
    facts_value["pids"].append(read_pid(os.path.join(state, "slurmd.pid")))
    write(facts, json.dumps(facts_value))

    deadline = time.monotonic() + START_SECONDS
    while not idle(env):
        if time.monotonic() > deadline:
            for name in ("slurmctld.log", "slurmd.log"):
                with open(os.path.join(state, name), encoding="utf-8", errors="replace") as handle:
                    sys.stderr.write(handle.read()[-4000:])
            raise SystemExit("the Slurm node never became idle")
        time.sleep(0.2)
    print("cluster %s up in %s" % (CLUSTER, state))
    return 0


def read_pid(path):
    """A daemon's process id from its pid file, which it writes as it detaches."""
    deadline = time.monotonic() + START_SECONDS
    while True:
        try:
            with open(path, encoding="utf-8") as handle:
                text = handle.read().strip()
            if text.isdigit():
                return int(text)
        except OSError:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("no process id in " + path)
        time.sleep(0.05)


def strays(conf):
    """The processes the cluster's daemons started that outlive them: step daemons of jobs still running
    when a test ended, and their jobs' processes, all started with the cluster's SLURM_CONF."""
    wanted = ("SLURM_CONF=" + conf).encode("utf-8")
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(os.path.join("/proc", name, "environ"), "rb") as handle:
                if wanted in handle.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            continue
    return found


def cleanup(folder):
    facts = os.path.join(folder, "cluster.json")
    try:
        with open(facts, encoding="utf-8") as handle:
            value = json.load(handle)
    except (OSError, ValueError):
        return 0
    # Last started, first stopped: slurmd, slurmctld, then munged.
    for pid in reversed(value.get("pids", [])):
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            continue
        deadline = time.monotonic() + STOP_SECONDS
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    # Then what they left, which no daemon is there to start again or stop in order.
    for pid in strays(value["conf"]) if value.get("conf") else []:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    if value.get("state", "").startswith(os.path.join(tempfile.gettempdir(), "zelqa-slurm-")):
        shutil.rmtree(value["state"], ignore_errors=True)
    os.unlink(facts)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("setup", "cleanup"):
        sys.stderr.write("usage: cluster.py setup|cleanup FOLDER\n")
        sys.exit(2)
    sys.exit((setup if sys.argv[1] == "setup" else cleanup)(sys.argv[2]))
