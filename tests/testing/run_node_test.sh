#!/usr/bin/env bash
# Runs one Node test file for CTest: the spec report on standard output and a
# TAP copy beside it, then one "skip-reason:" line per skipped test; exits 77
# (the tests' SKIP_RETURN_CODE) when nothing failed but some tests were
# skipped, so that CTest shows the file as skipped instead of passed.
#   run_node_test.sh NODE FILE
set -uo pipefail
node=$1 file=$2
tap=$(mktemp)
trap 'rm -f "$tap"' EXIT
"$node" --test --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$tap" "$file"
status=$?
skips=$(sed -n 's/^ *ok [0-9]* - \(.*\) # SKIP *\(.*\)$/skip-reason: \1: \2/p' "$tap")
if [[ -n $skips ]]; then
  printf '%s\n' "$skips"
  ((status == 0)) && exit 77
fi
exit "$status"
