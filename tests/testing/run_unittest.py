"""Runs one Python unittest module for CTest: its verbose report, then one
"skip-reason:" line per skipped test; exits 77 (the tests' SKIP_RETURN_CODE)
when every test that ran passed but some were skipped, so that CTest shows
the module as skipped instead of passed.

    python3 -B run_unittest.py MODULE
"""
import os
import sys
import unittest

SKIPPED = 77


def main():
    if len(sys.argv) != 2:
        print("usage: run_unittest.py MODULE", file=sys.stderr)
        return 2
    # As `python3 -m unittest` would: the modules are found from the test's folder.
    sys.path.insert(0, os.getcwd())
    program = unittest.main(module=None, argv=["unittest", "-v", sys.argv[1]], exit=False)
    result = program.result
    sys.stderr.flush()
    for test, reason in result.skipped:
        print("skip-reason: %s: %s" % (test.id(), reason))
    if not result.wasSuccessful() or (result.testsRun == 0 and not result.skipped):
        return 1
    return SKIPPED if result.skipped else 0


if __name__ == "__main__":
    sys.exit(main())
