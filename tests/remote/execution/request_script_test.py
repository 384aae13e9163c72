# The durable execution request script (src/remote/server/scripts/execution_request.sh)
# run for real by bash as a test account of the SSH fixture, each test with a
# HOME of its own: starts, re-starts, status readings and cancels, and the
# state that the marker files give.
import base64
import hashlib
import importlib.util
import json
import marshal
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "archive"))
from archive_support import HANG_SECONDS, PROGRAM, SCOPE, SCRIPT_TEXTS, ServerTest  # noqa: E402

SCRIPT = os.path.join(SCRIPT_TEXTS, "execution_request.sh")
LAUNCHER = os.path.join(SCRIPT_TEXTS, "execution_request_launcher.sh")
MARKER = "ZELQA_EXECUTION_V1"


def request_text(execution, action, command="", edit=None, logs=None, archive=False, digest=None):
    """The request; with `archive`, a start carries the archive program, as the desktop's first start on a server
    does (as the shell's quoted text), and with `digest` its digest ("digest alone": the digest without the
    program)."""
    payload = base64.b64encode(command.encode("utf-8")).decode("ascii") if action == "start" else ""
    program = ""
    if archive and action == "start":
        with open(PROGRAM, encoding="utf-8") as handle:
            program = handle.read().replace("'", "'\\''")
    with open(SCRIPT, encoding="utf-8") as handle:
        script = handle.read()
    if edit:
        edited = edit(script)
        # An edit whose place the script no longer has would test nothing.
        assert edited != script, "the edit found nothing to change"
        script = edited
    return ("scope='%s'\nexecution='%s'\naction='%s'\npayload='%s'\narchive_program='%s'\n"
            % (SCOPE, execution, action, payload, program)) + ("logs='%s'\n" % logs if logs else "") + (
            "archive_digest='%s'\n" % digest if digest is not None else "") + script


def launched_text(execution, action, command="", whole=True, digest=None):
    """The request as the desktop sends it: the assignments, the script's digest, the script itself as the
    shell's quoted text when `whole`, and the opening that runs it or the kept copy."""
    with open(SCRIPT, encoding="utf-8") as handle:
        script = handle.read()
    with open(LAUNCHER, encoding="utf-8") as handle:
        launcher = handle.read()
    text = request_text(execution, action, command).split("#!/usr/bin/env bash\n", 1)[0]
    text += "request_digest='%s'\n" % (digest or hashlib.sha256(script.encode("utf-8")).hexdigest())
    if whole:
        text += "request_script='%s'\n" % script.replace("'", "'\\''")
    return text + launcher


def kept_script_text(digest=None):
    """What the kept copy of the request script holds: the script and the line that closes it."""
    with open(SCRIPT, encoding="utf-8") as handle:
        script = handle.read()
    digest = digest or hashlib.sha256(script.encode("utf-8")).hexdigest()
    return (script + "# The end of the request script %s\n" % digest).encode("utf-8")


def runner_text():
    with open(SCRIPT, encoding="utf-8") as handle:
        script = handle.read()
    opening = "} << 'ZELQA_RUNNER'\n"
    start = script.index(opening) + len(opening)
    return script[start:script.index("\nZELQA_RUNNER\n", start) + 1]


def archive_loader():
    """The runner's Python text that runs the archive program from its kept compiled code."""
    text = runner_text()
    start = text.index("archive_loader='") + len("archive_loader='")
    return text[start:text.index("\n'\n", start) + 1]


# Output of a quick command: more than one read of a pipe on each stream, and
# a last line without its line feed.
BIG_OUT = "".join("out %06d %s\n" % (n, "x" * 40) for n in range(4000)) + "last out line"
BIG_ERR = "".join("err %06d %s\n" % (n, "y" * 40) for n in range(4000)) + "last err line"
BIG_COMMAND = ("i=0; while [ $i -lt 4000 ]; do printf 'out %%06d %%s\\n' $i %s; "
               "printf 'err %%06d %%s\\n' $i %s >&2; i=$((i + 1)); done; "
               "printf 'last out line'; printf 'last err line' >&2") % ("x" * 40, "y" * 40)


def parse(stdout):
    lines = stdout.decode("utf-8").split(MARKER + "\n", 1)[1].split("\n")
    return {"state": lines[0], "code": lines[1], "pid": lines[2], "dir": lines[3],
            "stdout": base64.b64decode(lines[4]).decode("utf-8"),
            "stderr": base64.b64decode(lines[5]).decode("utf-8")}


def kept_code(program_digest, payload, magic=importlib.util.MAGIC_NUMBER.hex()):
    """A kept code file of the archive loader: its label line, then the marshalled code."""
    head = "zelqa-archive-code %s %s %s\n" % (program_digest, magic, hashlib.sha256(payload).hexdigest())
    return head.encode("ascii") + payload


