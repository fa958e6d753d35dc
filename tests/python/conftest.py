import os
from pathlib import Path

import pytest


@pytest.fixture(scope="session")
def command_available() -> None:
    """Skips a test that compares with the `dehaze` command when ctest did not name it."""
    if not os.environ.get("DEHAZE_EXE"):
        pytest.skip("DEHAZE_EXE is not set")


@pytest.fixture(scope="session")
def source_dir() -> Path:
    return Path(os.environ.get("DEHAZE_SOURCE_DIR", Path(__file__).resolve().parents[2]))
