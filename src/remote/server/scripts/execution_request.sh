#!/usr/bin/env bash
# One request of a durable execution, run in the user's login shell after the
# lines that set scope, execution, action, payload and archive_program, and
# optionally archive_digest and logs. It starts the command once, detached in
# a session of its own, or looks at the run and, for a cancel, stops the
# run's own process group; it always ends with the status reply that the
# desktop parses. With logs=ended the reply carries the logs only once the
# run has ended: a caller waiting for the end reads them once, not with
# every look. With archive_digest (the SHA-256 of the archive program), a
# start keeps the program it carries beside the runs, and a start that
# carries the digest alone links the program from there. The opening
# (execution_request_launcher.sh) runs this script, carried whole in
# request_script with its digest in request_digest (then it keeps itself
# beside the runs) or taken from the kept copy.
set -eu
umask 077
logs=${logs:-whole}
archive_digest=${archive_digest:-}

base="$HOME/.zelqa/ssh-executions"
for folder in "$HOME/.zelqa" "$base" "$base/$scope"; do
  if [ -L "$folder" ]; then
    echo "Task directory is a symbolic link" >&2
    exit 1
  fi
  if [ ! -d "$folder" ]; then
    mkdir -p "$folder"
  fi
done
dir="$base/$scope/$execution"
if [ -L "$dir" ]; then
  exit 1
fi

# A request that came whole with the script's digest (request_digest)
# keeps the script beside the runs under that digest, for the requests
# after it, which carry the digest alone: their opening
# (execution_request_launcher.sh) runs the copy only when it ends with the
# line that closes it. The copy is written whole under a name of this
# request's own, flushed to the disk, then renamed over the kept name, so
# that no one ever finds it half-written; a failure only leaves the script
# to come whole again.
request_digest=${request_digest:-}
case $request_digest in
  *[!0-9a-f]*) request_digest= ;;
esac
if [ -n "${request_script:-}" ] && [ "${#request_digest}" -eq 64 ]; then
  kept_script=$base/.request-script-$request_digest
  kept_text="$request_script# The end of the request script $request_digest"$'\n'
  found=
  if [ -f "$kept_script" ] && [ ! -L "$kept_script" ] && [ -O "$kept_script" ]; then
    IFS= read -r -d '' found < "$kept_script" || true
  fi
  if [ "$found" != "$kept_text" ]; then
    # What writers cut off before their rename left behind.
    for leftover in "$base"/.request-script-*.tmp-*; do
      if [ -e "$leftover" ] && ! kill -0 "${leftover##*.tmp-}" 2> /dev/null; then
        rm -f -- "$leftover"
      fi
    done
    (
      set -C
      printf '%s' "$kept_text" > "$kept_script.tmp-$$" && sync -- "$kept_script.tmp-$$" &&
        mv -fT -- "$kept_script.tmp-$$" "$kept_script"
    ) 2> /dev/null || rm -f -- "$kept_script.tmp-$$"
  fi
fi

