"""Account-owned host and Conda execution."""
# A module of the workflow runner (Python 3.9, standard library only). This
# build runs tasks with the server's own programs ("host:direct"); prepared
# Conda environments come with a later build.
import os
import resource
import sys

HOST_REF = "host:direct"
NOT_READY = "此服务器执行组件版本尚不支持该操作："


def is_ref(image):
    return isinstance(image, str) and (image == HOST_REF or image.startswith("conda:"))


def resolve(image):
    raise RuntimeError(NOT_READY + image)


def protection(r):
    """What direct execution protects: registered paths only, no isolation."""
    uid = os.getuid()
    return {"backend": "conda", "readonlyInputs": False, "inputPolicy": "registered-paths",
            "deletionApproval": "registered-paths-only", "uid": uid, "rootless": uid != 0, "isolation": False,
            "cgroup": "not-required"}


def mapped(argument, mounts):
    """An argument with its task path (/input/..., /output) replaced by the folder on this server."""
    for logical in sorted(mounts, key=len, reverse=True):
        if argument == logical or argument.startswith(logical + "/"):
            return mounts[logical] + argument[len(logical):]
    return argument


def execute(payload):
    """Becomes the task's command, within its memory and processors and without core dumps."""
    if payload.get("prefix") is not None:
        raise RuntimeError(NOT_READY + "conda")
    memory = int(payload["memoryMb"]) * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    processors = sorted(os.sched_getaffinity(0))[:max(1, int(payload["cpu"]))]
    os.sched_setaffinity(0, processors)
    mounts = dict(payload.get("mounts") or {})
    mounts["/output"] = payload["output"]
    argv = [mapped(argument, mounts) for argument in payload["argv"]]
    os.chdir(payload["output"])
    sys.stdout.flush()
    try:
        os.execvp(argv[0], argv)
    except OSError as error:
        sys.stderr.write("无法启动命令 %s：%s\n" % (argv[0], error.strerror))
        sys.stderr.flush()
        os._exit(127)
