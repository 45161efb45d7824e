"""Running every operation many times in one process keeps the number of live objects flat.

Each operation runs a few times to warm up (caches fill, modules finish importing), then many
more times; the objects the garbage collector tracks must not grow with the count (a reference
leaked per call would add at least one per call), and the interpreter's small-object blocks may
grow only by a bounded amount (caches that settle), not in step with the count.
"""

from __future__ import annotations

import asyncio
import gc
import sys
import weakref
from collections.abc import Callable
from pathlib import Path

import pytest

from velmora.configs.main import settings
from velmora.migration.data_classes import MigrateOperation, MigrationFile, ModuleTypes, OperationTypes
from velmora.migration.executors.sqlite_executor import AsyncSQLiteMigrationExecutor, SQLiteMigrationExecutor
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore
from velmora.migration.revision_catalog import MigrationsLoader
from velmora.migration.revision_planner import AsyncFileMigrationGenerator, FileMigrationGenerator
from velmora.migration.revision_runner import AsyncFileMigrationExecutorManager, FileMigrationExecutorManager
from velmora.migration.revision_scribe import FileMigrationWriter
from velmora.migration.schemas_loaders import StaticClassSchemaLoader
from velmora_data.locks import migration_lock
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

WARM_UP = 10

OPERATIONS = [
    MigrateOperation(
        type=OperationTypes.CREATE_CLASS,
        class_name=f"Shelf{number}",
        schema_type=SchemaTypes.USER,
        new_schema=ObjectSchema(title=f"Shelf{number}", properties={"label": {"type": "string"}}),
    )
    for number in range(3)
]
DATA_MIGRATION = """\
from velmora.migration import migrations


def fill(executor):
    executor.connection.execute("INSERT INTO Shelf0 (label) VALUES ('x')")


def empty(executor):
    executor.connection.execute("DELETE FROM Shelf0")


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(fill, empty)]
"""
# The current schemas: one class kept, one changed, one new, one dropped.
SCHEMAS = StaticClassSchemaLoader(
    [
        ObjectSchema(title="Shelf0", properties={"label": {"type": "string"}}),
        ObjectSchema(title="Shelf1", properties={"label": {"type": "integer"}}),
        ObjectSchema(title="Box"),
    ]
)


class Workload:
    """One application folder, and one call of each operation over it."""

    def __init__(self, root: Path) -> None:
        self.root = root
        self.migrations = root / "migrations"
        FileMigrationWriter.write(self.migrations / "0000_initial.py", OPERATIONS)
        (self.migrations / "0001_fill.py").write_text(DATA_MIGRATION)
        self.record = MigrationFile(path=self.migrations / "0001_fill.py", type=ModuleTypes.APP, number=1)

    def loader(self) -> None:
        assert MigrationsLoader(self.migrations, ModuleTypes.APP).last_migration_number == 1

    def render(self) -> None:
        FileMigrationWriter.reformat(FileMigrationWriter.render(OPERATIONS))

    def write(self) -> None:
        FileMigrationWriter.write(self.root / "0009_written.py", OPERATIONS)
        FileMigrationWriter.write_data_migration(self.root / "0010_data.py")

    def get_migration_class(self) -> None:
        FileMigrationExecutorManager.get_migration_class(self.record)

    def execute(self) -> None:
        loader = MigrationsLoader(self.migrations, ModuleTypes.APP)
        manager = FileMigrationExecutorManager(loader, SQLiteMigrationExecutor(), FileMigrationStore())
        with migration_lock():
            assert len(manager.execute()) in (2, 3)  # the core's migration too, the first time
        with migration_lock():
            assert len(manager.execute(-1)) == 2

    def execute_async(self) -> None:
        loader = MigrationsLoader(self.migrations, ModuleTypes.APP)
        manager = AsyncFileMigrationExecutorManager(loader, AsyncSQLiteMigrationExecutor(), AsyncFileMigrationStore())

        async def run() -> None:
            with migration_lock():
                assert len(await manager.execute()) in (2, 3)
            with migration_lock():
                assert len(await manager.execute(-1)) == 2

        asyncio.run(run())

    def make_migrations(self) -> None:
        for made in (
            FileMigrationGenerator(SCHEMAS, self.migrations).make_migrations(),
            FileMigrationGenerator(SCHEMAS, self.migrations).make_migrations("fill", is_data=True),
        ):
            Path(made.path).unlink()

    def make_migrations_async(self) -> None:
        async def run() -> list[MigrationFile]:
            return [
                await AsyncFileMigrationGenerator(SCHEMAS, self.migrations).make_migrations(),
                await AsyncFileMigrationGenerator(SCHEMAS, self.migrations).make_migrations("fill", is_data=True),
            ]

        for made in asyncio.run(run()):
            Path(made.path).unlink()


def live() -> tuple[int, int]:
    """Objects the garbage collector tracks, and small-object blocks, after a full collection.

    Dead weak references are not counted: a SQLite connection keeps one for each cursor it has
    made and drops the dead ones only every few hundred cursors.
    """
    for _ in range(3):
        gc.collect()
    objects = sum(1 for item in gc.get_objects() if not (isinstance(item, weakref.ref) and item() is None))
    return objects, sys.getallocatedblocks()


@pytest.mark.parametrize(
    ("operation", "iterations"),
    [
        (Workload.loader, 300),
        (Workload.render, 100),
        (Workload.write, 100),
        (Workload.get_migration_class, 300),
        (Workload.execute, 40),
        (Workload.execute_async, 40),
        (Workload.make_migrations, 40),
        (Workload.make_migrations_async, 40),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_repeated_calls_do_not_grow_the_live_objects(
    tmp_path: Path, operation: Callable[[Workload], None], iterations: int
) -> None:
    assert Path(settings.database_path).parent == tmp_path
    workload = Workload(tmp_path)
    for _ in range(WARM_UP):
        operation(workload)
    objects, blocks = live()
    for _ in range(iterations):
        operation(workload)
    objects_after, blocks_after = live()
    assert objects_after - objects < iterations // 4
    assert blocks_after - blocks < 2 * iterations + 1000
