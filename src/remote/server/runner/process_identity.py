"""Processes recognised by pid, start time and boot id, never by name."""
# A module of the workflow runner (Python 3.9, standard library only). The
# processes of an environment preparation carry its owner token in their
# environment; these find them and stop them.
import os
import signal
import time

TOKEN_VARIABLE = "ZELQA_ENV_ATTEMPT"
GRACE_SECONDS = 5
GIVE_UP_SECONDS = 5
CHECK_SECONDS = 0.1


def boot_id():
    try:
        with open("/proc/sys/kernel/random/boot_id", encoding="ascii") as handle:
            return handle.read().strip()
    except OSError:
        return ""


def start_time(pid):
    """The process's start time in clock ticks since boot, or None when it is gone or a zombie."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            fields = handle.read().rsplit(b")", 1)[1].split()
        if fields[0] == b"Z":
            return None
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def identity(pid, owner=None):
    return {"pid": pid, "start": start_time(pid), "boot": boot_id(), "owner": owner}


def same_process(record):
    """Whether a recorded identity is still the same live process."""
    if not isinstance(record, dict) or not isinstance(record.get("pid"), int) or record["pid"] <= 1:
        return False
    return record.get("boot") == boot_id() and record.get("start") is not None \
        and start_time(record["pid"]) == record["start"]


def tagged(token):
    """Identities of this account's processes whose environment carries the token."""
    marker = ("%s=%s" % (TOKEN_VARIABLE, token)).encode("ascii")
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as handle:
                variables = handle.read().split(b"\0")
        except OSError:
            continue
        if marker in variables:
            record = identity(int(name), token)
            if record["start"] is not None:
                found.append(record)
    return found


def stop_tagged(token):
    """Stops every process carrying the token: SIGTERM through the grace, then SIGKILL; False if some survive."""
    began = time.monotonic()
    while True:
        members = [member for member in tagged(token) if same_process(member)]
        if not members:
            return True
        elapsed = time.monotonic() - began
        if elapsed > GRACE_SECONDS + GIVE_UP_SECONDS:
            return False
        how = signal.SIGTERM if elapsed < GRACE_SECONDS else signal.SIGKILL
        for member in members:
            if same_process(member):
                try:
                    os.kill(member["pid"], how)
                except OSError:
                    pass
        time.sleep(CHECK_SECONDS)


def live_members(token):
    return [member for member in tagged(token) if same_process(member)]
