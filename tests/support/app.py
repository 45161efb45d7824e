"""The application folder of the command-line tests: models, migrations and database, driven
through ``python -m velmora`` as a user drives it."""

from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
from contextlib import closing
from pathlib import Path
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from support.backends import Database

#: The start of the migration files the command-line tests write.
MIGRATION_HEADER = """\
from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes
"""
#: The same, with what the back-end suite's data steps use.
DATA_STEP_HEADER = """\
import os
import time
from pathlib import Path

from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes
"""

# VELMORA_TEST_LOCK_SLOTS = "N": the PostgreSQL server's lock table holds N locks, as migrate sees it.
# VELMORA_TEST_FAULT = "TARGET:N[:STEM]": the N-th call of TARGET (counting, for "load", only the
# files named STEM) does its work and then raises RuntimeError("injected fault in TARGET").
# Operations count only the calls made against the SQLite executor, not the replays into a
# schema registry.
FAULT_HOOK = """
import os


def _install_fault(spec):
    import functools

    from velmora.migration import migrations
    from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor, SQLiteSchemaWork
    from velmora.migration.file_migration_store import FileMigrationStore
    from velmora.migration.revision_runner import FileMigrationExecutorManager

    target, _, rest = spec.partition(":")
    at, _, stem = rest.partition(":")
    at = int(at or 1)
    calls = 0

    def against_storage(args):
        return isinstance(args[1], SQLiteSchemaWork)

    def loading(args):
        return not stem or args[0].path.stem == stem

    def loading_file(args):
        return not stem or args[0].stem == stem

    def wrap(owner, name, counts=lambda args: True, static=False):
        original = getattr(owner, name)

        @functools.wraps(original)
        def wrapper(*args, **kwargs):
            nonlocal calls
            result = original(*args, **kwargs)
            if counts(args):
                calls += 1
                if calls == at:
                    raise RuntimeError(f"injected fault in {target}")
            return result

        setattr(owner, name, staticmethod(wrapper) if static else wrapper)

    operations = (migrations.CreateClass, migrations.UpdateClass, migrations.DeleteClass)
    if target in ("operation.forward", "operation.backward"):
        for owner in operations:
            wrap(owner, target.split(".")[1], against_storage)
    elif target in ("data.forward", "data.backward"):
        wrap(migrations.MigrateData, target.split(".")[1], against_storage)
    elif target == "store.save":
        wrap(FileMigrationStore, "save_migration")
    elif target == "store.delete":
        wrap(FileMigrationStore, "delete_migration")
    elif target == "executor.flush":
        wrap(SQLiteMigrationExecutor, "flush_buffer")
    elif target == "executor.register":
        wrap(SQLiteMigrationExecutor, "register_schemas")
    elif target == "load":
        # The command line loads migration files itself (through its compiled-code cache).
        from velmora.cli import migration_class

        wrap(FileMigrationExecutorManager, "get_migration_class", loading, static=True)
        wrap(migration_class, "_run_migration_file", loading_file)
    else:
        raise SystemExit(f"unknown fault target {target!r}")


def _install_pause(spec):
    import time

    from velmora.migration import revision_planner
    from velmora.migration.file_migration_store import FileMigrationStore

    where, _, seconds = spec.partition(":")
    seconds = float(seconds)

    def pause_after(owner, name):
        original = getattr(owner, name)

        def paused(*args, **kwargs):
            result = original(*args, **kwargs)
            time.sleep(seconds)
            return result

        setattr(owner, name, paused)

    if where == "after-listing":
        for name in ("FileMigrationGenerator", "AsyncFileMigrationGenerator"):
            pause_after(getattr(revision_planner, name), "__init__")
    elif where == "after-fetch":
        pause_after(FileMigrationStore, "fetch_migrations")
    else:
        raise SystemExit(f"unknown pause {where!r}")


def _install_lock_slots(slots):
    from velmora.cli import lock_capacity

    lock_capacity.server_lock_slots = lambda connection: (slots, f"{slots}, as the test sets it")


if os.environ.get("VELMORA_TEST_LOCK_SLOTS"):
    _install_lock_slots(int(os.environ["VELMORA_TEST_LOCK_SLOTS"]))
if os.environ.get("VELMORA_TEST_FAULT"):
    _install_fault(os.environ["VELMORA_TEST_FAULT"])
if os.environ.get("VELMORA_TEST_PAUSE"):
    _install_pause(os.environ["VELMORA_TEST_PAUSE"])
"""


