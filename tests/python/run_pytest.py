"""Runs pytest on the files given, or exits 77 (a skip for CTest) when a
Python package they need is missing.

usage: run_pytest.py MODULE[,MODULE...] TEST_FILE...
"""

import importlib
import sys


def main() -> int:
    needed, files = sys.argv[1].split(","), sys.argv[2:]
    for name in ["pytest", *needed]:
        try:
            importlib.import_module(name)
        except ImportError as error:
            print(f"skipped: Python package {name} is missing ({error})")
            return 77
    import pytest

    return pytest.main(["-p", "no:cacheprovider", "-q", *files])


if __name__ == "__main__":
    sys.exit(main())
