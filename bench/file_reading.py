"""Reading migration files without compiling them: the pieces of ``makemigrations``' replay and of
its read-back check, timed in process on the real-world application's files.

Usage: ``python bench/file_reading.py [--runs N]``, with the ``bench`` extra installed (see
``bench/real_world_schemas.py``, whose application this builds: the 27 check-jsonschema schemas,
then one property added to the renovate class). The command line writes the initial file
(6.5 MB) and the update (4.9 MB) as a user's runs do, keeping their values caches; then, for each
file, it prints the minimum and the median over ``--runs`` runs, in milliseconds, of:

- ``read``: the reader on the file's text (``revision_scribe._read_values``), as a load without a
  cache does;
- ``cached``: a load's statements from the values cache (checked and unmarshalled);
- ``again``: a second load of the same bytes in one run (the statements the first kept);
- ``read_back``: the check of a new file (``check_reads_back``): the text read, run and compared
  with the operations it was made from.
"""

from __future__ import annotations

import argparse
import json
import marshal
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import real_world_schemas  # noqa: E402


def timed(work: Callable[[], object], runs: int) -> str:
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        work()
        times.append((time.perf_counter() - started) * 1000)
    return f"{min(times):7.1f} {statistics.median(times):7.1f}"


def written_application(folder: Path) -> Path:
    """The application folder once the command line wrote its initial migration and the update."""
    app = folder / "app"
    (app / "models").mkdir(parents=True)
    for path in real_world_schemas.vendored_schemas():
        schema = real_world_schemas.class_schema(path, True)
        (app / "models" / f"{schema['title']}.json").write_text(json.dumps(schema), encoding="utf-8")
    command = [str(Path(sys.executable).parent / "velmora"), "makemigrations"]
    environment = real_world_schemas.environment()
    subprocess.run(command, cwd=app, env=environment, check=True, capture_output=True)
    model = app / "models" / f"{real_world_schemas.UPDATED_CLASS}.json"
    updated = json.loads(model.read_text(encoding="utf-8"))
    updated["properties"][real_world_schemas.ADDED_PROPERTY] = {"type": "string"}
    model.write_text(json.dumps(updated), encoding="utf-8")
    subprocess.run(command, cwd=app, env=environment, check=True, capture_output=True)
    return app


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=9)
    runs = parser.parse_args().runs
    with tempfile.TemporaryDirectory(prefix="velmora-file-reading-") as scratch:
        app = written_application(Path(scratch))
        print(f"{'file':40} {'piece':10} {'min':>7} {'median':>7}  (ms)")
        for path in sorted((app / "migrations").glob("*.py")):
            for piece, work in pieces(path).items():
                print(f"{path.name:40} {piece:10} {timed(work, runs)}")


def pieces(path: Path) -> dict[str, Callable[[], object]]:
    from velmora.cli import file_evaluation
    from velmora.cli.compiled_code import read_file, read_source
    from velmora.cli.migration_writing import check_reads_back
    from velmora.cli.values_cache import cached_statements
    from velmora.migration import revision_scribe

    data = read_file(os.fspath(path))
    text = read_source(data)
    kept = cached_statements(path, data)
    if kept is None:
        sys.exit(f"FAILED: {path.name} has no values cache")
    operations = list(file_evaluation.evaluate_file(marshal.loads(kept))["Migration"]().operations)
    return {
        "read": lambda: revision_scribe._read_values(read_source(data)),
        "cached": lambda: marshal.loads(cached_statements(path, data)),  # type: ignore[arg-type]
        "again": lambda: marshal.loads(kept),
        "read_back": lambda: check_reads_back(path, text, operations),
    }


if __name__ == "__main__":
    main()