# Sets the variable $2 to the bytes of the base64 text $1, decoded by the
# shell itself: for a short command (most are one line) that costs less than
# starting base64, for a longer one more. An invalid text fails.
decode_base64() {
  local digits=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/
  local text=$1 out= i=0 j c rest value bits
  while [ "$i" -lt "${#text}" ]; do
    value=0 bits=0
    for ((j = i; j < i + 4 && j < ${#text}; j++)); do
      c=${text:j:1}
      if [ "$c" = = ]; then
        break
      fi
      rest=${digits#*"$c"}
      [ "${#rest}" -lt 64 ] || return 1
      value=$((value << 6 | 63 - ${#rest}))
      bits=$((bits + 6))
    done
    while [ "$bits" -ge 8 ]; do
      bits=$((bits - 8))
      printf -v c '\\x%02x' $((value >> bits & 255))
      out+=$c
    done
    i=$((i + 4))
  done
  printf -v "$2" '%b' "$out"
}

# Puts the archive program into the folder $1: the kept program's link that
# is on its way, or, when that fails, the text the start carries or the kept
# program's (the command text holds no NUL, and neither do these).
linking=
archive_in() {
  if [ -n "$linking" ]; then
    wait "$linking" || true
    linking=
  fi
  if [ ! -f "$1/archive.py" ]; then
    if [ -z "$archive_program" ]; then
      IFS= read -r -d '' archive_program < "$kept" || true
    fi
    printf '%s' "$archive_program" > "$1/archive.py"
  fi
}

# Whether the command in the file $1 is a short command of plain words: at
# most 256 characters, none of "/", ".", "~", "$", ">", a quote or an escape,
# and no cd or output option among its words. Such a command names no file
# and no folder, so what the archive's snapshot records of it (the command
# and its environment, no scripts and no folders) is nothing the command can
# change: the snapshot can wait until the command has ended.
plain_command() {
  local plain= word
  IFS= read -r -N 257 plain < "$1" || true
  if [ -z "$plain" ] || [ "${#plain}" -gt 256 ]; then
    return 1
  fi
  case $plain in
    *[!a-zA-Z0-9_=+,:@%\;\&\|\(\)!\ $'\t\n'-]*) return 1 ;;
  esac
  # Split as the snapshot splits: ";&|()" are words of their own. No pattern
  # character is left to expand.
  for word in ${plain//[;&|()]/ }; do
    case $word in
      cd | -o | --outdir | --output-dir | --output_dir | --output) return 1 ;;
    esac
  done
}

if [ "$action" = start ]; then
  if ! command -v setsid > /dev/null 2>&1; then
    echo "This server needs setsid for recoverable commands" >&2
    exit 1
  fi
  # What starts cut off before their runner began left behind; a pattern
  # that matches nothing stays as it is written, and no such file exists.
  leftovers=("$base/$scope"/.start-*)
  if [ -e "${leftovers[0]}" ]; then
    find "$base/$scope" -maxdepth 1 -name '.start-*' -type d -mmin +10 -exec rm -rf -- {} + 2> /dev/null || true
  fi
  # The archive program kept once per program, readable and changeable by
  # this account alone (as the folder of all executions is): linking it into
  # the run costs less than carrying its text in every start. A kept file
  # that is a link, or another account's, is never used, and is replaced.
  kept=
  keep=no
  linked=
  if [ -n "$archive_digest" ]; then
    case $archive_digest in
      *[!0-9a-f]*) archive_digest= ;;
    esac
    if [ "${#archive_digest}" -ne 64 ]; then
      echo "Archive program digest is invalid" >&2
      exit 1
    fi
    kept="$base/.archive-program-$archive_digest"
    # An empty copy (a write that a crash cut off) counts as none.
    if [ -f "$kept" ] && [ ! -L "$kept" ] && [ -O "$kept" ] && [ -s "$kept" ]; then
      if [ -z "$archive_program" ]; then
        linked=yes
      fi
    elif [ -n "$archive_program" ]; then
      keep=yes
    fi
    # Refused before anything is made: the desktop sends the program then.
    if [ -z "$archive_program" ] && [ -z "$linked" ] && [ ! -e "$dir" ]; then
      echo "Archive program missing" >&2
      exit 1
    fi
  fi
  made=no
  wake=
  if [ ! -e "$dir" ]; then
    # The run's folder appears whole, by one rename, with its runner already
    # started and waiting for it: a start cut off on its way leaves either no
    # run (the same id can start again) or one that begins.
    # Every program started costs more than the shell's own work on a busy
    # server: the time and the runner's text are written by the shell, and
    # what programs remain run beside the shell's work. The folder is made
    # while the shell decodes the command (a name taken meanwhile is left to
    # mktemp), and the kept archive program is linked in while the shell
    # writes the rest.
    staging=$base/$scope/.start-$$-$RANDOM$RANDOM
    mkdir -- "$staging" 2> /dev/null &
    making=$!
    command_text=
    if [ "${#payload}" -le 256 ]; then
      decode_base64 "$payload" command_text
    fi
    # Read whole, by the shell, with no program started; read byte by byte
    # it would cost more than the rest of the start.
    { runner_text=$(< /dev/stdin); } << 'ZELQA_RUNNER'
#!/usr/bin/env bash
# Runs one durable command: leads its own session and process group, which
# is what a cancel signals, and leaves the marker files that the requests
# read the run's state from. Started in the folder where its start prepares
# the run ($2), it begins once that folder has become the run's ($1), and
# leaves when it never does; started with $1 alone, it runs there.
set +e
umask 077
if [ -z "${2:-}" ]; then
  cd -- "$1" || exit 1
fi
# The variables that the archive records of the run's environment, written
# by the shell itself before anything starts: the snapshot reads them here,
# whoever takes it (a look at a cancelled run takes it in a session of its
# own). Each is "NAME=value" and a NUL, and the record "end" closes the list,
# so a file cut short never reads as whole. Only these variables are
# written, so no token or key of the environment reaches the disk.
{
  for name in PATH CONDA_PREFIX VIRTUAL_ENV LANG TZ OMP_NUM_THREADS OPENBLAS_NUM_THREADS MKL_NUM_THREADS; do
    if [ -n "${!name+set}" ]; then
      printf '%s=%s\0' "$name" "${!name}"
    fi
  done
  printf 'end\0'
} > environment.nul
# Sets the variable $1 to field 22 of the /proc stat line of process $2: its
# start time. The name in parentheses may hold spaces, so fields are counted
# after it; the shell reads it itself, in this process.
start_time() {
  local stat= fields
  IFS= read -r stat 2> /dev/null < "/proc/$2/stat" || true
  read -r -a fields <<< "${stat##*) }"
  printf -v "$1" '%s' "${fields[19]:-}"
}
# Started by a start ($2 given), descriptor 3 is this runner's line back to
# it: a pipe that only this runner writes to, held until `exit` is written,
# so that the start's read of it ends then. No one writes to it, so a read of
# it here times out: that is a pause. Started otherwise, a pipe of its own
# serves, made at the first pause. No program starts for either.
line_fd=
if [ -n "${2:-}" ] && { : <&3; } 2> /dev/null; then
  line_fd=3
fi
pause_fd=$line_fd
pause() {
  if [ -z "$pause_fd" ]; then
    exec {pause_fd}<> <(:)
  fi
  read -r -t "$1" -u "$pause_fd" _ || true
}
# The archive program runs from its compiled code, kept in the folder of all
# executions once per program and Python: compiling its text costs more than
# the rest of its work. The code is used only from a regular file of
# this account's own that no one else may change, whose first line
# names the program's digest, this Python's bytecode and the digest of the
# rest; anything else is compiled afresh and written over, whole.
archive_loader='
import marshal, os, stat, sys, types

# The alarm from the module built into the interpreter: the signal module
# built on it loads enum, which costs more than the rest of the loader.
try:
    import _signal as signal
except ImportError:
    import signal

operation, folder = sys.argv[1], sys.argv[2]
# A command that waits for the preparation waits at most 15 seconds: then
# the alarm ends it. The runner starts it while the start still writes the
# run under another name, and it begins once that folder has taken the name
# of the run (the runner stops it when that never comes). A collection takes as long as
# it needs, and leaves the processor to the commands that run meanwhile: the
# next one is often on its way.
if operation == "prepare":
    signal.alarm(15)
    import time
    here = os.stat(".")
    while True:
        try:
            there = os.stat(folder)
            if (there.st_dev, there.st_ino) == (here.st_dev, here.st_ino):
                break
        except OSError:
            pass
        time.sleep(0.002)
else:
    os.nice(19)


def sha256_hex(data):
    """The SHA-256 of `data`, from the module built into this Python where it has one: loading OpenSSL for hashlib
    costs more than hashing these few kilobytes."""
    for name in ("_sha2", "_sha256"):
        try:
            return __import__(name).sha256(data).hexdigest()
        except (ImportError, AttributeError):
            pass
    import hashlib
    return hashlib.sha256(data).hexdigest()


# The rules of kept compiled code, copied from kept_code.py by generate_kept_code.py: edit that file.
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
# The end of the rules of kept compiled code.

program = os.path.join(folder, "archive.py")
try:
    fd = os.open(program, os.O_RDONLY | os.O_NOFOLLOW)
except FileNotFoundError:
    # A run without the archive program.
    sys.exit(0)
with os.fdopen(fd, "rb") as handle:
    text = handle.read()
digest = sha256_hex(text)
cache = os.path.join(os.path.dirname(os.path.dirname(folder)),
                     ".archive-code-%s-%s" % (digest, sys.implementation.cache_tag))
label = ("zelqa-archive-code %s %s " % (digest, magic_number().hex())).encode()
code, data = None, kept_bytes(cache)
if data is not None:
    head, _, payload = data.partition(b"\n")
    if head == label + sha256_hex(payload).encode():
        try:
            code = marshal.loads(payload)
        except (EOFError, TypeError, ValueError):
            code = None
if not isinstance(code, types.CodeType):
    code = compile(text, program, "exec")
    payload = marshal.dumps(code)
    temporary = open_temporary(cache)
    if temporary:
        write_kept(cache, temporary, label + sha256_hex(payload).encode() + b"\n" + payload)
sys.argv = [program, operation, folder]
exec(code, {"__name__": "__main__", "__file__": program, "__builtins__": __builtins__})
'
# The preparation starts with the runner, so that Python starts while the
# start writes the run; it bounds itself to 15 seconds (an alarm the loader
# sets), so no other program starts for it. -E keeps the user's PYTHON*
# variables from changing what it imports. A run whose snapshot waits for
# its end has none.
preparing=
if [ ! -e archive-deferred ] && command -v python3 > /dev/null 2>&1 && [ -f archive.py ]; then
  python3 -S -E -c "$archive_loader" prepare "$1" >> archive.log 2>&1 3>&- &
  preparing=$!
fi

tries=0
until [ . -ef "$1" ]; do
  if [ ! . -ef "$2" ] || [ "$tries" -ge 200 ]; then
    # The rename may come between the two looks: the run is then ours.
    if [ . -ef "$1" ]; then
      break
    fi
    if [ -n "$preparing" ]; then
      kill "$preparing" 2> /dev/null
      wait "$preparing"
    fi
    if [ . -ef "$2" ]; then
      rm -rf -- "$2"
    fi
    exit 0
  fi
  # The start renames the folder soon after this runner has begun, often
  # before its first look; all the looks together last about 10 seconds.
  if [ "$tries" -lt 100 ]; then
    pause 0.0002
  elif [ "$tries" -lt 150 ]; then
    pause 0.002
  else
    pause 0.2
  fi
  tries=$((tries + 1))
done
if [ -n "$pause_fd" ] && [ "$pause_fd" != "$line_fd" ]; then
  exec {pause_fd}<&-
fi
gone() {
  local state
  state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2> /dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}
# The status goes into `exit` in one write of one line, with no program
# started for it: a reader takes the run as ended only on a whole line.
finish() {
  printf '%s\n' "$1" > exit
}

# The runner's process id and start time, which tell that the run is alive:
# the start writes them before the folder takes the run's name, and a runner
# whose start did not publishes them itself, whole.
if [ ! -f pid ] || [ ! -f started ]; then
  echo "$$" > pid
  start_time started "$$"
  echo "$started" > started.tmp
  mv started.tmp started
fi

# A cancel that came first stops the preparation too: the collection that
# the cancel starts never meets it.
if [ -e cancel-requested ]; then
  if [ -n "$preparing" ]; then
    kill "$preparing" 2> /dev/null
    wait "$preparing"
  fi
  finish 130
  exit 130
fi

command_pid=
on_term() {
  trap '' TERM
  while [ -n "$command_pid" ] && ! gone "$command_pid"; do
    sleep 0.1
  done
  exit 130
}
trap on_term TERM

# The preparation records the command, the environment, the scripts the
# command names and the files under the folders it works in, as they are
# before it runs: the command waits for it.
if [ -n "$preparing" ]; then
  wait "$preparing"
fi

if [ -e cancel-requested ]; then
  finish 130
  exit 130
fi

(cd -- "$HOME" && exec bash "$1/command.sh") > stdout.log 2> stderr.log 3>&- &
command_pid=$!
wait "$command_pid"
status=$?
finish "$status"
# The start that waits for the end reads it now.
if [ -n "$line_fd" ]; then
  exec 3>&-
fi

# Detached as nohup would, without starting it: the hang-up signal ignored.
# After a run marked so, the collection takes the snapshot too.
if { [ -n "$preparing" ] || [ -e archive-deferred ]; } && [ -f archive.py ] &&
  command -v python3 > /dev/null 2>&1; then
  (trap '' HUP; exec python3 -S -E -c "$archive_loader" collect "$1") >> archive.log 2>&1 < /dev/null &
fi
exit 0
ZELQA_RUNNER
    # (The substitution drops the text's last line feed.)
    runner_text+=$'\n'
    # The runner's line back to this start: a pipe whose only writing end the
    # runner holds, as its descriptor 3, until it has written `exit` or has
    # gone; this start holds the reading end. No one writes to it, so a read
    # of it times out (a pause, with no program started for it) until that
    # end, and ends at once when it comes. A here-string is such a pipe, made
    # with no process (a bash that writes it to a file instead starts one).
    exec {wake}<<< ''
    if [ -p "/dev/fd/$wake" ]; then
      read -r -u "$wake" _
      exec {line}<> "/dev/fd/$wake"
    else
      exec {wake}<&-
      exec {line}<> <(:)
      exec {wake}< "/dev/fd/$line"
    fi
    if ! wait "$making"; then
      staging=$(mktemp -d "$base/$scope/.start-XXXXXXXX")
    fi
    if [ -n "$linked" ]; then
      ln -- "$kept" "$staging/archive.py" 2> /dev/null &
      linking=$!
    fi
    if [ "${#payload}" -le 256 ]; then
      printf '%s' "$command_text" > "$staging/command.sh"
    else
      base64 -d <<< "$payload" > "$staging/command.sh"
    fi
    # A short command of plain words starts with no archive preparation
    # beside it: the run is marked so, and the collection after it takes the
    # snapshot. Any other command waits for its preparation, which the
    # runner starts when it finds the archive program there.
    deferred=
    if [ -n "$archive_program$linked" ]; then
      if plain_command "$staging/command.sh"; then
        : > "$staging/archive-deferred"
        deferred=yes
      else
        archive_in "$staging"
      fi
    fi
    # The runner starts first, with its text given to bash, and waits for the
    # folder while the start writes the run's files; runner.sh keeps the
    # text. Detached as nohup would, without starting it: the hang-up signal
    # ignored, in a session of its own.
    cd -- "$staging"
    (
      exec {line}>&- {wake}<&-
      trap '' HUP
      exec setsid bash -c "$runner_text" runner.sh "$dir" "$staging"
    ) 3>&"$line" > launch.log 2>&1 < /dev/null &
    runner=$!
    exec {line}>&-
    cd -- "$base"
    # (A bash older than 4.2 has no time format: `date` then.)
    printf '%(%s)T\n' -1 > "$staging/submitted" 2> /dev/null || date +%s > "$staging/submitted"
    printf '%s' "$runner_text" > "$staging/runner.sh"
    if [ -n "$deferred" ]; then
      archive_in "$staging"
    fi
    # The runner's markers, written here so that the rename shows them whole
    # while the runner's shell still starts: its process id and start time,
    # once it leads a session of its own (setsid gives it one in place, not
    # being a group leader), which is what tells that the run is alive. Not
    # seen within 5 seconds, the runner publishes them itself; a runner that
    # has gone before it led a session (its line ended) never will.
    tries=0
    while [ "$tries" -lt 2600 ]; do
      stat=
      IFS= read -r stat 2> /dev/null < "/proc/$runner/stat" || true
      read -r -a fields <<< "${stat##*) }"
      if [ "${fields[2]:-}" = "$runner" ] && [ "${fields[3]:-}" = "$runner" ]; then
        printf '%s\n' "${fields[19]}" > "$staging/started"
        printf '%s\n' "$runner" > "$staging/pid"
        break
      fi
      # The session comes soon after the runner's start: the first looks
      # come a fraction of a millisecond apart, the later ones 2 ms.
      if [ "$tries" -lt 100 ]; then
        pause=0.0002
      else
        pause=0.002
      fi
      read -r -t "$pause" -u "$wake" _ || { [ "$?" -gt 128 ] || break; }
      tries=$((tries + 1))
    done
    if mv -T -- "$staging" "$dir" 2> /dev/null; then
      made=yes
    else
      # Another start of the id came first; its run is the one, and this
      # start's runner leaves.
      rm -rf -- "$staging"
      exec {wake}<&-
      wake=
    fi
  fi
  if [ "$made" = no ] && [ -d "$dir" ] && ! printf '%s' "$payload" | base64 -d | cmp -s - "$dir/command.sh"; then
    echo "Execution ID belongs to another command" >&2
    exit 1
  fi
  if [ "$keep" = yes ]; then
    # Written whole under a name of this start's own, never through a file
    # that is there already, flushed to the disk (runs link the copy), then
    # renamed over whatever the kept name holds, while the command runs; a
    # failure only leaves the program to be sent again.
    (
      set -C
      printf '%s' "$archive_program" > "$kept.$$" && sync -- "$kept.$$" && mv -fT -- "$kept.$$" "$kept"
    ) 2> /dev/null || rm -f -- "$kept.$$"
  fi
fi

if [ ! -d "$dir" ]; then
  echo "Execution does not exist" >&2
  exit 1
fi

# Whether the run has ended: `exit` holds a whole line, whose status it sets
# `code` to. The runner writes that line in one write, so a reader that
# comes between the file's making and that write finds less: the run then
# still runs while its runner lives, and was interrupted once that is gone.
code=
ended() {
  [ -f "$dir/exit" ] && IFS= read -r code < "$dir/exit"
}

# A start waits half a second at most for its command's end, so that a quick
# command is answered by the start itself. The start that made the run reads
# its runner's line, which ends when `exit` has been written or the runner
# has gone; a start that found the run looks every 5 ms. A look starts no
# program, and a pause is a read that times out on a pipe no one writes to.
if [ "$action" = start ]; then
  if [ -n "${wake:-}" ]; then
    if ! ended && [ ! -e "$dir/cancel-requested" ]; then
      read -r -t 0.5 -u "$wake" _ || true
    fi
    exec {wake}<&-
  else
    pause_fd=
    tries=0
    while [ "$tries" -lt 100 ] && ! ended && [ ! -e "$dir/cancel-requested" ]; do
      if [ -z "$pause_fd" ]; then
        exec {pause_fd}<> <(:)
      fi
      read -r -t 0.005 -u "$pause_fd" _ || true
      tries=$((tries + 1))
    done
    if [ -n "$pause_fd" ]; then
      exec {pause_fd}<&-
    fi
  fi
fi

# Sets the variable $1 to the first line of the marker file $2, read by the
# shell itself (every request looks at several, and starting a program for
# each costs more than the look); empty when the file is missing.
read_marker() {
  local line=
  if [ -f "$2" ]; then
    IFS= read -r line < "$2" || true
  fi
  printf -v "$1" '%s' "$line"
}

# The run is alive while the process named in `pid` is the runner that wrote
# `started` (same start time), has not ended (a runner whose parent never
# reaps it stays a zombie) and still leads its own process group: a process
# id that the system gave to another process since never counts.
pid=
alive() {
  [ -f "$dir/started" ] && [ -f "$dir/pid" ] || return 1
  IFS= read -r pid < "$dir/pid" || true
  case $pid in
    '' | *[!0-9]*) return 1 ;;
  esac
  [ "${#pid}" -le 9 ] && [ "$pid" -gt 1 ] || return 1
  [ -r "/proc/$pid/stat" ] || return 1
  local started= stat= fields
  IFS= read -r started < "$dir/started" || true
  IFS= read -r stat 2> /dev/null < "/proc/$pid/stat" || return 1
  # The fields after the name in parentheses, which may hold spaces: the
  # state first, the process group third, the start time twentieth.
  read -r -a fields <<< "${stat##*) }"
  [ "${fields[0]:-}" != Z ] && [ "${fields[19]:-}" = "$started" ] && [ "${fields[2]:-}" = "$pid" ]
}

if [ "$action" = cancel ] && ! ended; then
  : > "$dir/cancel-requested"
  # Each signal goes to the run's own group, and only after the run was
  # found alive again.
  if alive; then
    kill -TERM -- "-$pid" 2> /dev/null || true
    tries=0
    while [ "$tries" -lt 10 ] && alive; do
      sleep 0.1
      tries=$((tries + 1))
    done
    if alive; then
      kill -KILL -- "-$pid" 2> /dev/null || true
    fi
  fi
fi

# Liveness is read before `exit`: the runner writes `exit` before it ends,
# so a runner found gone has either written it whole or died without it.
live=no
if alive; then
  live=yes
fi
if ended; then
  state=finished
else
  code=
  if [ "$live" = yes ]; then
    state=running
  elif [ -e "$dir/cancel-requested" ]; then
    state=cancelled
    code=130
  elif [ -e "$dir/started" ]; then
    state=interrupted
  else
    state=starting
    read_marker submitted "$dir/submitted"
    case $submitted in
      '' | *[!0-9]*)
        # A folder an older start left without its time: the folder's own.
        submitted=$(stat -c %Y -- "$dir")
        ;;
    esac
    if [ "$(date +%s)" -gt "$((submitted + 10))" ]; then
      state=interrupted
    fi
  fi
fi
if [ -e "$dir/cancel-requested" ] && [ "$state" != running ]; then
  state=cancelled
fi

if [ "$state" = cancelled ] || [ "$state" = interrupted ]; then
  if [ "$state" = interrupted ]; then
    : > "$dir/interrupted"
  fi
  if command -v python3 > /dev/null 2>&1 && [ -f "$dir/archive.py" ]; then
    nohup python3 "$dir/archive.py" collect "$dir" >> "$dir/archive.log" 2>&1 < /dev/null &
  fi
fi

read_marker run_pid "$dir/pid"
with_logs=yes
if [ "$logs" = ended ]; then
  case $state in
    finished | cancelled | interrupted) ;;
    *) with_logs=no ;;
  esac
fi
log_piece() {
  # An empty log is an empty line, with no program started for it.
  if [ "$with_logs" = yes ] && [ -s "$1" ]; then
    head -c 1048576 -- "$1" | base64 | tr -d '\n'
  fi
  printf '\n'
}
printf 'ZELQA_EXECUTION_V1\n%s\n%s\n%s\n%s\n' "$state" "$code" "$run_pid" "$dir"
log_piece "$dir/stdout.log"
log_piece "$dir/stderr.log"
exit 0
