# Installs the workflow runner, run by the account's Python after the
# assignments of RUNNER_SHA256 (the build's digest) and RUNNER (the runner text
# compressed with gzip, in base64). Text whose bytes are not the build's is
# neither run nor written: a runner file's name is its digest, and a file of
# other bytes under it would fail every later request. The runner opens its
# own root (private, owned by the account, reached through no link); the text
# goes to a file of this process's own and is renamed over the runner file
# (a damaged one included), so two installs at once leave one whole file.
import base64
import gzip
import hashlib
import os
import stat
import sys
import types

text = gzip.decompress(base64.b64decode(RUNNER))
if hashlib.sha256(text).hexdigest() != RUNNER_SHA256:
    raise RuntimeError("执行组件校验失败，请重新配置服务器")
runner = types.ModuleType("kavrel_runner")
exec(compile(text, "<zelqa>", "exec"), runner.__dict__)
folder = runner.root()
target = os.path.join(folder, "runner-" + RUNNER_SHA256 + ".py")
if os.path.islink(target):
    raise RuntimeError("Invalid runner path")
temporary = os.path.join(folder, "runner-" + RUNNER_SHA256 + ".tmp-" + str(os.getpid()))
fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, stat.S_IRUSR | stat.S_IWUSR)
try:
    with os.fdopen(fd, "wb") as handle:
        handle.write(text)
        handle.flush()
        os.fsync(handle.fileno())
    os.chmod(temporary, 0o600)
    os.rename(temporary, target)
except BaseException:
    try:
        os.unlink(temporary)
    except OSError:
        pass
    raise
sys.exit(0)
