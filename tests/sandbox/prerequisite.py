"""A test that cannot run on this machine: skipped (77, for CTest) when run by hand, a failure
under scripts/test, which sets WM_TEST_NO_SKIP=1 so that a run never passes with tests left out.
The message names what is missing either way."""

import os
import sys

SKIP = 77


def missing(test, what):
    """Ends the process: `test` cannot run, for the reason `what` ("needs root")."""
    if os.environ.get("WM_TEST_NO_SKIP") == "1":
        print(f"{test}: {what} — failed (under scripts/test a missing prerequisite fails)",
              file=sys.stderr)
        sys.exit(1)
    print(f"{test}: {what} — skipped", file=sys.stderr)
    sys.exit(SKIP)
