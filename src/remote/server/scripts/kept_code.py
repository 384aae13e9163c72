# Compiled code kept on a server for the next run of a program: the rules
# every keeper follows, copied by generate_kept_code.py into the runner's
# request program and into the archive loader of the durable request script.
# Code is read only from a regular file of this account's own that no one
# else may change; it is written whole, into a private temporary file renamed
# over the kept file, so that a writer stopped midway leaves no part under
# the kept name. (No single quotes: the shell script carries the text in
# them.)


def magic_number():
    """The bytecode magic of this Python, from the import system it starts with."""
    try:
        import _frozen_importlib_external as external
    except ImportError:
        import importlib.util as external
    return external.MAGIC_NUMBER


def open_kept(path):
    """The kept file `path` opened for reading, or None when it is missing or not to be trusted."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return None
    handle = os.fdopen(fd, "rb")
    found = os.fstat(handle.fileno())
    if not stat.S_ISREG(found.st_mode) or found.st_uid != os.geteuid() or found.st_mode & 0o022:
        handle.close()
        return None
    return handle


def kept_bytes(path):
    """The bytes of the kept file `path`, or None when it is missing or not to be trusted."""
    handle = open_kept(path)
    if handle is None:
        return None
    with handle:
        try:
            return handle.read()
        except OSError:
            return None


def discard(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def sweep_temporaries(path):
    """Removes the temporary files of writers of the kept file `path` that ended before renaming them."""
    folder, name = os.path.split(path)
    for found in os.listdir(folder):
        writer = found[len(name) + 5:]
        if found.startswith(name + ".tmp-") and writer.isdigit():
            try:
                os.kill(int(writer), 0)
            except ProcessLookupError:
                discard(os.path.join(folder, found))
            except OSError:
                pass


def open_temporary(path):
    """A private temporary file for the next writing of the kept file `path`: (its name, its descriptor), or
    None when there can be none."""
    temporary = "%s.tmp-%d" % (path, os.getpid())
    try:
        sweep_temporaries(path)
        return temporary, os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    except OSError:
        return None


def write_kept(path, temporary, data):
    """Writes `data` whole to the temporary file `temporary` (its name and descriptor) and renames it over the
    kept file `path`; when it cannot, the next run compiles again."""
    name, fd = temporary
    try:
        with os.fdopen(fd, "wb") as handle:
            handle.write(data)
            handle.flush()
            os.fsync(handle.fileno())
        os.rename(name, path)
    except BaseException as error:
        discard(name)
        if not isinstance(error, OSError):
            raise


def abandon(temporary):
    """Removes the temporary file `temporary` (its name and descriptor) unwritten."""
    name, fd = temporary
    os.close(fd)
    discard(name)
