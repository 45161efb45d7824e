"""A property renamed on SQLite at 1,000,000 rows: velmora's update against Django's in-place rename.

Each side has a database file of its own with one table of eight columns and ROWS rows. velmora
renames the property through ``SQLiteMigrationExecutor.update_class(..., renames=...)`` and
``flush_buffer`` in a transaction of its own (committed); Django through its schema editor's
``alter_field`` with the field renamed (Django's in-place ``RENAME COLUMN`` on SQLite), in its
own atomic block (foreign key checks turned off first, as ``migrate`` does). The floor is the
bare ``ALTER TABLE ... RENAME COLUMN`` and ``COMMIT`` with ``sqlite3``. Each run renames the
column there and the next back, so every run starts from the same table; the median of RUNS
runs is reported, in milliseconds, and the velmora / Django ratio (target: at most 1.1).

Usage: ``python bench/sqlite_rename.py [ROWS] [RUNS]``; Django is taken from the environment when
it is installed (the ``bench`` extra), else only velmora and the floor are timed.
"""

from __future__ import annotations

import json
import sqlite3
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from contextlib import closing
from pathlib import Path

COLUMNS = ["title", "isbn", "year", "pages", "price", "in_print", "tags", "notes"]
TYPES = ["TEXT", "TEXT", "TEXT", "INTEGER", "REAL", "INTEGER", "TEXT", "TEXT"]


def fill(path: Path, table: str, key: str, rows: int) -> None:
    """Make ``table`` with the eight columns and ``rows`` rows."""
    with closing(sqlite3.connect(path)) as connection:
        definitions = ", ".join(f'"{name}" {kind}' for name, kind in zip(COLUMNS, TYPES, strict=True))
        connection.execute(f'CREATE TABLE IF NOT EXISTS "{table}" ("{key}" INTEGER PRIMARY KEY, {definitions})')
        marks = ", ".join("?" * len(COLUMNS))
        names = ", ".join(f'"{name}"' for name in COLUMNS)
        connection.executemany(
            f'INSERT INTO "{table}" ({names}) VALUES ({marks})',
            ((f"title {i}", f"isbn {i}", "1965", i, 9.5, 1, "[]", None) for i in range(rows)),
        )
        connection.commit()


def median_ms(runs: int, step: Callable[[int], None]) -> float:
    times = []
    for run in range(runs):
        start = time.perf_counter()
        step(run)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def names(run: int) -> tuple[str, str]:
    """The column's name before and after run ``run``: isbn to code, then back."""
    return ("isbn", "code") if run % 2 == 0 else ("code", "isbn")


def time_floor(folder: Path, rows: int, runs: int) -> float:
    path = folder / "floor.sqlite3"
    fill(path, "Book", "id", rows)
    with closing(sqlite3.connect(path, isolation_level=None)) as connection:

        def step(run: int) -> None:
            old, new = names(run)
            connection.execute("BEGIN IMMEDIATE")
            connection.execute(f'ALTER TABLE "Book" RENAME COLUMN "{old}" TO "{new}"')
            connection.execute("COMMIT")

        return median_ms(runs, step)


def time_velmora(folder: Path, rows: int, runs: int) -> float:
    from velmora.configs.main import settings
    from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor
    from velmora_data.database import close_connection
    from velmora_data.transactions import transaction_scope
    from velmora_utils.models.data_models.schema import ObjectSchema
    from velmora_utils.models.enums import SchemaTypes

    path = folder / "velmora.sqlite3"
    settings.database_path = path
    kinds = {"TEXT": "string", "INTEGER": "integer", "REAL": "number"}

    def schema(renamed: str) -> ObjectSchema:
        pairs = zip(COLUMNS, TYPES, strict=True)
        properties = {(renamed if name == "isbn" else name): {"type": kinds[kind]} for name, kind in pairs}
        return ObjectSchema(title="Book", properties=properties)

    executor = SQLiteMigrationExecutor()
    executor.create_class("Book", schema("isbn"), SchemaTypes.USER)
    executor.flush_buffer()
    close_connection()
    fill(path, "Book", "id", rows)

    def step(run: int) -> None:
        old, new = names(run)
        with transaction_scope():
            executor.update_class("Book", schema(old), schema(new), SchemaTypes.USER, renames={old: new})
            executor.flush_buffer()

    try:
        return median_ms(runs, step)
    finally:
        close_connection()


def time_django(folder: Path, rows: int, runs: int) -> float | None:
    try:
        import django
        from django.conf import settings
    except ImportError:
        return None
    path = folder / "django.sqlite3"
    settings.configure(
        INSTALLED_APPS=[],
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": str(path)}},
        DEFAULT_AUTO_FIELD="django.db.models.BigAutoField",
    )
    django.setup()
    from django.db import connection, models

    def model(column: str) -> type[models.Model]:
        fields: dict[str, object] = {"__module__": __name__}
        for name, kind in zip(COLUMNS, TYPES, strict=True):
            field = {"TEXT": models.TextField, "INTEGER": models.IntegerField, "REAL": models.FloatField}[kind]
            fields[column if name == "isbn" else name] = field(null=True)
        fields["Meta"] = type("Meta", (), {"app_label": "benchapp", "db_table": "benchapp_book"})
        return type(f"Book_{column}", (models.Model,), fields)

    fill(path, "benchapp_book", "id", rows)
    shapes = {name: model(name) for name in ("isbn", "code")}

    def step(run: int) -> None:
        old, new = names(run)
        old_field = shapes[old]._meta.get_field(old)
        new_field = shapes[new]._meta.get_field(new)
        # The editor turns foreign key checks off and opens its own atomic block, as migrate does.
        with connection.schema_editor() as editor:
            editor.alter_field(shapes[old], old_field, new_field)

    try:
        return median_ms(runs, step)
    finally:
        connection.close()


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch)
        figures: dict[str, object] = {"rows": rows, "runs": runs, "floor_ms": time_floor(folder, rows, runs)}
        figures["velmora_ms"] = time_velmora(folder, rows, runs)
        django_ms = time_django(folder, rows, runs)
        if django_ms is not None:
            figures["django_ms"] = django_ms
            figures["velmora_over_django"] = round(figures["velmora_ms"] / django_ms, 3)  # type: ignore[operator]
    print(json.dumps(figures, indent=2))


if __name__ == "__main__":
    main()
