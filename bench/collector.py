"""What the cyclic collector costs the command line as the application grows.

Usage: ``python bench/collector.py RUNS N [N ...]`` prints one JSON object: for each N, the medians
over RUNS fresh processes of ``velmora makemigrations`` (one new class) and ``velmora migrate``
with everything applied (the database made once beforehand with ``migrate --fake``), each with its
wall time, the time the processes spent in collections and the number of full collections, and
the time per migration. The files are compiled once by a warm-up run first, so the command line
reads its cached bytecode.

Each process runs the command line's own entry point (``velmora.cli.entry_point.run``) under a
``gc.callbacks`` hook that adds up the time between the start and the stop of every collection and
writes it to stderr when the process ends; the collector policy measured is the entry point's.
"""

from __future__ import annotations

import json
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import synth  # noqa: E402
from whole_process import PYTHON, clean_environment  # noqa: E402

_CHILD = """
import atexit, gc, json, sys, time
spent = [0.0, 0, 0.0]
def timed(phase, info):
    if phase == "start":
        spent[2] = time.perf_counter()
    else:
        spent[0] += time.perf_counter() - spent[2]
        spent[1] += info["generation"] == 2
gc.callbacks.append(timed)
atexit.register(lambda: print(json.dumps({"gc": spent[0], "full": spent[1]}), file=sys.stderr))
sys.argv = ["velmora", *sys.argv[1:]]
from velmora.cli.entry_point import run
run()
"""


def _run(root: Path, *arguments: str) -> dict[str, float]:
    command = [PYTHON, "-c", _CHILD, *arguments, "--migrations", "migrations", "--models", "models"]
    started = time.perf_counter()
    finished = subprocess.run(command, cwd=root, env=clean_environment(), capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if finished.returncode != 0:
        raise RuntimeError(f"{' '.join(arguments)} failed: {finished.stderr}")
    stats = json.loads(finished.stderr.strip().splitlines()[-1])
    return {"wall": elapsed, "gc": stats["gc"], "full": stats["full"]}


def measure(count: int, runs: int, root: Path) -> dict[str, dict[str, float]]:
    app = root / f"app-{count}"
    synth.build_app(app / "migrations", count)
    synth.write_schema_folder(app / "models", count + 1)
    database = ["--database", "applied.sqlite3"]
    _run(app, "migrate", "--fake", *database)
    new_file = app / "migrations" / synth.file_name(count)
    results: dict[str, dict[str, float]] = {}
    for name, arguments in (("makemigrations", ["makemigrations", "--database", "make.sqlite3"]),
                            ("migrate_applied", ["migrate", *database])):
        samples = []
        for attempt in range(runs + 1):
            sample = _run(app, *arguments)
            new_file.unlink(missing_ok=True)
            if attempt:  # the first run is the warm-up that writes the compiled code
                samples.append(sample)
        median = {key: statistics.median(sample[key] for sample in samples) for key in ("wall", "gc", "full")}
        median["ms_per_migration"] = median["wall"] / (count + 1) * 1e3
        median["gc_ms_per_migration"] = median["gc"] / (count + 1) * 1e3
        results[name] = median
    return results


def main(argv: list[str]) -> None:
    runs, sizes = int(argv[0]), [int(value) for value in argv[1:]]
    root = Path(tempfile.mkdtemp(prefix="velmora-bench-collector-"))
    try:
        print(json.dumps({str(count): measure(count, runs, root) for count in sizes}, indent=1))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
