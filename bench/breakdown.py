"""What each migration costs beyond loading its file: the framework calls a run makes, one by one.

Usage: ``python bench/breakdown.py N RUNS`` prints one JSON object of medians, in microseconds per
migration, of the calls that the executor managers and the generator make for each migration
besides loading its file, each timed over the N + 1 migrations of a synthetic application:

- ``store_save``: ``FileMigrationStore.save_migration`` of every record, inside one open
  transaction scope (as in a migration run), on a fresh database;
- ``store_fetch``: ``FileMigrationStore.fetch_migrations`` of those records;
- ``state_create``: ``create_class`` and ``flush_buffer`` of a ``StateMigrationExecutor`` over a
  ``MigrationSchemas`` (versions pinned to the schema content, the default);
- ``state_create_latest``: the same with ``do_fetch_latest_version=True`` (the replay of applied
  migrations);
- ``replay_create``: the same over a ``StateMigrationSchemas``, as the generator's replay does
  (``do_fetch_latest_version=False``);
- ``schema_version``: the content version that such executors compute for every schema;
- ``sqlite_create``: ``create_class`` and ``flush_buffer`` of a ``SQLiteMigrationExecutor`` inside
  one transaction scope on a fresh database;
- ``forward_schema``: ``CreateClass.forward_schema`` into a ``MigrationSchemas`` (applied
  migrations in the forward pass);
- ``compare``: ``build_operations`` of a class against an equal schema (make_migrations).

``python bench/breakdown.py --compare N [N ...]`` times instead, for each size, the comparison step
of make_migrations alone: ``generate_operations`` of a generator whose ``_init_state`` hands out a
copy of an earlier replay's state, beside ``build_operations`` over the same classes; what is left
is the rest of the step (the state lookups and the search for classes that are gone).
"""

from __future__ import annotations

import json
import shutil
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import synth  # noqa: E402

from velmora.configs.main import settings  # noqa: E402
from velmora.migration import migrations  # noqa: E402
from velmora.migration.base_migration_schemas import MigrationSchemas  # noqa: E402
from velmora.migration.data_classes import MigrationFile, ModuleTypes  # noqa: E402
from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor  # noqa: E402
from velmora.migration.executors.state_executor import StateMigrationExecutor, schema_version  # noqa: E402
from velmora.migration.file_migration_store import FileMigrationStore  # noqa: E402
from velmora.migration.revision_planner import FileMigrationGenerator, StateMigrationSchemas  # noqa: E402
from velmora.migration.schemas_loaders import StaticClassSchemaLoader  # noqa: E402
from velmora_data.database import close_connection  # noqa: E402
from velmora_data.transactions import transaction_scope  # noqa: E402
from velmora_utils.models.enums import SchemaTypes  # noqa: E402


def compare_scaling(sizes: list[int]) -> None:
    root = Path(tempfile.mkdtemp(prefix="velmora-bench-compare-"))
    try:
        settings.database_path = root / "compare.sqlite3"
        rows = []
        for count in sizes:
            app = root / f"app-{count}"
            synth.build_app(app, count)
            schemas = synth.schemas(count + 1)
            generator = FileMigrationGenerator(StaticClassSchemaLoader(schemas), app)
            generator._init_state()
            replayed = dict(generator._state)

            class WithoutReplay(FileMigrationGenerator):
                def _init_state(self, replayed: dict[str, tuple[SchemaTypes, object]] = replayed) -> None:
                    self._state = dict(replayed)

            started = time.perf_counter()
            operations = WithoutReplay(StaticClassSchemaLoader(schemas), app).generate_operations(SchemaTypes.USER)
            step = time.perf_counter() - started
            assert len(operations) == 1
            started = time.perf_counter()
            for schema in schemas[:count]:
                FileMigrationGenerator.build_operations(SchemaTypes.USER, schema, replayed[schema.title][1])
            compare = time.perf_counter() - started
            rows.append({"n": count, "generate_operations": step, "build_operations": compare, "rest": step - compare})
        print(json.dumps(rows))
    finally:
        close_connection()
        shutil.rmtree(root, ignore_errors=True)


def main(argv: list[str]) -> None:
    if argv[0] == "--compare":
        compare_scaling([int(value) for value in argv[1:]])
        return
    count, runs = int(argv[0]), int(argv[1])
    root = Path(tempfile.mkdtemp(prefix="velmora-bench-breakdown-"))
    try:
        schemas = synth.schemas(count + 1)
        equal = synth.schemas(count + 1)
        records = [
            MigrationFile(path=root / synth.file_name(index), type=ModuleTypes.APP, number=index)
            for index in range(count + 1)
        ]
        operations = [
            migrations.CreateClass(schema_type=SchemaTypes.USER, class_name=schema.title, new_schema=schema)
            for schema in schemas
        ]
        serial = iter(range(1_000_000))

        def fresh_database() -> None:
            close_connection()
            settings.database_path = root / f"breakdown-{next(serial)}.sqlite3"

        def store_save() -> None:
            fresh_database()
            store = FileMigrationStore()
            with transaction_scope():
                for record in records:
                    store.save_migration(record)

        def store_fetch() -> None:
            with transaction_scope():
                assert len(FileMigrationStore().fetch_migrations()) == len(records)

        def executor_create(make: Callable[[], object]) -> Callable[[], None]:
            def run() -> None:
                executor = make()
                for schema in schemas:
                    executor.create_class(schema.title, schema, SchemaTypes.USER)  # type: ignore[attr-defined]
                    executor.flush_buffer()  # type: ignore[attr-defined]

            return run

        def sqlite_create() -> None:
            fresh_database()
            executor = SQLiteMigrationExecutor()
            with transaction_scope():
                for schema in schemas:
                    executor.create_class(schema.title, schema, SchemaTypes.USER)
                    executor.flush_buffer()

        def versions() -> None:
            for schema in schemas:
                schema_version(schema)

        def forward_schema() -> None:
            executor = StateMigrationExecutor(MigrationSchemas())
            for operation in operations:
                operation.forward_schema(executor)

        def compare() -> None:
            for new, old in zip(schemas, equal, strict=True):
                FileMigrationGenerator.build_operations(SchemaTypes.USER, new, old)

        cases: dict[str, Callable[[], None]] = {
            "store_save": store_save,
            "store_fetch": store_fetch,
            "state_create": executor_create(lambda: StateMigrationExecutor(MigrationSchemas())),
            "state_create_latest": executor_create(
                lambda: StateMigrationExecutor(MigrationSchemas(), do_fetch_latest_version=True)
            ),
            "replay_create": executor_create(lambda: StateMigrationExecutor(StateMigrationSchemas())),
            "schema_version": versions,
            "sqlite_create": sqlite_create,
            "forward_schema": forward_schema,
            "compare": compare,
        }
        times: dict[str, list[float]] = {name: [] for name in cases}
        for _ in range(runs):
            for name, case in cases.items():
                started = time.perf_counter()
                case()
                times[name].append(time.perf_counter() - started)
        per_migration = {name: statistics.median(values) / len(records) * 1e6 for name, values in times.items()}
        print(json.dumps({"n": count, "runs": runs, "per_migration_us": per_migration}))
    finally:
        close_connection()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
