"""Memory: the peak of one large make_migrations, and growth over many generations.

Usage: ``python bench/memory.py N GENERATIONS`` prints one JSON object.

- ``peak``: make_migrations over an application of N migrations (N + 1 classes), each measure in
  a fresh interpreter: ``ru_maxrss`` and the resident size just before the call (without
  tracing), and the ``tracemalloc`` peak of the call alone (in another interpreter, since tracing
  slows everything down).
- ``growth``: in one interpreter, GENERATIONS repetitions of one piece of work over a small
  application, each with new objects as a caller makes them: a ``FileMigrationGenerator`` writing
  a migration (removed again), the same with ``AsyncFileMigrationGenerator``, and a
  ``FileMigrationExecutorManager`` migrating a fully applied history. After 10% of the
  repetitions (at least 100) and after all of them it takes, after ``gc.collect()``, the resident
  size, the traced memory and the number of objects the collector tracks. Work that leaks even one object per repetition
  grows the object count by at least the number of repetitions between the two points.
"""

from __future__ import annotations

import asyncio
import gc
import json
import resource
import shutil
import subprocess
import sys
import tempfile
import tracemalloc
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import synth  # noqa: E402

from velmora.configs.main import settings  # noqa: E402
from velmora.migration.base_migration_schemas import MigrationSchemas  # noqa: E402
from velmora.migration.data_classes import ModuleTypes  # noqa: E402
from velmora.migration.executors.state_executor import StateMigrationExecutor  # noqa: E402
from velmora.migration.file_migration_store import FileMigrationStore  # noqa: E402
from velmora.migration.revision_catalog import MigrationsLoader  # noqa: E402
from velmora.migration.revision_planner import AsyncFileMigrationGenerator, FileMigrationGenerator  # noqa: E402
from velmora.migration.revision_runner import FileMigrationExecutorManager  # noqa: E402
from velmora.migration.schemas_loaders import StaticClassSchemaLoader  # noqa: E402
from velmora_data.database import close_connection  # noqa: E402

#: Size of the application the growth measurements work on.
SMALL = 5


def first_checkpoint(generations: int) -> int:
    """After how many repetitions the first measure is taken: 10% of them, and at least 100 (as
    far as there are that many), so that caches which fill during the first runs are full."""
    return min(max(100, generations // 10), max(1, generations // 2))


def resident_bytes() -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def peak_child(app: Path, count: int, traced: bool) -> dict[str, int]:
    settings.database_path = app.parent / f"peak-{int(traced)}.sqlite3"
    loader = StaticClassSchemaLoader(synth.schemas(count + 1))
    gc.collect()
    before = resident_bytes()
    if traced:
        tracemalloc.start()
    record = FileMigrationGenerator(loader, app).make_migrations()
    result = {"rss_before": before, "ru_maxrss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}
    if traced:
        result["tracemalloc_peak"] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    Path(record.path).unlink()
    close_connection()
    return result


def peak(count: int) -> dict[str, int]:
    root = Path(tempfile.mkdtemp(prefix="velmora-bench-memory-"))
    try:
        app = root / "app"
        synth.build_app(app, count)
        result: dict[str, int] = {}
        for traced in (False, True):
            output = subprocess.run(
                [sys.executable, __file__, "--peak-child", str(app), str(count), str(int(traced))],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
            measured = json.loads(output)
            if traced:
                result["tracemalloc_peak"] = measured["tracemalloc_peak"]
            else:
                result |= measured
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def growth(generations: int) -> dict[str, dict[str, dict[str, int]]]:
    root = Path(tempfile.mkdtemp(prefix="velmora-bench-growth-"))
    try:
        app = root / "app"
        synth.build_app(app, SMALL)
        settings.database_path = root / "growth.sqlite3"
        schemas = synth.schemas(SMALL + 1)

        def generate() -> None:
            record = FileMigrationGenerator(StaticClassSchemaLoader(schemas), app).make_migrations()
            Path(record.path).unlink()

        loop = asyncio.new_event_loop()

        def generate_async() -> None:
            generator = AsyncFileMigrationGenerator(StaticClassSchemaLoader(schemas), app)
            record = loop.run_until_complete(generator.make_migrations())
            Path(record.path).unlink()

        def migrate() -> None:
            manager = FileMigrationExecutorManager(
                MigrationsLoader(app, ModuleTypes.APP), StateMigrationExecutor(MigrationSchemas()), FileMigrationStore()
            )
            manager.execute()

        migrate()  # the history is applied once; every measured run finds nothing to do
        work: dict[str, Callable[[], None]] = {
            "make_migrations": generate,
            "make_migrations_async": generate_async,
            "migrate_applied": migrate,
        }
        tracemalloc.start()
        results: dict[str, dict[str, dict[str, int]]] = {}
        checkpoint = first_checkpoint(generations)
        for name, step in work.items():
            step()  # warm-up: first-use caches of the interpreter and the libraries
            points: dict[str, dict[str, int]] = {}
            for index in range(1, generations + 1):
                step()
                if index in (checkpoint, generations):
                    gc.collect()
                    points[str(index)] = {
                        "rss": resident_bytes(),
                        "traced": tracemalloc.get_traced_memory()[0],
                        "objects": len(gc.get_objects()),
                    }
            results[name] = points
        tracemalloc.stop()
        loop.close()
        close_connection()
        return results
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main(argv: list[str]) -> None:
    if argv[0] == "--peak-child":
        print(json.dumps(peak_child(Path(argv[1]), int(argv[2]), argv[3] == "1")))
        return
    count, generations = int(argv[0]), int(argv[1])
    print(json.dumps({"n": count, "generations": generations, "peak": peak(count), "growth": growth(generations)}))


if __name__ == "__main__":
    main(sys.argv[1:])