class App:
    """An application folder: ``models/`` (made at once), ``migrations/`` and its database.

    ``database`` points the commands at a database of the back-end suite; by default they use
    ``velmora.sqlite3`` in the folder. ``header`` starts every migration file that ``migration``
    writes. Variables named ``VELMORA_TEST_*`` given to a command install ``FAULT_HOOK``.
    """

    def __init__(self, root: Path, database: Database | None = None, *, header: str = "") -> None:
        self.root = root
        self.models = root / "models"
        self.migrations = root / "migrations"
        self.database = root / "velmora.sqlite3"
        self.hooks = root.parent / f"{root.name}-hooks"
        self.header = header
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("VELMORA_")}
        if database is not None:
            self.env.update(database.env)
        self.models.mkdir(parents=True)

    def model(self, content: dict[str, Any] | str, name: str | None = None) -> Path:
        if isinstance(content, dict):
            name = name or content["title"]
            content = json.dumps(content)
        path = self.models / f"{name}.json"
        path.write_text(content)
        return path

    def migration(self, name: str, body: str, folder: str = "migrations") -> Path:
        path = self.root / folder / f"{name}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(self.header + body)
        return path

    def command(self, *args: str) -> list[str]:
        return [sys.executable, "-m", "velmora", *args]

    def environment(self, **variables: str) -> dict[str, str]:
        """The command's environment, with ``variables``; any ``VELMORA_TEST_*`` one installs the hook."""
        env = {**self.env, **variables}
        if any(name.startswith("VELMORA_TEST_") for name in variables):
            self.hooks.mkdir(exist_ok=True)
            (self.hooks / "sitecustomize.py").write_text(FAULT_HOOK)
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(self.hooks), env.get("PYTHONPATH")]))
        return env

    def completed(self, *args: str, status: int = 0, **variables: str) -> subprocess.CompletedProcess[str]:
        """Run a command that ends with ``status``; one that succeeds writes nothing to stderr."""
        completed = subprocess.run(
            self.command(*args),
            cwd=self.root,
            env=self.environment(**variables),
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert completed.returncode == status, completed.stdout + completed.stderr
        if status == 0:
            assert completed.stderr == ""
        return completed

    def run(self, *args: str, status: int = 0, **variables: str) -> str:
        """Run a command; returns its output, or for status 2 its error."""
        completed = self.completed(*args, status=status, **variables)
        return completed.stderr if status == 2 else completed.stdout

    def fails(self, *args: str, **variables: str) -> str:
        """Run a command that must fail; returns its one line of error, checked to be one line."""
        error = self.run(*args, status=2, **variables)
        assert error.startswith("velmora: error: ") and error.count("\n") == 1, error
        return error.removeprefix("velmora: error: ").rstrip("\n")

    def start(self, *args: str, **variables: str) -> subprocess.Popen[str]:
        return subprocess.Popen(
            self.command(*args),
            cwd=self.root,
            env=self.environment(**variables),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )

    def query(self, sql: str, database: str = "velmora.sqlite3") -> list[tuple[Any, ...]]:
        with closing(sqlite3.connect(self.root / database)) as connection:
            return connection.execute(sql).fetchall()

    def snapshot(self) -> tuple[list[tuple[Any, ...]], ...]:
        """Tables, their rows and the store's records."""
        tables = self.query("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name")
        contents = [self.query(f'SELECT * FROM "{name}" ORDER BY id') for name, _ in tables]
        return (tables, *contents)

    def dump(self, database: Path | None = None) -> list[str]:
        return dump(database or self.database)

    def files(self) -> dict[str, bytes]:
        """Every file of the folder but the database and its journals, by relative path."""
        found = {}
        for path in sorted(self.root.rglob("*")):
            if path.is_file() and not path.name.startswith(self.database.name) and "__pycache__" not in path.parts:
                found[str(path.relative_to(self.root))] = path.read_bytes()
        return found

    def state(self) -> tuple[list[str], dict[str, bytes]]:
        return self.dump(), self.files()


def dump(database: Path) -> list[str]:
    """Schema and rows of a SQLite database as SQL statements; an absent database dumps as empty."""
    if not database.exists():
        return []
    with closing(sqlite3.connect(database)) as connection:
        return [line for line in connection.iterdump() if line not in ("BEGIN TRANSACTION;", "COMMIT;")]


def lines(*items: str) -> str:
    return "".join(item + "\n" for item in items)


def migrate_output(*items: str) -> str:
    """The output of a ``migrate`` run that applies or reverts the migrations ``items`` tell of,
    then commits."""
    applied = sum(item.startswith("Applying ") for item in items)
    reverted = sum(item.startswith("Reverting ") for item in items)
    counts = [f"{count} {what}" for count, what in ((applied, "applied"), (reverted, "reverted")) if count]
    return lines(*items, f"OK, committed: {', '.join(counts)}")
