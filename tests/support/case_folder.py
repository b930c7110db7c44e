"""One end-to-end case of a test script, run in a folder of its own.

A case that cannot run here (it needs root, say) raises Skip, and the
script exits with SKIP, which ctest counts as skipped (SKIP_RETURN_CODE).
"""

import shutil
import tempfile

SKIP = 77


class Skip(Exception):
    pass


def run_in_folder(prefix, make, body):
    """Runs `body` on the case that `make` makes of a new folder (named
    from `prefix`), which goes afterwards with all it holds; prints each of
    the case's failures, and returns 0 (passed), 1 (failed) or SKIP."""
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        case = make(folder)
        try:
            body(case)
        except Skip as skip:
            print(f"skipped: {skip}")
            return SKIP
        for failure in case.failures:
            print(failure)
        return 1 if case.failures else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)
