"""The type stubs of the extension modules match the installed modules."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

MODULES = [
    "velmora.migration.revision_catalog",
    "velmora.migration.revision_scribe",
    "velmora.migration.revision_runner",
    "velmora.migration.revision_planner",
]


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (the test extra has it)")
def test_stubs_match_the_installed_extension_modules(tmp_path: Path) -> None:
    # Run outside the source tree, so that the installed package is what gets checked.
    completed = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *MODULES],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert completed.returncode == 0, completed.stdout + completed.stderr
