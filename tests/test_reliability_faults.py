"""A run that fails anywhere leaves the database exactly as it was, and says which migration failed.

Every case makes one call of the framework fail after it has done its work, late in a run that
has already changed tables, rows and applied records, and compares a full dump of the database
before and after. Through the command line the fault comes from a start-up hook in the command's
interpreter; the asynchronous manager, which the command line does not use, is faulted in-process.
"""

from __future__ import annotations

import asyncio
import functools
import inspect
import sqlite3
from collections.abc import Callable
from contextlib import closing
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from support.app import dump
from support.reliability import create_class, migration_source, new_app, schema

from velmora.configs.main import settings
from velmora.migration import migrations
from velmora.migration.data_classes import ModuleTypes
from velmora.migration.executors.sqlite_executor import (
    AsyncSQLiteMigrationExecutor,
    SQLiteMigrationExecutor,
    SQLiteSchemaWork,
)
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore
from velmora.migration.revision_catalog import MigrationsLoader
from velmora.migration.revision_runner import AsyncFileMigrationExecutorManager, FileMigrationExecutorManager
from velmora_data.database import get_connection
from velmora_data.locks import migration_lock

BOOK = schema("Book", title="string", year="string", notes="string")
BOOK_V2 = schema("Book", title="string", year="integer")
AUTHOR = schema("Author", name="string")
AUTHOR_V2 = schema("Author", name="string", born="integer")


def update_class(old: dict[str, Any], new: dict[str, Any]) -> str:
    return (
        f"migrations.UpdateClass(schema_type=SchemaTypes.USER, class_name={old['title']!r}, "
        f"old_schema={old!r}, new_schema={new!r})"
    )


INITIAL = migration_source(
    create_class("Author", name="string"), create_class("Book", title="string", year="string", notes="string")
)
REWORK = migration_source(
    update_class(BOOK, BOOK_V2),
    "migrations.MigrateData(add_books, remove_books)",
    functions=(
        "def add_books(executor):\n"
        "    executor.connection.execute(\"INSERT INTO Book (title, year) VALUES ('Emma', 1815)\")\n\n\n"
        "def remove_books(executor):\n"
        "    executor.connection.execute(\"DELETE FROM Book WHERE title = 'Emma'\")\n"
    ),
)
SHELVES = migration_source(
    create_class("Shelf", label="string"),
    "migrations.MigrateData(fill_shelves, empty_shelves)",
    update_class(AUTHOR, AUTHOR_V2),
    functions=(
        "def fill_shelves(executor):\n"
        "    executor.connection.execute(\"INSERT INTO Shelf (label) VALUES ('A'), ('B')\")\n\n\n"
        "def empty_shelves(executor):\n"
        '    executor.connection.execute("DELETE FROM Shelf")\n'
    ),
)


@dataclass(frozen=True)
class Fault:
    """The ``at``-th call of ``target`` fails (for ``load``, counting only the file ``stem``)."""

    target: str
    at: int
    backward: bool
    stem: str = ""

    @property
    def blamed(self) -> str:
        """The migration file the error is reported against."""
        return "0001_rework" if self.backward else "0002_shelves"

    def __str__(self) -> str:
        return f"{self.target}:{self.at}{':' + self.stem if self.stem else ''}"


# Forward runs apply 0001 and 0002 over an applied 0000; backward runs revert 0002 then 0001.
# Each fault falls in the run's last migration, after the one before it has been recorded.
FAULTS = [
    Fault("operation.forward", 3, False),  # 0001: Book; 0002: Shelf, then Author fails
    Fault("data.forward", 2, False),
    Fault("store.save", 2, False),
    Fault("executor.flush", 4, False),  # 0001: before its data step and at its end; 0002 likewise
    Fault("executor.register", 2, False),  # once for the core, once for the application
    Fault("load", 2, False, "0002_shelves"),  # replayed first, then applied
    Fault("operation.backward", 3, True),  # 0002: Author, Shelf; 0001: Book fails
    Fault("data.backward", 2, True),
    Fault("store.delete", 2, True),
    Fault("executor.register", 2, True),  # carries out the buffered reverts
    Fault("load", 1, True, "0001_rework"),
]


def seed_rows(database: Path) -> None:
    with closing(sqlite3.connect(database)) as connection, connection:
        connection.execute("INSERT INTO Author (name) VALUES ('Herbert')")
        connection.execute("INSERT INTO Book (title, year) VALUES ('Dune', '1965')")


def prepare(migrations_folder: Path, database: Path, migrate: Callable[[], object], backward: bool) -> None:
    """0000 applied with rows in its tables, 0001 and 0002 written (and applied, for a backward run)."""
    (migrations_folder / "0000_initial.py").write_text(INITIAL)
    migrate()
    seed_rows(database)
    (migrations_folder / "0001_rework.py").write_text(REWORK)
    (migrations_folder / "0002_shelves.py").write_text(SHELVES)
    if backward:
        migrate()


