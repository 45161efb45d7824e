"""Helpers of the reliability tests (this module holds no tests of its own).

``App`` is an application folder driven through the command line as a user drives it, with a
full dump of its database and of its files to compare before and after a run. ``FAULT_HOOK`` is a
start-up module (``sitecustomize``) that the command line's interpreter imports when the folder
``App.hooks`` is on ``PYTHONPATH``: the variable ``VELMORA_TEST_FAULT`` makes one framework call
fail, and ``VELMORA_TEST_PAUSE`` makes a run pause right after it has listed the migrations folder
(``after-listing:SECONDS``) or read the applied records (``after-fetch:SECONDS``), which widens
the window in which a second run could act on what the first has read.
"""

from __future__ import annotations

import json
import os
import sqlite3
import subprocess
import sys
from contextlib import closing
from pathlib import Path
from typing import Any

MIGRATION_HEADER = """\
import os
import time

from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes
"""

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


if os.environ.get("VELMORA_TEST_FAULT"):
    _install_fault(os.environ["VELMORA_TEST_FAULT"])
if os.environ.get("VELMORA_TEST_PAUSE"):
    _install_pause(os.environ["VELMORA_TEST_PAUSE"])
"""


def schema(title: str, /, **properties: str) -> dict[str, Any]:
    return {"title": title, "properties": {name: {"type": kind} for name, kind in properties.items()}}


def create_class(name: str, /, **properties: str) -> str:
    """The source of a ``CreateClass`` operation for a migration file."""
    return (
        f"migrations.CreateClass(schema_type=SchemaTypes.USER, class_name={name!r}, "
        f"new_schema={schema(name, **properties)!r})"
    )


def migration_source(*operations: str, functions: str = "") -> str:
    listed = "".join(f"        {operation},\n" for operation in operations)
    body = f"class Migration(migrations.Migration):\n    operations = [\n{listed}    ]\n"
    return f"{MIGRATION_HEADER}\n{functions}\n\n{body}"


class App:
    """An application folder: ``models/``, ``migrations/`` and the database ``velmora.sqlite3``."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.models = root / "models"
        self.migrations = root / "migrations"
        self.database = root / "velmora.sqlite3"
        self.hooks = root.parent / f"{root.name}-hooks"
        self.env = {key: value for key, value in os.environ.items() if not key.startswith("VELMORA_")}
        self.models.mkdir(parents=True)
        self.migrations.mkdir()

    def model(self, content: dict[str, Any] | str, name: str | None = None) -> Path:
        if isinstance(content, dict):
            name = name or content["title"]
            content = json.dumps(content)
        path = self.models / f"{name}.json"
        path.write_text(content)
        return path

    def migration(self, name: str, source: str) -> Path:
        path = self.migrations / f"{name}.py"
        path.write_text(source)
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

    def run(self, *args: str, status: int = 0, **variables: str) -> subprocess.CompletedProcess[str]:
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

    def fails(self, *args: str, **variables: str) -> str:
        """Run a command that must fail; returns its one line of error, checked to be one line."""
        error = self.run(*args, status=2, **variables).stderr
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


def query(database: Path, sql: str) -> list[tuple[Any, ...]]:
    with closing(sqlite3.connect(database)) as connection:
        return connection.execute(sql).fetchall()


def tables(database: Path) -> set[str]:
    return {name for (name,) in query(database, "SELECT name FROM sqlite_master WHERE type = 'table'")}
