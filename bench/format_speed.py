"""Exact formatter speed: ``revision_scribe._format_exact`` on the two big migration files of the
real-world application (see ``real_world_schemas.py``): its initial migration (about 6.5 MB) and
the update after one property was added to the renovate class (about 4.9 MB).

Usage: ``python bench/format_speed.py [--runs N] [--cpu N] [--keep DIR]``, with the ``bench``
extra installed. The files are written by ``velmora makemigrations`` in a scratch copy of the
application (or in DIR, kept); each is already formatted, and formatting formatted text is the
same work for this formatter as formatting the writer's text, so each file is formatted as it is
and must come back unchanged.

Printed per file: the minimum and median of ``--runs`` calls in one process, and of ``--runs``
first calls, each in a process of its own, as the command line makes it (its memory is fresh).
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))
import real_world_schemas as real_world  # noqa: E402

FIRST_CALL = (
    "import sys, time; from velmora.migration import revision_scribe; "
    "text = open(sys.argv[1], encoding='utf-8').read(); started = time.perf_counter(); "
    "revision_scribe._format_exact(text); print(time.perf_counter() - started)"
)


def migration_files(app: Path, cpu: int | None) -> list[Path]:
    """The initial migration and the renovate update, written by the command line."""
    (app / "models").mkdir(parents=True)
    for path in real_world.vendored_schemas():
        schema = real_world.class_schema(path, True)
        (app / "models" / f"{schema['title']}.json").write_text(json.dumps(schema), encoding="utf-8")
    real_world.makemigrations(app, black_only=False, cpu=cpu)
    updated = app / "models" / f"{real_world.UPDATED_CLASS}.json"
    schema = json.loads(updated.read_text(encoding="utf-8"))
    schema["properties"][real_world.ADDED_PROPERTY] = {"type": "string"}
    updated.write_text(json.dumps(schema), encoding="utf-8")
    real_world.makemigrations(app, black_only=False, cpu=cpu)
    return sorted((app / "migrations").glob("000*.py"))


def in_process(path: Path, runs: int) -> list[float]:
    from velmora.migration import revision_scribe

    text = path.read_text(encoding="utf-8")
    if revision_scribe._format_exact(text) != text:
        sys.exit(f"FAILED: formatting {path.name} does not give it back")
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        revision_scribe._format_exact(text)
        times.append(time.perf_counter() - started)
    return times


def first_calls(path: Path, runs: int, cpu: int | None) -> list[float]:
    command = [sys.executable, "-c", FIRST_CALL, str(path)]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu), *command]
    return [float(subprocess.run(command, check=True, capture_output=True, text=True).stdout) for _ in range(runs)]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--cpu", type=int, help="pin the commands and the timed calls to this CPU")
    parser.add_argument("--keep", type=Path, help="write the application here and keep it")
    arguments = parser.parse_args()
    if arguments.cpu is not None:
        os.sched_setaffinity(0, {arguments.cpu})

    scratch = None if arguments.keep else tempfile.mkdtemp(prefix="velmora-format-speed-")
    app = arguments.keep or Path(scratch) / "app"
    try:
        for path in migration_files(app, arguments.cpu):
            size = path.stat().st_size / 1e6
            for label, times in (
                ("in one process", in_process(path, arguments.runs)),
                ("first call", first_calls(path, arguments.runs, arguments.cpu)),
            ):
                print(
                    f"{path.name:34} {size:4.1f} MB  {label:14}  min {min(times) * 1000:6.1f} ms"
                    f"  median {statistics.median(times) * 1000:6.1f} ms"
                )
    finally:
        if scratch is not None:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
