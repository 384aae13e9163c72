#!/usr/bin/env bash
# The opening of every request of a durable execution, after the lines that
# set its values: it runs the request script (execution_request.sh), which
# comes whole in request_script, or is taken from the copy kept beside the
# runs under its digest, request_digest (the script keeps that copy when it
# comes whole). A request that finds no copy to trust is refused before
# anything is done, and comes again with the script whole.
set -eu
if [ -n "${request_script:-}" ]; then
  eval "$request_script"
  exit
fi
# Only a regular file of this account's own, in the account's own folder of
# runs, checked as it was opened and read from that opening, and only when
# it ends with the line that closes the copy of this very script: a copy cut
# short, one of another version, and one that another account could have
# made or changed never run. Reading starts no program.
request_digest=${request_digest:-}
case $request_digest in
  *[!0-9a-f]*) request_digest= ;;
esac
request_base=$HOME/.zelqa/ssh-executions
request_kept=$request_base/.request-script-$request_digest
request_end="# The end of the request script $request_digest"$'\n'
request_text=
if [ "${#request_digest}" -eq 64 ] && [ ! -L "$HOME/.zelqa" ] && [ ! -L "$request_base" ] &&
  [ -O "$request_base" ] && [ -f "$request_kept" ] && [ ! -L "$request_kept" ]; then
  {
    if [ -f /dev/stdin ] && [ -O /dev/stdin ]; then
      # mapfile reads a file in large pieces, read one character at a time
      # (a bash older than 4.4 has no mapfile -d). A NUL ends the text.
      if ((BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] >= 404)); then
        mapfile -d '' -n 1 request_lines
        request_text=${request_lines[0]-}
      else
        IFS= read -r -d '' request_text || true
      fi
    fi
  } 2> /dev/null < "$request_kept" || request_text=
fi
if [ "${#request_text}" -le "${#request_end}" ] ||
  [ "${request_text: -${#request_end}}" != "$request_end" ]; then
  echo "Request script missing" >&2
  exit 1
fi
eval "$request_text"
exit