def preparations_of(folder):
    """The archive preparations (Python processes) still running for the run folder `folder`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as handle:
                argv = handle.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(argv[0]).startswith(b"python") and argv[-3:-1] == [b"prepare", folder.encode()]:
            found.append(int(pid))
    return found


def pythons():
    """The command lines of the Python processes now running."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as handle:
                argv = handle.read().split(b"\0")[:-1]
        except OSError:
            continue
        if argv and os.path.basename(argv[0]).startswith(b"python"):
            found.append(argv)
    return found


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as handle:
            return handle.read().rsplit(") ", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class RequestScript(ServerTest):
    def send(self, execution, action, command="", env=None, edit=None, logs=None, archive=False, digest=None):
        path = os.path.join(self.server.root, "request-%s.sh" % time.monotonic_ns())
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(request_text(execution, action, command, edit, logs, archive, digest))
        os.chmod(path, 0o644)
        return self.server.run(["/bin/bash", path], env=env)

    def ask(self, execution, action, command="", logs=None):
        done = self.send(execution, action, command, logs=logs)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        return parse(done.stdout)

    def folder(self, execution):
        return os.path.join(self.server.base(), SCOPE, execution)

    def wait_state(self, execution, wanted):
        deadline = time.monotonic() + HANG_SECONDS
        while True:
            status = self.ask(execution, "status")
            if status["state"] in wanted:
                return status
            self.assertLess(time.monotonic(), deadline, "the run never reached %s" % (wanted,))
            time.sleep(0.05)

    def wait_for(self, condition, what):
        deadline = time.monotonic() + HANG_SECONDS
        while not condition():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    # A start runs the command once, in HOME, owner-only, and a repeated start
    # with the same command attaches; another command under the id is refused.
    def test_start_runs_once_and_reports_its_output(self):
        command = 'pwd; echo run >> "$HOME/runs"; echo oops >&2; exit 3'
        first = self.ask("run-1", "start", command)
        self.assertIn(first["state"], ("starting", "running", "finished"))
        self.assertEqual(first["dir"], self.folder("run-1"))
        done = self.wait_state("run-1", ("finished",))
        self.assertEqual((done["code"], done["stdout"], done["stderr"]),
                         ("3", self.server.home + "\n", "oops\n"))
        again = self.ask("run-1", "start", command)
        self.assertEqual(again["state"], "finished")
        with open(os.path.join(self.server.home, "runs")) as handle:
            self.assertEqual(handle.read(), "run\n")
        other = self.send("run-1", "start", "echo something else")
        self.assertEqual((other.returncode, other.stderr), (1, b"Execution ID belongs to another command\n"))
        for top, folders, files in os.walk(os.path.join(self.server.home, ".zelqa")):
            for name in folders:
                self.assertEqual(os.stat(os.path.join(top, name)).st_mode & 0o777, 0o700, name)
            for name in files:
                self.assertEqual(os.stat(os.path.join(top, name)).st_mode & 0o777, 0o600, name)

    # A start whose shell dies on its way (its connection cut) leaves either
    # no run, and the same id starts once more, or a run that begins; the
    # runner it had already started never runs the command beside it.
    def test_start_cut_off_on_its_way(self):
        rename = 'if mv -T -- "$staging" "$dir"'
        after = '      wake=\n    fi\n'
        cases = [
            ("before the rename", lambda script: script.replace(rename, "kill -KILL $$\n    " + rename), False),
            ("after the rename", lambda script: script.replace(after, after + "    kill -KILL $$\n"), True),
        ]
        for name, cut, began in cases:
            with self.subTest(name):
                execution = "cut-" + name.split()[0]
                runs = os.path.join(self.server.home, execution + ".runs")
                command = 'echo run >> "%s"; echo done' % runs
                done = self.send(execution, "start", command, edit=cut, archive=True)
                self.assertIn(done.returncode, (-signal.SIGKILL, 128 + signal.SIGKILL), done.stderr)
                if began:
                    self.wait_state(execution, ("finished",))
                else:
                    missing = self.send(execution, "status")
                    self.assertEqual((missing.returncode, missing.stderr), (1, b"Execution does not exist\n"))
                    # The waiting runner gives up and takes its folder with it.
                    scope = os.path.join(self.server.base(), SCOPE)
                    self.wait_for(lambda: not any(n.startswith(".start-") for n in os.listdir(scope)),
                                  "the cut start's folder stays")
                    # It stopped the preparation it had started before it took the folder away.
                    self.assertEqual(preparations_of(self.folder(execution)), [])
                    self.assertFalse(os.path.exists(runs))
                    self.ask(execution, "start", command)
                    self.wait_state(execution, ("finished",))
                again = self.ask(execution, "start", command)
                self.assertEqual((again["state"], again["stdout"]), ("finished", "done\n"))
                with open(runs) as handle:
                    self.assertEqual(handle.read(), "run\n")

    # The start's rename can land between the runner's two looks at its
    # folder (not yet the run's, no longer the start's): the run is then
    # the runner's, and the command runs. A shell function read through
    # BASH_ENV stands in for `[` and renames the folder right there.
    def test_rename_between_the_runners_looks(self):
        scope = os.path.join(self.server.base(), SCOPE)
        staging, final = os.path.join(scope, ".start-between"), os.path.join(scope, "between")
        os.makedirs(staging, 0o700)
        shadow = os.path.join(self.server.home, "rename-between.sh")
        files = {"runner.sh": runner_text(), "command.sh": 'echo run >> "$HOME/between.runs"\n',
                 shadow: ('[() {\n'
                          '  if builtin [ -z "${RENAMED:-}" ] && builtin [ "$#" = 5 ] && builtin [ "$1" = "!" ]; then\n'
                          '    RENAMED=1; mv -T -- "$4" "%s"\n'
                          '  fi\n'
                          '  builtin [ "$@"\n'
                          '}\n') % final}
        for name, content in files.items():
            with open(os.path.join(staging, name), "w") as handle:
                handle.write(content)
        self.server.give()
        done = self.server.run(["/bin/bash", "./runner.sh", final, staging], env={"BASH_ENV": shadow}, cwd=staging)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists(staging))
        with open(os.path.join(self.server.home, "between.runs")) as handle:
            self.assertEqual(handle.read(), "run\n")
        with open(os.path.join(final, "exit")) as handle:
            self.assertEqual(handle.read(), "0\n")

    # A start waits a little for its command's end: a quick command is
    # answered by the start, its whole output with it; a longer one is
    # answered while it runs.
    def test_a_start_answers_a_quick_command_whole(self):
        quick = self.ask("quick", "start", BIG_COMMAND, logs="ended")
        self.assertEqual((quick["state"], quick["code"]), ("finished", "0"))
        self.assertEqual((quick["stdout"], quick["stderr"]), (BIG_OUT, BIG_ERR))
        gate = os.path.join(self.server.home, "go")
        slow = self.ask("slow", "start", 'echo begin; while [ ! -e "%s" ]; do sleep 0.05; done' % gate)
        self.assertIn(slow["state"], ("starting", "running"))
        with open(gate, "w"):
            pass
        self.assertEqual(self.wait_state("slow", ("finished",))["stdout"], "begin\n")

    # The runner holds a line back to its start until it has written `exit`;
    # the command gets only its standard streams (bash keeps its script on
    # 255), so a process it leaves behind never holds that line.
    def test_the_command_gets_only_its_standard_streams(self):
        for archive in (False, True):
            with self.subTest(archive=archive):
                execution = "streams-%s" % archive
                self.send(execution, "start", 'ls /proc/$$/fd', archive=archive)
                self.assertEqual(self.wait_state(execution, ("finished",))["stdout"].split(), ["0", "1", "2", "255"])

    # A start that carries the archive program and its digest keeps the
    # program beside the runs, owner-only; a start that carries the digest
    # alone writes it into its run from there, byte for byte. A kept file
    # that is missing, a link or another account's is never read: the start
    # is refused before it makes anything, and the next start that carries
    # the program replaces it (a link is replaced, never followed).
    def test_the_archive_program_is_kept_and_taken_by_its_digest(self):
        with open(PROGRAM, "rb") as handle:
            program = handle.read()
        digest = hashlib.sha256(program).hexdigest()
        kept = os.path.join(self.server.base(), ".archive-program-" + digest)
        elsewhere = os.path.join(self.server.home, "elsewhere.py")

        def start(name, whole):
            done = self.send(name, "start", "true", archive=whole, digest=digest)
            if done.returncode == 0:
                self.wait_state(name, ("finished",))
            return done

        def archive_of(name):
            with open(os.path.join(self.folder(name), "archive.py"), "rb") as handle:
                return handle.read()

        self.assertEqual(start("first", True).returncode, 0)
        with open(kept, "rb") as handle:
            self.assertEqual(handle.read(), program)
        self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)
        self.assertEqual(start("by-digest", False).returncode, 0)
        self.assertEqual(archive_of("by-digest"), program)

        def link_to_a_copy():
            """A link, of the account's own, to a copy of its own."""
            with open(elsewhere, "wb") as handle:
                handle.write(program)
            os.symlink(elsewhere, kept)
            for path in (elsewhere, kept):
                os.lchown(path, self.server.account.pw_uid, self.server.account.pw_gid)

        def of_another_account():
            with open(kept, "wb") as handle:
                handle.write(program)
            os.chown(kept, 0, 0)

        def empty():
            """What a crash can leave of a copy written but not yet on the disk."""
            open(kept, "wb").close()
            os.chmod(kept, 0o600)
            os.lchown(kept, self.server.account.pw_uid, self.server.account.pw_gid)

        cases = [("missing", lambda: None), ("a-link", link_to_a_copy), ("empty", empty)]
        if os.getuid() == 0:
            cases.append(("another-accounts", of_another_account))
        for name, plant in cases:
            with self.subTest(name):
                os.unlink(kept)
                plant()
                refused = start(name, False)
                self.assertEqual((refused.returncode, refused.stderr), (1, b"Archive program missing\n"))
                self.assertFalse(os.path.lexists(self.folder(name)))
                self.assertEqual([n for n in os.listdir(os.path.join(self.server.base(), SCOPE))
                                  if n.startswith(".start-")], [])
                self.assertEqual(start(name, True).returncode, 0)
                self.assertEqual(archive_of(name), program)
                self.assertFalse(os.path.islink(kept))
                self.assertEqual(os.stat(kept).st_uid, self.server.account.pw_uid)
                with open(kept, "rb") as handle:
                    self.assertEqual(handle.read(), program)
        if os.path.exists(elsewhere):
            with open(elsewhere, "rb") as handle:
                self.assertEqual(handle.read(), program)

        for digest_text in ("0" * 63, "0" * 64 + "/x", "../" + "0" * 61, "A" * 64):
            with self.subTest(digest=digest_text):
                done = self.send("bad-digest", "start", "true", digest=digest_text)
                self.assertEqual((done.returncode, done.stderr), (1, b"Archive program digest is invalid\n"))

    def send_launched(self, execution, action, command="", whole=True, env=None, digest=None):
        path = os.path.join(self.server.root, "request-%s.sh" % time.monotonic_ns())
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(launched_text(execution, action, command, whole, digest))
        os.chmod(path, 0o644)
        return self.server.run(["/bin/bash", path], env=env)

    def kept_script(self):
        with open(SCRIPT, "rb") as handle:
            digest = hashlib.sha256(handle.read()).hexdigest()
        return os.path.join(self.server.base(), ".request-script-" + digest)

    def assert_refused_before_anything(self, done, name):
        """A request refused for want of a kept script: it made no run and left no start behind."""
        self.assertEqual((done.returncode, done.stderr), (1, b"Request script missing\n"))
        self.assertFalse(os.path.lexists(self.folder(name)))
        scope = os.path.join(self.server.base(), SCOPE)
        if os.path.isdir(scope):
            self.assertEqual([n for n in os.listdir(scope) if n.startswith(".start-")], [])

    def assert_kept_whole(self, kept):
        self.assertFalse(os.path.islink(kept))
        found = os.stat(kept)
        self.assertEqual((found.st_uid, found.st_mode & 0o777), (self.server.account.pw_uid, 0o600))
        with open(kept, "rb") as handle:
            self.assertEqual(handle.read(), kept_script_text())

    # A request that carries the script whole keeps it beside the runs under
    # its digest, and a request that carries the digest alone runs that copy;
    # a copy that is missing, a link, another account's, cut short or of
    # another version is never run: the request is refused before it makes
    # anything, and the script sent whole again replaces the copy.
    def test_the_request_script_is_kept_and_run_by_its_digest(self):
        kept = self.kept_script()
        elsewhere = os.path.join(self.server.home, "elsewhere.sh")

        def start(name, whole):
            done = self.send_launched(name, "start", "echo %s" % name, whole)
            if done.returncode == 0:
                self.assertEqual(parse(done.stdout)["stdout"], name + "\n")
            return done

        refused = start("before-any", False)
        self.assert_refused_before_anything(refused, "before-any")
        self.assertEqual(start("first", True).returncode, 0)
        self.assert_kept_whole(kept)
        inode = os.stat(kept).st_ino
        self.assertEqual(start("by-digest", False).returncode, 0)
        status = self.send_launched("by-digest", "status", whole=False)
        self.assertEqual((status.returncode, parse(status.stdout)["state"]), (0, "finished"))
        # A copy that is right is left as it is.
        self.assertEqual(start("whole-again", True).returncode, 0)
        self.assertEqual(os.stat(kept).st_ino, inode)

        def plant(data, path=kept):
            with open(path, "wb") as handle:
                handle.write(data)
            os.chmod(path, 0o600)
            os.lchown(path, self.server.account.pw_uid, self.server.account.pw_gid)

        def link_to_a_copy():
            """A link, of the account's own, to a right copy of its own."""
            plant(kept_script_text(), elsewhere)
            os.symlink(elsewhere, kept)
            os.lchown(kept, self.server.account.pw_uid, self.server.account.pw_gid)

        def of_another_account():
            """A right copy that the account may read, of another account's."""
            plant(kept_script_text())
            os.chown(kept, 0, 0)
            os.chmod(kept, 0o644)

        whole = kept_script_text()
        cases = [
            ("missing", lambda: None),
            ("a-link", link_to_a_copy),
            ("cut-short", lambda: plant(whole[:len(whole) // 2])),
            ("without-its-last-byte", lambda: plant(whole[:-1])),
            ("of-another-version", lambda: plant(kept_script_text("0" * 64))),
            ("nul-filled", lambda: plant(whole[:100] + b"\0" * 100 + whole[200:])),
        ]
        if os.getuid() == 0:
            cases.append(("another-accounts", of_another_account))
        for name, planted in cases:
            with self.subTest(name):
                os.unlink(kept)
                planted()
                self.assert_refused_before_anything(start(name, False), name)
                self.assertEqual(start(name, True).returncode, 0)
                self.assert_kept_whole(kept)
                self.assertEqual(start(name + "-again", False).returncode, 0)
        if os.path.exists(elsewhere):
            with open(elsewhere, "rb") as handle:
                self.assertEqual(handle.read(), kept_script_text())

        # A digest that is no digest names no file.
        for digest_text in ("0" * 63, "../" + "0" * 61, "A" * 64):
            with self.subTest(digest=digest_text):
                name = "bad-digest"
                done = self.send_launched(name, "start", "true", whole=False, digest=digest_text)
                self.assert_refused_before_anything(done, name)

    # A request killed between writing its copy of the script and renaming it
    # leaves no kept copy: the next request that carries the digest alone is
    # refused before it makes anything, and the next whole one sweeps the
    # leftover and keeps the script.
    def test_a_kept_script_cut_off_before_its_rename(self):
        kept = self.kept_script()
        tools = os.path.join(self.server.root, "killing-mv")
        os.mkdir(tools, 0o755)
        with open(os.path.join(tools, "mv"), "w", encoding="utf-8") as handle:
            # Kills the request whose copy it was to rename (the name ends
            # with its process id), and the shell that started it.
            handle.write('#!/bin/bash\nfor a; do case $a in *.tmp-*) kill -KILL "${a##*.tmp-}" "$PPID";; esac; done\n'
                         'exit 1\n')
        os.chmod(os.path.join(tools, "mv"), 0o755)
        cut = self.send_launched("cut", "start", "echo cut", env={"PATH": tools + ":/usr/local/bin:/usr/bin:/bin"})
        # (runuser reports its child's kill as 128 and the signal.)
        self.assertIn(cut.returncode, (-signal.SIGKILL, 128 + signal.SIGKILL), cut.stderr)
        self.assertFalse(os.path.lexists(kept))
        self.assertFalse(os.path.lexists(self.folder("cut")))
        leftovers = [n for n in os.listdir(self.server.base()) if ".tmp-" in n]
        self.assertEqual(len(leftovers), 1)
        with open(os.path.join(self.server.base(), leftovers[0]), "rb") as handle:
            self.assertEqual(handle.read(), kept_script_text())

        self.assert_refused_before_anything(self.send_launched("next", "start", "echo next", whole=False), "next")
        done = self.send_launched("whole", "start", "echo whole")
        self.assertEqual((done.returncode, parse(done.stdout)["stdout"]), (0, "whole\n"))
        self.assertEqual([n for n in os.listdir(self.server.base()) if ".tmp-" in n], [])
        self.assert_kept_whole(kept)
        done = self.send_launched("kept", "start", "echo kept", whole=False)
        self.assertEqual((done.returncode, parse(done.stdout)["stdout"]), (0, "kept\n"))

    # The start makes its folder and links the kept archive program into it
    # with programs that run beside its own work; when either fails (a name
    # taken, a file system without links or at its most links), it makes the
    # folder with mktemp and writes the program itself, and the run is the
    # same.
    def test_a_start_does_without_its_folder_or_its_link(self):
        with open(PROGRAM, "rb") as handle:
            program = handle.read()
        digest = hashlib.sha256(program).hexdigest()
        self.assertEqual(self.send("keeps", "start", "true", archive=True, digest=digest).returncode, 0)
        kept = os.path.join(self.server.base(), ".archive-program-" + digest)
        for failing in ("mkdir", "ln"):
            with self.subTest(failing):
                tools = os.path.join(self.server.root, "failing-" + failing)
                os.mkdir(tools, 0o755)
                with open(os.path.join(tools, failing), "w", encoding="utf-8") as handle:
                    handle.write("#!/bin/sh\nexit 1\n")
                os.chmod(os.path.join(tools, failing), 0o755)
                for name, command in ((failing + "-plain", "echo plain"), (failing + "-other", "echo $HOME")):
                    done = self.send(name, "start", command, digest=digest,
                                     env={"PATH": tools + ":/usr/local/bin:/usr/bin:/bin"})
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(parse(done.stdout)["state"], "finished")
                    archive = os.path.join(self.folder(name), "archive.py")
                    with open(archive, "rb") as handle:
                        self.assertEqual(handle.read(), program)
                    linked = os.path.samefile(archive, kept)
                    self.assertEqual(linked, failing != "ln")
                    self.assertEqual(os.stat(archive).st_mode & 0o777, 0o600)
        self.assertEqual([n for n in os.listdir(os.path.join(self.server.base(), SCOPE)) if n.startswith(".start-")],
                         [])

    # With logs=ended the looks at a run carry its logs only once it has
    # ended; a look without it shows the output so far.
    def test_looks_carry_the_logs_once_the_run_has_ended(self):
        gate = os.path.join(self.server.home, "go")
        command = 'echo begin; echo oops >&2; while [ ! -e "%s" ]; do sleep 0.05; done; echo end' % gate
        self.ask("run-1", "start", command)
        self.wait_for(lambda: os.path.exists(os.path.join(self.folder("run-1"), "started")), "never started")
        self.wait_for(lambda: os.path.getsize(os.path.join(self.folder("run-1"), "stderr.log")) > 0, "no output")
        running = self.ask("run-1", "status", logs="ended")
        self.assertEqual((running["state"], running["stdout"], running["stderr"]), ("running", "", ""))
        so_far = self.ask("run-1", "status")
        self.assertEqual((so_far["stdout"], so_far["stderr"]), ("begin\n", "oops\n"))
        with open(gate, "w"):
            pass
        self.wait_state("run-1", ("finished",))
        ended = self.ask("run-1", "status", logs="ended")
        self.assertEqual((ended["state"], ended["stdout"], ended["stderr"]), ("finished", "begin\nend\n", "oops\n"))

    # The archive program runs from compiled code kept in the executions'
    # folder, and only from code that this account alone could have written
    # for this program and this Python; anything else is compiled afresh.
    def test_kept_archive_code_is_used_only_when_trusted_and_whole(self):
        folder = self.write_run("run-1", {"command.sh": "true\n"})
        with open(PROGRAM, "rb") as handle:
            text = handle.read()
        with open(os.path.join(folder, "archive.py"), "wb") as handle:
            handle.write(text)
        self.server.give()
        digest = hashlib.sha256(text).hexdigest()
        cache = os.path.join(self.server.base(), ".archive-code-%s-%s" % (digest, sys.implementation.cache_tag))
        used = os.path.join(self.server.home, "kept-code-ran")

        code_file = kept_code

        def prepare():
            if os.path.lexists(used):
                os.unlink(used)
            done = self.server.run(["/usr/bin/python3", "-S", "-c", archive_loader(), "prepare", folder],
                                   cwd=folder)
            self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
            return os.path.exists(used)

        # The first run compiles and keeps the program's code, and runs it.
        self.assertFalse(prepare())
        with open(os.path.join(folder, "_zelqa_archive", "manifest.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["archiveState"], "recording")
        with open(cache, "rb") as handle:
            kept = handle.read()
        self.assertEqual(kept, code_file(digest, kept.partition(b"\n")[2]))
        self.assertEqual(os.stat(cache).st_mode & 0o777, 0o600)
        stand_in = marshal.dumps(compile("open(%r, 'w').close()\nnote = 'kept code'\n" % used, "stand-in", "exec"))
        trusted = code_file(digest, stand_in)
        # Code that would still run, changed after its digest was taken.
        damaged = trusted.replace(b"kept code", b"kept Code")
        cases = [
            ("trusted", trusted, 0o644, None, False, True),
            ("of another account", trusted, 0o644, 0, False, False),
            ("writable by its group", trusted, 0o620, None, False, False),
            ("writable by others", trusted, 0o602, None, False, False),
            ("of another program", code_file("0" * 64, stand_in), 0o600, None, False, False),
            ("of another Python", code_file(digest, stand_in, "00000000"), 0o600, None, False, False),
            ("cut short", trusted[:len(trusted) // 2], 0o600, None, False, False),
            ("damaged", damaged, 0o600, None, False, False),
            ("a link to trusted code", trusted, 0o600, None, True, False),
        ]
        for name, data, mode, owner, link, wanted in cases:
            with self.subTest(name):
                if os.getuid() != 0 and name == "of another account":
                    continue
                elsewhere = os.path.join(self.server.base(), "elsewhere")
                for path in (cache, elsewhere):
                    if os.path.lexists(path):
                        os.unlink(path)
                target = elsewhere if link else cache
                with open(target, "wb") as handle:
                    handle.write(data)
                os.chmod(target, mode)
                os.chown(target, self.server.account.pw_uid if owner is None else owner, self.server.account.pw_gid)
                if link:
                    os.symlink(elsewhere, cache)
                self.assertEqual(prepare(), wanted)
                if not wanted:
                    # Compiled afresh and written over, whole; a link is replaced, never followed.
                    self.assertFalse(os.path.islink(cache))
                    self.assertFalse(prepare())
                if link:
                    with open(elsewhere, "rb") as handle:
                        self.assertEqual(handle.read(), data)

    # A start writes the command byte for byte, whether the shell decodes it
    # (a short command) or base64 does (a longer one): every padding, the
    # digits "+" and "/", what the shell's printf would take for its own.
    def test_start_writes_the_command_as_sent(self):
        cases = [
            ("one", "t"),
            ("two", "tr"),
            ("three", "tru"),
            ("plus-and-slash", "echo '?>>>???'"),
            ("printf", "printf '%s %b\\n' '\\x41 \\0101 \\c %%' \\\\; echo \"$HOME\" \t~ * [a]"),
            ("beyond-ascii", "echo 中文 ü ÿ"),
            ("last-by-the-shell", "#" * 191 + "\n"),
            ("first-by-base64", "#" * 192 + "\n"),
            ("long", BIG_COMMAND),
        ]
        for name, command in cases:
            with self.subTest(name):
                self.ask(name, "start", command)
                with open(os.path.join(self.folder(name), "command.sh"), "rb") as handle:
                    self.assertEqual(handle.read(), command.encode("utf-8"))
                self.wait_state(name, ("finished",))

    # The preparation that the runner starts while the start still writes
    # the run under another name begins once that folder has taken the run's
    # name, and records the run under it.
    def test_preparation_begins_once_the_folder_is_the_runs(self):
        scope = os.path.join(self.server.base(), SCOPE)
        staging, final = os.path.join(scope, ".start-early"), os.path.join(scope, "early")
        os.makedirs(staging, 0o700)
        with open(os.path.join(staging, "command.sh"), "w") as handle:
            handle.write("true\n")
        shutil.copy(PROGRAM, os.path.join(staging, "archive.py"))
        self.server.give()
        done = []
        preparation = threading.Thread(target=lambda: done.append(self.server.run(
            ["/usr/bin/python3", "-S", "-E", "-c", archive_loader(), "prepare", final], cwd=staging)))
        preparation.start()

        def waiting():
            """Whether the preparation sleeps between its looks at the folder."""
            for pid in preparations_of(final):
                try:
                    with open("/proc/%d/wchan" % pid) as handle:
                        if "nanosleep" in handle.read():
                            return True
                except OSError:
                    pass
            return False
        self.wait_for(lambda: waiting() or not preparation.is_alive(), "the preparation never started")
        self.assertTrue(preparation.is_alive(), "the preparation ended before the folder was the run's")
        os.rename(staging, final)
        preparation.join(HANG_SECONDS)
        self.assertEqual(done[0].returncode, 0, done[0].stderr.decode("utf-8", "replace"))
        with open(os.path.join(final, "_zelqa_archive", "manifest.json"), encoding="utf-8") as handle:
            manifest = json.load(handle)
        self.assertEqual((manifest["id"], manifest["archiveState"]), ("ssh--%s--early" % SCOPE, "recording"))

    # The preparation ends itself after 15 seconds (the command waits for it);
    # a collection has no limit and runs at the lowest priority, behind the
    # commands that run meanwhile.
    def test_preparation_is_bounded_and_collection_yields(self):
        folder = self.write_run("run-1", {"command.sh": "true\n"})
        with open(PROGRAM, "rb") as handle:
            text = handle.read()
        with open(os.path.join(folder, "archive.py"), "wb") as handle:
            handle.write(text)
        seen = os.path.join(self.server.home, "seen")
        cache = os.path.join(self.server.base(), ".archive-code-%s-%s" % (hashlib.sha256(text).hexdigest(),
                                                                           sys.implementation.cache_tag))
        probe = ("import os, signal, sys\n"
                 "open(%r, 'w').write('%%d %%d' %% (signal.alarm(0), os.nice(0)))\n" % seen)
        with open(cache, "wb") as handle:
            handle.write(kept_code(hashlib.sha256(text).hexdigest(), marshal.dumps(compile(probe, "probe", "exec"))))
        self.server.give()
        niceness = os.nice(0)
        for operation, limited, yields in (("prepare", True, False), ("collect", False, True)):
            with self.subTest(operation):
                done = self.server.run(["/usr/bin/python3", "-S", "-E", "-c", archive_loader(), operation, folder],
                                       cwd=folder)
                self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
                with open(seen) as handle:
                    alarm, nice = (int(word) for word in handle.read().split())
                self.assertEqual(0 < alarm <= 15, limited, alarm)
                self.assertEqual(nice, min(19, niceness + 19) if yields else niceness)

    # A short command of plain words (what it makes lies in HOME, under a
    # name without a dot) starts with no archive preparation beside it, in a
    # run marked so, and its collection takes the snapshot; a command that
    # names a file or a folder, or a long one, waits for its preparation.
    # Stand-in code kept for the archive program holds a preparation at a
    # gate and notes what the preparation and the collection found.
    def test_only_a_command_of_plain_words_defers_its_snapshot(self):
        home = self.server.home
        self.assertNotIn(".", home)
        with open(PROGRAM, "rb") as handle:
            digest = hashlib.sha256(handle.read()).hexdigest()
        stand_in = (
            "import os, sys, time\n"
            "operation, folder = sys.argv[1], sys.argv[2]\n"
            "home, name = folder.split('/.zelqa/')[0], os.path.basename(folder)\n"
            "def note(what, text):\n"
            "    path = os.path.join(home, '%s.%s' % (name, what))\n"
            "    with open(path + '.tmp', 'w') as handle:\n"
            "        handle.write(text)\n"
            "    os.rename(path + '.tmp', path)\n"
            "if operation == 'prepare':\n"
            "    note('waiting', '')\n"
            "    for _ in range(6000):\n"
            "        if os.path.exists(os.path.join(home, 'go')):\n"
            "            break\n"
            "        time.sleep(0.005)\n"
            "    note('prepared', ' '.join(sorted(n for n in os.listdir(home) if n.startswith('made'))))\n"
            "else:\n"
            "    note('collected', ' '.join(sorted(n for n in os.listdir(home) if n.startswith('made'))))\n")
        cache = os.path.join(self.server.base(), ".archive-code-%s-%s" % (digest, sys.implementation.cache_tag))
        os.makedirs(self.server.base(), 0o700)
        with open(cache, "wb") as handle:
            handle.write(kept_code(digest, marshal.dumps(compile(stand_in, "stand-in", "exec"))))
        os.makedirs(os.path.join(self.server.home, "work"))
        self.server.give()
        gate = os.path.join(home, "go")
        cases = [
            ("plain", "touch made-plain", "made-plain", True),
            ("lines", "touch made-lines\n\ttrue && (true)\n", "made-lines", True),
            ("a-dot", "touch made-dot.txt", "made-dot.txt", False),
            ("a-slash", "touch %s/made-slash" % home, "made-slash", False),
            ("a-variable", "touch made-variable$NOTHING", "made-variable", False),
            ("a-quote", "touch 'made-quote'", "made-quote", False),
            ("cd", "cd -- work; cd; touch made-cd", "made-cd", False),
            ("cd-in-parentheses", "(cd work) ; touch made-parentheses", "made-parentheses", False),
            ("an-output-option", "touch made-option; true -o", "made-option", False),
            ("long", "touch made-long" + " " * 250 + "; true", "made-long", False),
        ]
        for execution, command, made, deferred in cases:
            with self.subTest(execution):
                if os.path.exists(gate):
                    os.unlink(gate)
                self.send(execution, "start", command, archive=True)
                note = lambda what: os.path.join(home, "%s.%s" % (execution, what))  # noqa: E731
                if deferred:
                    # It runs with the gate shut, and no preparation ever began.
                    self.wait_state(execution, ("finished",))
                else:
                    self.wait_for(lambda: os.path.exists(note("waiting")), "the preparation never began")
                    # Time enough for a command that would not wait to run.
                    time.sleep(0.5)
                    self.assertEqual(self.ask(execution, "status")["state"], "running")
                    self.assertFalse(os.path.exists(os.path.join(home, made)))
                    with open(gate, "w"):
                        pass
                    self.wait_state(execution, ("finished",))
                self.wait_for(lambda: os.path.exists(note("collected")), "the collection never ended")
                self.assertEqual(os.path.exists(note("waiting")), not deferred)
                self.assertEqual(os.path.exists(os.path.join(self.folder(execution), "archive-deferred")), deferred)
                if not deferred:
                    with open(note("prepared")) as handle:
                        self.assertNotIn(made, handle.read().split())
                with open(note("collected")) as handle:
                    self.assertIn(made, handle.read().split())

    # The folder takes the run's name with the runner's markers in it, whole:
    # a start answers for a runner slow to begin with the run alive, never
    # as a run still starting. BASH_ENV holds the runner back.
    def test_the_run_appears_with_its_runner_alive(self):
        slow = os.path.join(self.server.home, "slow-runner.sh")
        with open(slow, "w") as handle:
            handle.write('if [ "$0" = runner.sh ]; then sleep 1; fi\n')
        self.server.give()
        done = self.send("slow", "start", "echo done", env={"BASH_ENV": slow}, logs="ended")
        self.assertEqual(done.returncode, 0, done.stderr)
        status = parse(done.stdout)
        self.assertIn(status["state"], ("running", "finished"))
        self.assertTrue(status["pid"].isdigit(), status)
        self.assertEqual(self.wait_state("slow", ("finished",))["stdout"], "done\n")

    # Status and cancel never create a run.
    def test_unknown_execution_is_refused(self):
        for action in ("status", "cancel"):
            done = self.send("never-started", action)
            self.assertEqual((done.returncode, done.stderr), (1, b"Execution does not exist\n"), action)
            self.assertFalse(os.path.exists(self.folder("never-started")))

    def test_linked_task_directory_is_refused(self):
        os.symlink("/tmp", os.path.join(self.server.home, ".zelqa"))
        done = self.send("run-1", "start", "true")
        self.assertEqual((done.returncode, done.stderr), (1, b"Task directory is a symbolic link\n"))

    # A cancel ends the run's whole process group, a child that the command
    # left in the background included, and the run reads "cancelled" (130).
    def test_cancel_ends_the_process_group(self):
        command = 'sleep 300 & echo $! > "$HOME/child"; echo started; wait'
        self.ask("run-1", "start", command)
        child_file = os.path.join(self.server.home, "child")
        self.wait_for(lambda: os.path.exists(child_file) and os.path.getsize(child_file) > 0, "no child")
        running = self.wait_state("run-1", ("running",))
        with open(child_file) as handle:
            child = int(handle.read())
        runner = int(running["pid"])
        # "running" may stay for as long as the group takes to go.
        self.assertIn(self.ask("run-1", "cancel")["state"], ("running", "cancelled"))
        self.wait_for(lambda: not process_alive(child) and not process_alive(runner), "the group lives on")
        cancelled = self.wait_state("run-1", ("cancelled",))
        self.assertEqual(cancelled["code"], "130")
        self.assertFalse(os.path.exists(os.path.join(self.folder("run-1"), "exit")))

    # A cancel after the end changes nothing.
    def test_cancel_after_the_end_reports_finished(self):
        self.ask("run-1", "start", "echo done")
        self.wait_state("run-1", ("finished",))
        status = self.ask("run-1", "cancel")
        self.assertEqual((status["state"], status["code"], status["stdout"]), ("finished", "0", "done\n"))
        self.assertFalse(os.path.exists(os.path.join(self.folder("run-1"), "cancel-requested")))

    def write_run(self, execution, files):
        folder = self.folder(execution)
        os.makedirs(folder, 0o700)
        for name, content in files.items():
            with open(os.path.join(folder, name), "w") as handle:
                handle.write(content)
        self.server.give()
        return folder

    # A cancel that comes before the runner wrote `started` keeps the command
    # from ever running: the runner writes 130 and stops.
    def test_cancel_before_the_runner_starts(self):
        folder = self.write_run("run-1", {"submitted": "%d\n" % time.time(),
                                          "command.sh": 'touch "$HOME/ran"\n',
                                          "runner.sh": runner_text()})
        self.assertEqual(self.ask("run-1", "status")["state"], "starting")
        self.assertEqual(self.ask("run-1", "cancel")["state"], "cancelled")
        done = self.server.run(["/bin/bash", os.path.join(folder, "runner.sh"), folder])
        self.assertEqual(done.returncode, 130)
        status = self.ask("run-1", "status")
        self.assertEqual((status["state"], status["code"]), ("cancelled", "130"))
        self.assertFalse(os.path.exists(os.path.join(self.server.home, "ran")))

    # What the marker files say of a run whose runner is not there.
    def test_state_from_markers(self):
        dead = subprocess.Popen(["/bin/true"])
        dead.wait()
        cases = [
            ("fresh", {"submitted": "%d\n" % time.time()}, "starting", False),
            ("stale", {"submitted": "%d\n" % (time.time() - 60)}, "interrupted", True),
            # An older start's folder without its time: judged by the folder's.
            ("no-submitted", {}, "starting", False),
            ("no-submitted-old", {"age": 60}, "interrupted", True),
            ("garbled-submitted-old", {"submitted": "x\n", "age": 60}, "interrupted", True),
            ("died", {"submitted": "1\n", "pid": "%d\n" % dead.pid, "started": "5\n"}, "interrupted", True),
            ("died-finished", {"pid": "%d\n" % dead.pid, "started": "5\n", "exit": "7\n"}, "finished", False),
            ("cancelled-finished", {"exit": "0\n", "cancel-requested": ""}, "cancelled", False),
        ]
        for name, files, state, marked in cases:
            with self.subTest(name):
                age = files.pop("age", 0)
                folder = self.write_run(name, files)
                if age:
                    then = time.time() - age
                    os.utime(folder, (then, then))
                self.assertEqual(self.ask(name, "status")["state"], state)
                self.assertEqual(os.path.exists(os.path.join(folder, "interrupted")), marked)
        self.assertEqual(self.ask("cancelled-finished", "status")["code"], "0")

    # The runner writes `exit` in one write of one line; a look that comes
    # between the file's making and that write finds less than a line, which
    # is no end: the run still runs while its runner lives, and was
    # interrupted once that is gone.
    def test_a_half_written_exit_is_no_end(self):
        def live_runner():
            """The markers of a runner that lives: a process leading its own group."""
            runner = subprocess.Popen(["/bin/sleep", str(HANG_SECONDS)], start_new_session=True)
            self.addCleanup(lambda: (runner.kill(), runner.wait()))
            with open("/proc/%d/stat" % runner.pid) as handle:
                started = handle.read().rsplit(") ", 1)[1].split()[19]
            return {"pid": "%d\n" % runner.pid, "started": started + "\n"}
        dead = subprocess.Popen(["/bin/true"])
        dead.wait()
        cases = [
            ("alive-empty", True, "", "running", ""),
            ("alive-cut", True, "13", "running", ""),
            ("alive-whole", True, "13\n", "finished", "13"),
            ("gone-empty", False, "", "interrupted", ""),
            ("gone-cut", False, "0", "interrupted", ""),
            ("gone-whole", False, "0\n", "finished", "0"),
        ]
        for name, live, written, state, code in cases:
            with self.subTest(name):
                markers = live_runner() if live else {"pid": "%d\n" % dead.pid, "started": "5\n"}
                self.write_run(name, dict(markers, submitted="1\n", exit=written))
                status = self.ask(name, "status")
                self.assertEqual((status["state"], status["code"]), (state, code))
                # A cancel stops a run whose line is cut; an ended run it leaves alone.
                self.ask(name, "cancel")
                self.assertEqual(os.path.exists(os.path.join(self.folder(name), "cancel-requested")),
                                 state != "finished")

    # A run of a plain command has no snapshot until its collection takes
    # one; that snapshot is dated when the command was written and records
    # the environment the runner had, whoever takes it: after a cancel, the
    # collection that a look starts runs with the look's environment. The
    # runner keeps those eight variables, and no other, in an owner-only file.
    def test_a_deferred_snapshot_records_the_runners_environment(self):
        started_with = {"TZ": "runner-zone", "LANG": "C.UTF-8", "ZELQA_TOKEN": "sk-" + "z" * 24}
        looked_with = {"TZ": "look-zone", "LANG": "POSIX", "OMP_NUM_THREADS": "3"}
        cases = [("finished", "sleep 0", "complete"), ("cancelled", "sleep %d" % HANG_SECONDS, "cancelled")]
        for state, command, archived in cases:
            with self.subTest(state):
                self.send(state, "start", command, env=started_with, archive=True)
                folder = self.folder(state)
                manifest = os.path.join(folder, "_zelqa_archive", "manifest.json")

                def collected():
                    """Whether the collection has ended; a look at a cancelled run starts one each time."""
                    if state == "cancelled":
                        done = self.send(state, "cancel" if self.ask(state, "status")["state"] == "running"
                                         else "status", env=looked_with)
                        self.assertEqual(done.returncode, 0, done.stderr)
                    if not os.path.exists(manifest):
                        return False
                    with open(manifest) as handle:
                        return json.load(handle)["archiveState"] != "collecting"
                if state == "cancelled":
                    self.wait_state(state, ("running",))
                self.wait_for_collector(os.path.join(folder, "archive-collector.lock"), collected)
                self.assertEqual(self.ask(state, "status")["state"], state)
                with open(manifest) as handle:
                    recorded = json.load(handle)
                self.assertEqual(recorded["state"], archived)
                self.assertEqual(recorded["createdAt"], os.stat(os.path.join(folder, "command.sh")).st_mtime)
                self.assertNotIn("缺少执行前快照；本次补录不能证明原始脚本和输入版本", recorded["gaps"])
                with open(os.path.join(folder, "_zelqa_archive", "environment.json")) as handle:
                    variables = json.load(handle)["variables"]
                self.assertEqual(variables, {"PATH": "/usr/local/bin:/usr/bin:/bin", "TZ": "runner-zone",
                                             "LANG": "C.UTF-8"})
                record = os.path.join(folder, "environment.nul")
                self.assertEqual(os.stat(record).st_mode & 0o777, 0o600)
                with open(record, "rb") as handle:
                    self.assertEqual(handle.read(), b"PATH=/usr/local/bin:/usr/bin:/bin\0LANG=C.UTF-8\0"
                                                    b"TZ=runner-zone\0end\0")

    # A process id that the system handed to another process since is never
    # taken for the run and never signalled: its start time differs.
    def test_reused_process_id_is_never_signalled(self):
        decoy = subprocess.Popen(["/bin/sleep", str(HANG_SECONDS)], start_new_session=True)
        self.addCleanup(lambda: (decoy.kill(), decoy.wait()))
        with open("/proc/%d/stat" % decoy.pid) as handle:
            real_start = handle.read().rsplit(") ", 1)[1].split()[19]
        self.write_run("reused", {"submitted": "1\n", "pid": "%d\n" % decoy.pid,
                                  "started": "%d\n" % (int(real_start) - 1)})
        status = self.ask("reused", "cancel")
        self.assertEqual(status["state"], "cancelled")
        self.assertIsNone(decoy.poll(), "the decoy was signalled")
        # With the right start time it would count as the run (and be
        # stopped), which shows the check above is what kept it safe.
        self.write_run("same", {"submitted": "1\n", "pid": "%d\n" % decoy.pid, "started": real_start + "\n"})
        self.assertEqual(self.ask("same", "status")["state"], "running")

    def test_start_needs_setsid(self):
        tools = os.path.join(self.server.root, "bin")
        os.mkdir(tools)
        for tool in ("bash", "mkdir", "date", "base64", "cat", "cmp", "head", "tr", "awk", "ps"):
            os.symlink("/usr/bin/" + tool if os.path.exists("/usr/bin/" + tool) else "/bin/" + tool,
                       os.path.join(tools, tool))
        done = self.send("run-1", "start", "true", env={"PATH": tools})
        self.assertEqual((done.returncode, done.stderr),
                         (1, b"This server needs setsid for recoverable commands\n"))
        self.assertFalse(os.path.exists(self.folder("run-1")))


if __name__ == "__main__":
    unittest.main()
