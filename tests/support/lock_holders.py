"""Sessions that hold a database's locks while a test's run waits: another velmora run, or an
application's transaction."""

from __future__ import annotations

import os
import subprocess
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

# Takes the migration lock as a run does, says so, and holds it until it is killed.
_HOLD_THE_MIGRATION_LOCK = """
import time
from velmora_data.locks import migration_lock

with migration_lock():
    print("held", flush=True)
    time.sleep(60)
"""


@contextmanager
def velmora_run_holding_the_lock(database: Path) -> Iterator[None]:
    """Another process holding the migration lock of the SQLite database ``database``."""
    env = {name: value for name, value in os.environ.items() if not name.startswith("VELMORA_")}
    env["VELMORA_DATABASE"] = str(database)
    holder = subprocess.Popen(
        [sys.executable, "-c", _HOLD_THE_MIGRATION_LOCK], env=env, stdout=subprocess.PIPE, text=True
    )
    try:
        assert holder.stdout is not None and holder.stdout.readline() == "held\n"
        yield
    finally:
        holder.kill()
        holder.wait()
