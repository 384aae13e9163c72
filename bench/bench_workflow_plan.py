#!/usr/bin/env python3
# The workflow engine's plan and confirmation at 6 and 100 samples: the
# runner's own entry, run as the first account of the SSH tests' fixture
# (as root), plans the RNA-seq quality step over a sample sheet of paired
# reads as the desktop asks for a plan ("workflow_deferred_plan") and
# confirms it. Figures per size: the time to the plan request's answer (the
# plan itself, or on a plain server an operation that makes it while the
# page follows it), the time until the plan is stored and that time per GB
# of inputs (every byte is read once to sign it), and the confirmation's
# time (median of a few; the plan's inputs unchanged) beside a "status"
# request's, the floor of any request here (the account's Python started and
# the runner loaded). Last, the time to refuse the confirmation once another
# sample's reads were copied into the folder after planning.
#
# The reads are sparse files of READ_BYTES each (100 samples: 100 GB) in a
# memory file system mounted over the account's HOME, where they take no
# room and the plan's check for room for the task's copies passes; the
# account sees a machine without memory to spare, so the confirmed task
# waits in its queue and never reads them. Needs root and the SSH tests'
# accounts (the CTest fixture ssh.accounts.setup, which scripts/run-benchmarks
# runs around it); ZELQA_SSH_FACTS names their facts file.
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "remote", "runner"))

from runner_support import RunnerServer, fixture_user  # noqa: E402

SIZES = (6, 100)
READ_BYTES = 500 * 1000 * 1000
CONFIRMS = 3
# No request of this bench is cut off before this; the desktop's own limit is 120 s.
REQUEST_SECONDS = 3600
PAUSE = 0.2
# A file is signed with its identity only once its change time is this far behind (the engine's own margin).
SETTLE_SECONDS = 2.5
QC = "rnaseq_qc"
INTENT = {"source": "user", "executionRequested": True}
INPUT_CHANGED = "输入文件发生变化，请重新生成计划"
TOOLS = {"fastp": 'exec /usr/bin/fastp "$@"', "python3": 'exec /usr/bin/python3 "$@"'}