def test_the_scenario_runs_clean_both_ways(tmp_path: Path) -> None:
    app = new_app(tmp_path / "library")
    prepare(app.migrations, app.database, lambda: app.run("migrate"), backward=False)
    before = app.dump()
    app.run("migrate")
    applied = app.dump()
    assert applied != before and "INSERT INTO \"Shelf\" VALUES(2,'B');" in applied
    app.run("migrate", "0")
    # Reverting restores every table and row; the ids of the rebuilt tables survive.
    assert app.dump() == before


@pytest.mark.parametrize("fault", FAULTS, ids=str)
def test_a_fault_through_the_command_line_changes_nothing(tmp_path: Path, fault: Fault) -> None:
    app = new_app(tmp_path / "library")
    prepare(app.migrations, app.database, lambda: app.run("migrate"), fault.backward)
    before = app.state()
    command = ["migrate", "0"] if fault.backward else ["migrate"]

    error = app.fails(*command, VELMORA_TEST_FAULT=str(fault))
    assert error == f"migrations/{fault.blamed}.py: RuntimeError: injected fault in {fault.target}"
    assert app.state() == before

    # Nothing is left half-done: the same run without the fault goes through.
    app.run(*command)
    assert app.dump() != before[0]


# --- The same faults in-process, for both executor managers ----------------------------------


def inject(monkeypatch: pytest.MonkeyPatch, fault: Fault, asynchronous: bool) -> None:
    calls = 0

    def against_storage(args: tuple[Any, ...]) -> bool:
        return isinstance(args[1], SQLiteSchemaWork)

    def loading(args: tuple[Any, ...]) -> bool:
        return not fault.stem or args[0].path.stem == fault.stem

    def count(args: tuple[Any, ...], counts: Callable[[tuple[Any, ...]], bool]) -> None:
        nonlocal calls
        if counts(args):
            calls += 1
            if calls == fault.at:
                raise RuntimeError(f"injected fault in {fault.target}")

    def wrap(owner: type, name: str, counts: Callable[[tuple[Any, ...]], bool] = lambda args: True) -> None:
        original = getattr(owner, name)
        wrapper: Callable[..., Any]
        if inspect.iscoroutinefunction(original):

            async def wrapper(*args: Any) -> Any:
                result = await original(*args)
                count(args, counts)
                return result

        else:

            def wrapper(*args: Any) -> Any:
                result = original(*args)
                count(args, counts)
                return result

        functools.update_wrapper(wrapper, original)
        is_static = isinstance(inspect.getattr_static(owner, name), staticmethod)
        monkeypatch.setattr(owner, name, staticmethod(wrapper) if is_static else wrapper)

    kind, _, direction = fault.target.partition(".")
    if kind == "operation":
        for owner in (migrations.CreateClass, migrations.UpdateClass, migrations.DeleteClass):
            wrap(owner, direction, against_storage)
    elif kind == "data":
        wrap(migrations.MigrateData, direction, against_storage)
    elif kind == "store":
        store = AsyncFileMigrationStore if asynchronous else FileMigrationStore
        wrap(store, "save_migration" if direction == "save" else "delete_migration")
    elif kind == "executor":
        executor = AsyncSQLiteMigrationExecutor if asynchronous else SQLiteMigrationExecutor
        wrap(executor, "flush_buffer" if direction == "flush" else "register_schemas")
    else:
        manager = AsyncFileMigrationExecutorManager if asynchronous else FileMigrationExecutorManager
        wrap(manager, "get_migration_class", loading)


def run_in_process(folder: Path, asynchronous: bool, target: int | None = None) -> None:
    loader = MigrationsLoader(folder, ModuleTypes.APP)
    with migration_lock():
        if asynchronous:
            manager = AsyncFileMigrationExecutorManager(
                loader, AsyncSQLiteMigrationExecutor(), AsyncFileMigrationStore()
            )
            asyncio.run(manager.execute(target))
        else:
            FileMigrationExecutorManager(loader, SQLiteMigrationExecutor(), FileMigrationStore()).execute(target)


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize("fault", FAULTS, ids=str)
def test_a_fault_in_process_changes_nothing(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, fault: Fault, asynchronous: bool
) -> None:
    folder = tmp_path / "migrations"
    folder.mkdir()
    database = Path(settings.database_path)
    prepare(folder, database, lambda: run_in_process(folder, asynchronous), fault.backward)
    before = dump(database)
    target = 0 if fault.backward else None

    with monkeypatch.context() as patched:
        inject(patched, fault, asynchronous)
        with pytest.raises(RuntimeError, match=f"injected fault in {fault.target}"):
            run_in_process(folder, asynchronous, target)
    assert get_connection().transaction_depth == 0 and not get_connection().in_transaction
    assert dump(database) == before

    run_in_process(folder, asynchronous, target)
    assert dump(database) != before
