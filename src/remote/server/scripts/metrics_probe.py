# Prints one JSON snapshot of this server's load. Read-only; runs on the
# Python 3.9 or newer that the user-owned runtime found.
import json
import os
import platform
import subprocess
import sys
import time

PROC = "/proc"


def read_proc(name):
    with open(os.path.join(PROC, name), encoding="utf-8", errors="replace") as handle:
        return handle.read()


def cpu_counters():
    fields = read_proc("stat").splitlines()[0].split()[1:9]
    values = [int(value) for value in fields] + [0] * (8 - len(fields))
    return sum(values), values[3] + values[4]


def meminfo():
    sizes = {}
    for line in read_proc("meminfo").splitlines():
        key, _, rest = line.partition(":")
        parts = rest.split()
        if parts and parts[0].isdigit():
            sizes[key.strip()] = int(parts[0]) * 1024
    return sizes


def cpu_facts():
    model = ""
    pairs = set()
    for block in read_proc("cpuinfo").split("\n\n"):
        fields = {}
        for line in block.splitlines():
            key, _, value = line.partition(":")
            fields.setdefault(key.strip(), value.strip())
        if not model and "model name" in fields:
            model = fields["model name"]
        if "physical id" in fields and "core id" in fields:
            pairs.add((fields["physical id"], fields["core id"]))
    return model or platform.processor(), len(pairs) or None


def usage(mount):
    stats = os.statvfs(mount)
    total = stats.f_blocks * stats.f_frsize
    return {
        "mount": mount,
        "total": total,
        "used": (stats.f_blocks - stats.f_bfree) * stats.f_frsize,
        "free": stats.f_bavail * stats.f_frsize,
    }


def disks():
    found = []
    for line in read_proc("mounts").splitlines():
        parts = line.split()
        if len(parts) < 2 or not parts[0].startswith("/dev/"):
            continue
        mount = parts[1].replace("\\040", " ")
        if mount.startswith("/snap/") or mount.startswith("/boot/efi"):
            continue
        try:
            found.append(usage(mount))
        except OSError:
            continue
    return found or [usage("/")]


def network():
    interfaces = []
    for line in read_proc("net/dev").splitlines()[2:]:
        name, colon, rest = line.partition(":")
        counters = rest.split()
        if not colon or name.strip() == "lo" or len(counters) < 9:
            continue
        interfaces.append({"name": name.strip(), "received": int(counters[0]), "sent": int(counters[8])})
    return interfaces


def tool_output(argv):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=3, check=True)
        return done.stdout.decode("utf-8", "replace").strip()
    except (OSError, subprocess.SubprocessError):
        return ""


def main():
    if not sys.platform.startswith("linux"):
        sys.exit("Resource query currently supports Linux servers")
    total_before, idle_before = cpu_counters()
    time.sleep(1)
    total_after, idle_after = cpu_counters()
    moved = total_after - total_before
    cpu_percent = round(100 * (1 - (idle_after - idle_before) / moved), 1) if moved > 0 else None
    memory = meminfo()
    memory_total = memory.get("MemTotal", 0)
    available = memory.get("MemAvailable", memory.get("MemFree", 0))
    swap_total = memory.get("SwapTotal", 0)
    model, physical = cpu_facts()
    gpu = tool_output(
        [
            "nvidia-smi",
            "--query-gpu=name,utilization.gpu,memory.total,memory.used,temperature.gpu",
            "--format=csv,noheader,nounits",
        ]
    )
    system = tool_output(["uname", "-sr"])
    snapshot = {
        "hostname": os.uname().nodename,
        "system": system,
        "architecture": platform.machine(),
        "cpuModel": model,
        "logicalCores": os.cpu_count(),
        "physicalCores": physical,
        "cpuPercent": cpu_percent,
        "load": [float(value) for value in read_proc("loadavg").split()[:3]],
        "uptimeSeconds": float(read_proc("uptime").split()[0]),
        "memoryTotal": memory_total,
        "memoryUsed": memory_total - available,
        "swapTotal": swap_total,
        "swapUsed": swap_total - memory.get("SwapFree", 0),
        "disks": disks(),
        "network": network(),
        "gpu": gpu or None,
        "sampledAt": time.time(),
    }
    print(json.dumps(snapshot, sort_keys=True, separators=(",", ":")))


main()
