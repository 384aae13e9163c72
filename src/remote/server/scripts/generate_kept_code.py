"""generate_kept_code.py --write ROOT | --check ROOT

Copies the rules of kept compiled code (ROOT/src/remote/server/scripts/kept_code.py, after its opening comment)
into each program that keeps compiled code, between its two marker lines; or checks that every copy is exactly
that text (exit 1, naming each stale file and how to bring it up to date).
"""
import os
import sys

SOURCE = "src/remote/server/scripts/kept_code.py"
COPIES = ("src/remote/server/scripts/runner_request.py", "src/remote/server/scripts/execution_request.sh")
BEGIN = "# The rules of kept compiled code, copied from kept_code.py by generate_kept_code.py: edit that file.\n"
END = "# The end of the rules of kept compiled code.\n"
REGENERATE = "python3 src/remote/server/scripts/generate_kept_code.py --write ."


def rules(source):
    """The text copied: the source after its opening comment, without its blank first lines."""
    lines = source.splitlines(keepends=True)
    while lines and lines[0].startswith("#"):
        lines.pop(0)
    while lines and not lines[0].strip():
        lines.pop(0)
    text = "".join(lines)
    if "'" in text:
        raise ValueError("%s holds a single quote, which would end the shell script's text" % SOURCE)
    return text


def copied(current, text):
    """`current` with `text` between its marker lines, or None when it has not exactly one pair of them."""
    if current.count(BEGIN) != 1 or current.count(END) != 1:
        return None
    start, end = current.index(BEGIN) + len(BEGIN), current.index(END)
    if end < start:
        return None
    return current[:start] + text + current[end:]


def main(argv):
    if len(argv) != 2 or argv[0] not in ("--write", "--check"):
        sys.stderr.write("usage: generate_kept_code.py --write ROOT | --check ROOT\n")
        return 2
    mode, root = argv
    with open(os.path.join(root, SOURCE), encoding="utf-8") as handle:
        text = rules(handle.read())
    stale = 0
    for relative in COPIES:
        path = os.path.join(root, relative)
        with open(path, encoding="utf-8", newline="") as handle:
            current = handle.read()
        wanted = copied(current, text)
        if wanted is None:
            sys.stderr.write("%s: the marker lines of the kept code's rules are missing or out of order\n" % relative)
            stale += 1
        elif wanted != current:
            if mode == "--write":
                with open(path, "w", encoding="utf-8", newline="") as handle:
                    handle.write(wanted)
                continue
            sys.stderr.write("%s differs from %s; run: %s\n" % (relative, SOURCE, REGENERATE))
            stale += 1
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
