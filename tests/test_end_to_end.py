"""Making migrations and migrating a real SQLite database with them, through the whole stack:
generator, writer, loader, executor manager, SQLite executor and migration store."""

import asyncio
import shutil
import sqlite3
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from velmora.configs.main import settings
from velmora.migration.data_classes import MigrationDirection, ModuleTypes, OperationTypes
from velmora.migration.executors.sqlite_executor import AsyncSQLiteMigrationExecutor, SQLiteMigrationExecutor
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore
from velmora.migration.revision_catalog import MigrationsLoader
from velmora.migration.revision_planner import AsyncFileMigrationGenerator, FileMigrationGenerator
from velmora.migration.revision_runner import AsyncFileMigrationExecutorManager, FileMigrationExecutorManager
from velmora.migration.schemas_loaders import StaticClassSchemaLoader
from velmora_data.database import close_connection
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

PERSON = ObjectSchema(title="Person", properties={"name": {"type": "string"}})
ADDRESS = ObjectSchema(title="Address", properties={"city": {"type": "string"}})
PERSON_WITH_AGE = ObjectSchema(title="Person", properties={"name": {"type": "string"}, "age": {"type": "integer"}})


@dataclass(frozen=True)
class Stack:
    """The sync or the async half of the framework, and how their results are obtained."""

    generator_class: type
    manager_class: type
    executor_class: type
    store_class: type
    settle: Callable[[Any], Any]

    def make_migrations(self, directory: Path, *schemas: ObjectSchema, **options: Any) -> Any:
        generator = self.generator_class(StaticClassSchemaLoader(schemas), directory)
        return self.settle(generator.make_migrations(**options))

    def migrate(self, directory: Path) -> list[tuple[str, ModuleTypes, str]]:
        manager = self.manager_class(
            MigrationsLoader(directory, ModuleTypes.APP), self.executor_class(), self.store_class()
        )
        results = self.settle(manager.execute())
        return [(result.direction, result.migration.type, result.migration.path.name) for result in results]


SYNC = Stack(
    FileMigrationGenerator, FileMigrationExecutorManager, SQLiteMigrationExecutor, FileMigrationStore, lambda r: r
)
ASYNC = Stack(
    AsyncFileMigrationGenerator,
    AsyncFileMigrationExecutorManager,
    AsyncSQLiteMigrationExecutor,
    AsyncFileMigrationStore,
    asyncio.run,
)


@pytest.fixture(autouse=True)
def no_contribs(monkeypatch: pytest.MonkeyPatch) -> None:
    # The shipped core migrations stay in place: they create the core class "Setting".
    monkeypatch.setattr(settings, "CONTRIBS", [])


def columns(database: Path) -> dict[str, list[str]]:
    """The tables of the database file and their columns, read over a connection of its own."""
    close_connection()
    with sqlite3.connect(database) as connection:
        tables = [row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        return {table: [row[1] for row in connection.execute(f'PRAGMA table_info("{table}")')] for table in tables}


def written_operations(path: Path) -> list[tuple[str, str, SchemaTypes]]:
    namespace: dict[str, Any] = {}
    eval(compile(path.read_text(), path, "exec"), namespace)
    return [(type(op).__name__, op.class_name, op.schema_type) for op in namespace["Migration"]().operations]


@pytest.mark.parametrize("stack", [SYNC, ASYNC], ids=["sync", "async"])
def test_make_migrations_and_migrate_twice(stack: Stack, tmp_path: Path, database_path: Path) -> None:
    app_dir = tmp_path / "migrations"

    initial = stack.make_migrations(app_dir, PERSON, ADDRESS)
    assert (initial.path, initial.number) == (app_dir / "0000_initial.py", 0)
    assert written_operations(initial.path) == [
        ("CreateClass", "Person", SchemaTypes.USER),
        ("CreateClass", "Address", SchemaTypes.USER),
    ]

    assert stack.migrate(app_dir) == [
        (MigrationDirection.FORWARD, ModuleTypes.CORE, "0000_initial.py"),
        (MigrationDirection.FORWARD, ModuleTypes.APP, "0000_initial.py"),
    ]
    tables = columns(database_path)
    assert tables["Person"] == ["id", "name"] and tables["Address"] == ["id", "city"] and "Setting" in tables
    with sqlite3.connect(database_path) as connection:
        connection.execute("INSERT INTO Person (name) VALUES ('Ada')")

    # Person gains a column and Address is gone; the core class is neither created nor deleted.
    second = stack.make_migrations(app_dir, PERSON_WITH_AGE)
    assert (second.path, second.number, second.type) == (app_dir / "0001_update_class_person.py", 1, ModuleTypes.APP)
    assert written_operations(second.path) == [
        ("UpdateClass", "Person", SchemaTypes.USER),
        ("DeleteClass", "Address", SchemaTypes.USER),
    ]

    assert stack.migrate(app_dir) == [(MigrationDirection.FORWARD, ModuleTypes.APP, "0001_update_class_person.py")]
    tables = columns(database_path)
    assert tables["Person"] == ["id", "name", "age"] and "Address" not in tables
    with sqlite3.connect(database_path) as connection:
        assert connection.execute("SELECT name, age FROM Person").fetchall() == [("Ada", None)]

    with pytest.raises(UserWarning, match="No changes detected"):
        stack.make_migrations(app_dir, PERSON_WITH_AGE)
    assert sorted(path.name for path in app_dir.glob("*.py")) == ["0000_initial.py", "0001_update_class_person.py"]


def test_sync_and_async_generators_write_the_same_file(tmp_path: Path) -> None:
    start = tmp_path / "start"
    SYNC.make_migrations(start, PERSON, ADDRESS)
    sync_dir, async_dir = shutil.copytree(start, tmp_path / "sync"), shutil.copytree(start, tmp_path / "async")
    current = (PERSON_WITH_AGE, ObjectSchema(title="Tag", properties={"label": {"type": "string"}}))

    sync_operations = FileMigrationGenerator(StaticClassSchemaLoader(current), sync_dir).generate_operations(
        SchemaTypes.USER
    )
    async_operations = asyncio.run(
        AsyncFileMigrationGenerator(StaticClassSchemaLoader(current), async_dir).generate_operations(SchemaTypes.USER)
    )
    assert async_operations == sync_operations
    assert [(op.type, op.class_name) for op in sync_operations] == [
        (OperationTypes.UPDATE_CLASS, "Person"),
        (OperationTypes.CREATE_CLASS, "Tag"),
        (OperationTypes.DELETE_CLASS, "Address"),
    ]

    sync_record = SYNC.make_migrations(sync_dir, *current)
    async_record = ASYNC.make_migrations(async_dir, *current)
    assert sync_record.path.name == async_record.path.name == "0001_update_class_person.py"
    assert sync_record.path.read_text() == async_record.path.read_text()