def sheet(samples):
    lines = ["samples:"]
    for number in range(1, samples + 1):
        group = "control" if number % 2 else "treated"
        lines += ["  s%03d:" % number, "    r1: reads/s%03d_R1.fastq.gz" % number,
                  "    r2: reads/s%03d_R2.fastq.gz" % number, "    group: %s" % group,
                  "    condition: %s" % group,
                  "    group_role: %s" % ("control" if group == "control" else "treatment"),
                  "    replicate: %d" % ((number + 1) // 2)]
    lines += ["groups:"] + ["  s%03d: %s" % (number, "control" if number % 2 else "treated")
                            for number in range(1, samples + 1)]
    lines += ["compare:", "  - [control, treated]"]
    return "\n".join(lines) + "\n"


def experiment(server, samples):
    folder = os.path.join(server.home, "data", "n%d" % samples)
    os.makedirs(os.path.join(folder, "reads"))
    with open(os.path.join(folder, "samples.yaml"), "w", encoding="utf-8") as handle:
        handle.write(sheet(samples))
    for number in range(1, samples + 1):
        for end in ("R1", "R2"):
            with open(os.path.join(folder, "reads", "s%03d_%s.fastq.gz" % (number, end)), "wb") as handle:
                handle.truncate(READ_BYTES)
    server.give(os.path.join(server.home, "data"))
    return folder


def ask(server, action, body, refused=None):
    """One runner request as the account, without a time limit a long plan could meet; `refused` is the error
    it must answer instead."""
    request = json.dumps({"action": action, "body": body, "accountRef": "ab" * 32}).encode("utf-8")
    command = ["runuser", "-u", server.account.pw_name, "--", "/usr/bin/env", "-i"]
    command += ["%s=%s" % item for item in server.environment().items()]
    done = subprocess.run(server.wrap(command + ["/usr/bin/python3", "-B", server.runner]), input=request,
                          capture_output=True, cwd=server.home, timeout=REQUEST_SECONDS, check=True)
    answer = json.loads(done.stdout.decode("utf-8"))
    if answer.get("error") != refused:
        raise AssertionError("%s: %s" % (action, answer.get("error")))
    return answer.get("result")


def plan(server, body):
    """The plan the desktop's request makes: (seconds to the answer, seconds to the stored plan, the plan)."""
    began = time.perf_counter()
    answer = ask(server, "workflow_deferred_plan", {"body": body, "intent": None, "actor": "user"})
    answered = time.perf_counter() - began
    if answer.get("digest"):
        return answered, answered, answer
    deadline = began + REQUEST_SECONDS
    while time.perf_counter() < deadline:
        rows = ask(server, "workflow_plans", {})
        waiting = [row for row in rows if row["plan"].get("id") == answer["operationId"]]
        if waiting and waiting[0].get("state") == "preparation_failed":
            raise AssertionError("plan: %s" % waiting[0].get("detail"))
        made = [row for row in rows if row["digest"] and row["plan"].get("input", {}).get("source") == body["source"]]
        if not waiting and made:
            return answered, time.perf_counter() - began, {"id": made[0]["plan"]["id"], "digest": made[0]["digest"],
                                                           "plan": made[0]["plan"]}
        time.sleep(PAUSE)
    raise AssertionError("the plan was never made")


def another_sample(server, folder, samples):
    """A sample more's reads copied into the folder: the paths of its files."""
    paths = [os.path.join(folder, "reads", "s%03d_%s.fastq.gz" % (samples + 1, end)) for end in ("R1", "R2")]
    for path in paths:
        with open(path, "wb") as handle:
            handle.truncate(READ_BYTES)
        os.chown(path, server.account.pw_uid, server.account.pw_gid)
    return paths


def timed(call):
    began = time.perf_counter()
    answer = call()
    return time.perf_counter() - began, answer


def main():
    account, reason = fixture_user()
    if account is None or os.getuid() != 0:
        sys.stderr.write("bench_workflow_plan: %s\n" % (reason or "needs root"))
        return 1
    server = RunnerServer(account)
    mounted = False
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1t,mode=0700", "tmpfs", server.home], check=True)
        mounted = True
        server.give()
        server.standalone()
        server.with_memory(16384, 256)
        image, _ = server.conda_environment(TOOLS)
        folders = {samples: experiment(server, samples) for samples in SIZES}
        server.result("configure", {"sources": {"n%d" % samples: folder for samples, folder in folders.items()},
                                    "images": [image]})
        server.with_workflow_bundle()
        server.result("workflow_environment", {"workflow": "rnaseq", "image": image})
        time.sleep(SETTLE_SECONDS)
        floor = statistics.median(timed(lambda: ask(server, "status", {}))[0] for _ in range(CONFIRMS))
        print("%-8s %10s %10s %10s %12s %12s %12s %12s" % ("samples", "inputs GB", "answer s", "plan s", "plan s/GB",
                                                           "confirm s", "status s", "refused s"))
        for samples in SIZES:
            body = {"workflow": "rnaseq", "source": "n%d" % samples, "input": ".", "steps": [QC],
                    "cpu": 1, "memoryMb": 1024, "timeoutSeconds": 3600}
            gigabytes = 2 * samples * READ_BYTES / 1e9
            answered, planned, answer = plan(server, body)
            times = []
            for _ in range(CONFIRMS):
                took, _ = timed(lambda: ask(server, "workflow_confirm", {
                    "id": answer["id"], "digest": answer["digest"], "intent": INTENT}))
                times.append(took)
            ask(server, "cancel", {"id": answer["plan"]["task"]})
            added = another_sample(server, folders[samples], samples)
            refusals = [timed(lambda: ask(server, "workflow_confirm", {
                "id": answer["id"], "digest": answer["digest"], "intent": INTENT}, refused=INPUT_CHANGED))[0]
                for _ in range(CONFIRMS)]
            for path in added:
                os.unlink(path)
            print("%-8d %10.1f %10.2f %10.2f %12.3f %12.3f %12.3f %12.3f" % (
                samples, gigabytes, answered, planned, planned / gigabytes, statistics.median(times), floor,
                statistics.median(refusals)))
            sys.stdout.flush()
    finally:
        marker = ("HOME=" + server.home).encode("utf-8")
        for name in os.listdir("/proc"):
            try:
                with open("/proc/%s/environ" % name, "rb") as handle:
                    if marker in handle.read().split(b"\0"):
                        os.kill(int(name), 9)
            except (OSError, ValueError):
                pass
        if mounted:
            subprocess.run(["umount", "-l", server.home], check=False)
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
