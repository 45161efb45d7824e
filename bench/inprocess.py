"""In-process timings for one application size, side by side in one process.

Usage: ``python bench/inprocess.py N RUNS`` prints one JSON object: for every case the list of
wall times in seconds, in run order. The cases of one run are taken one after the other, and the
runs repeat the whole set, so a passing disturbance of the machine spreads over all cases.

Cases (``files`` are the core's migration files followed by the application's N files):

- ``floor_load``: read, compile and execute each of ``files`` twice, as the executor managers
  load a migration for the replay and again for the forward pass;
- ``floor_black``: one Black run over the rendered migration of the new class, in the writer's mode;
- ``floor_store_insert``: the raw SQL of recording ``files`` as applied, on a fresh database;
- ``floor_store_fetch``: the raw SQL of reading those records back;
- ``floor_ddl``: the raw SQL of creating the tables of all classes, on a fresh database;
- ``floor_in_order_store`` / ``floor_in_order_sqlite``: the first migrate's floor work (loads, record
  inserts, and the tables into SQLite) in the order the managers run it, the SQL between the loads;
- ``compare``: ``build_operations`` for every existing class against an equal schema;
- ``make_migrations``: a generator over N + 1 schemas writing the migration of the new class;
- ``migrate_state_first`` / ``migrate_state_applied``: a first migrate into the state executor on a
  fresh database, then a migrate over the fully applied history on that database;
- ``migrate_sqlite_first`` / ``migrate_sqlite_applied``: the same with the SQLite executor.

``python bench/inprocess.py initial N RUNS`` times instead make_migrations of N new classes into an
empty folder (``make_initial``: one big initial file), and apart from it the two steps of writing
that file: ``render_initial`` (``FileMigrationWriter.render``) and ``reformat_initial``
(``FileMigrationWriter.reformat`` of the rendered text, that is Black).
"""

from __future__ import annotations

import gc
import json
import shutil
import sqlite3
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import black  # noqa: E402
import synth  # noqa: E402

from velmora.configs.constants import CORE_MIGRATIONS_PATH  # noqa: E402
from velmora.configs.main import settings  # noqa: E402
from velmora.migration.base_migration_schemas import MigrationSchemas  # noqa: E402
from velmora.migration.data_classes import ModuleTypes  # noqa: E402
from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor  # noqa: E402
from velmora.migration.executors.state_executor import StateMigrationExecutor  # noqa: E402
from velmora.migration.file_migration_store import FileMigrationStore  # noqa: E402
from velmora.migration.revision_catalog import MigrationsLoader  # noqa: E402
from velmora.migration.revision_planner import FileMigrationGenerator  # noqa: E402
from velmora.migration.revision_runner import FileMigrationExecutorManager  # noqa: E402
from velmora.migration.revision_scribe import FileMigrationWriter  # noqa: E402
from velmora.migration.schemas_loaders import StaticClassSchemaLoader  # noqa: E402
from velmora_data.database import close_connection  # noqa: E402
from velmora_utils.models.enums import SchemaTypes  # noqa: E402

# The statements of the floors: what any store and any SQLite back end must run, written out here
# so that the floors do not depend on how the framework spells them.
STORE_CREATE = (
    "CREATE TABLE IF NOT EXISTS velmora_migrations (id INTEGER PRIMARY KEY, type TEXT NOT NULL, module TEXT NULL, "
    "number INTEGER NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL, applied_at TEXT NOT NULL)"
)
STORE_INSERT = "INSERT INTO velmora_migrations (type, module, number, name, path, applied_at) VALUES (?, ?, ?, ?, ?, ?)"
STORE_SELECT = "SELECT path, type, number, module FROM velmora_migrations ORDER BY id"
COLUMN_TYPES = {"string": "TEXT", "integer": "INTEGER", "number": "REAL", "boolean": "INTEGER"}


def create_table_statement(table: str) -> str:
    columns = ['"id" INTEGER PRIMARY KEY'] + [
        f'"{name}" {COLUMN_TYPES.get(definition["type"], "TEXT")}' for name, definition in synth.PROPERTIES.items()
    ]
    return f'CREATE TABLE "{table}" ({", ".join(columns)})'


BLACK_MODE = black.FileMode(string_normalization=True, target_versions={black.TargetVersion.PY310}, line_length=120)


def use_database(path: Path) -> None:
    """Point the framework at ``path`` and drop the connection to the previous database."""
    close_connection()
    settings.database_path = path


def core_files() -> list[Path]:
    return sorted(path for path in CORE_MIGRATIONS_PATH.iterdir() if path.suffix == ".py")


def load(path: Path) -> None:
    code = compile(path.read_text(), path, "exec")
    eval(code, {})


def load_twice(files: list[Path]) -> None:
    for _ in range(2):
        for path in files:
            load(path)


class Bench:
    def __init__(self, count: int, root: Path) -> None:
        self.count = count
        self.root = root
        self.app = root / "app"
        started = time.perf_counter()
        self.app_files = synth.build_app(self.app, count)
        self.build_seconds = time.perf_counter() - started
        self.checked = synth.check_sample(self.app, count)
        self.core = core_files()
        self.files = self.core + self.app_files
        self.schemas = synth.schemas(count + 1)
        self.equal_schemas = synth.schemas(count)
        self.new_rendered = FileMigrationWriter.render([synth.create_operation(count)])
        self.store_rows = [
            (ModuleTypes.APP.value, None, index, path.name, str(path.absolute()), "2024-01-01T00:00:00+00:00")
            for index, path in enumerate(self.files)
        ]
        self.ddl = [create_table_statement(schema.title) for schema in self.schemas[:count]]
        self.serial = 0
        self.state_db: Path | None = None
        self.sqlite_db: Path | None = None
        self.store_db: Path | None = None

    def fresh_db(self, label: str) -> Path:
        self.serial += 1
        path = self.root / f"{label}-{self.serial}.sqlite3"
        path.unlink(missing_ok=True)
        return path

    # --- floors ------------------------------------------------------------------------------

    def floor_load(self) -> None:
        load_twice(self.files)

    def floor_black(self) -> None:
        black.format_str(self.new_rendered, mode=BLACK_MODE)

    def floor_store_insert(self) -> None:
        self.store_db = self.fresh_db("store")
        connection = sqlite3.connect(self.store_db, isolation_level=None)
        connection.execute("BEGIN IMMEDIATE")
        connection.execute(STORE_CREATE)
        for row in self.store_rows:
            connection.execute(STORE_INSERT, row)
        connection.execute("COMMIT")
        connection.close()

    def floor_store_fetch(self) -> None:
        assert self.store_db is not None
        connection = sqlite3.connect(self.store_db, isolation_level=None)
        connection.execute("BEGIN IMMEDIATE")
        rows = connection.execute(STORE_SELECT).fetchall()
        connection.execute("COMMIT")
        connection.close()
        assert len(rows) == len(self.files)

    def floor_ddl(self) -> None:
        connection = sqlite3.connect(self.fresh_db("ddl"), isolation_level=None)
        connection.execute("BEGIN IMMEDIATE")
        for statement in self.ddl:
            connection.execute(statement)
        connection.execute("COMMIT")
        connection.close()

    def floor_in_order(self, tables: bool) -> None:
        """The first migrate's floor work in the order the managers do it: per module, every file
        loaded for the replay, then each file loaded again and its table created (into SQLite) and
        its record inserted, all in one transaction. The same work as the floors' parts, but the
        SQL runs between the loads, where it finds the caches cold."""
        connection = sqlite3.connect(self.fresh_db("order"), isolation_level=None)
        connection.execute("BEGIN IMMEDIATE")
        connection.execute(STORE_CREATE)
        row = 0
        for module_files, statements in ((self.core, [None] * len(self.core)), (self.app_files, self.ddl)):
            for path in module_files:
                load(path)
            for path, statement in zip(module_files, statements, strict=True):
                load(path)
                if tables and statement is not None:
                    connection.execute(statement)
                connection.execute(STORE_INSERT, self.store_rows[row])
                row += 1
        connection.execute("COMMIT")
        connection.close()

    def floor_in_order_store(self) -> None:
        self.floor_in_order(tables=False)

    def floor_in_order_sqlite(self) -> None:
        self.floor_in_order(tables=True)

    def compare(self) -> None:
        build = FileMigrationGenerator.build_operations
        for new, old in zip(self.schemas, self.equal_schemas, strict=False):
            if build(SchemaTypes.USER, new, old):
                raise AssertionError("equal schemas compared unequal")

    # --- the system --------------------------------------------------------------------------

    def make_migrations(self) -> None:
        use_database(self.fresh_db("make"))
        generator = FileMigrationGenerator(StaticClassSchemaLoader(self.schemas), self.app)
        record = generator.make_migrations()
        self.made = record.path
        assert record.number == self.count

    def after_make_migrations(self) -> None:
        text = Path(self.made).read_text()
        if text.count("migrations.CreateClass(") != 1 or synth.class_name(self.count) not in text:
            raise AssertionError("make_migrations did not write exactly the new class")
        Path(self.made).unlink()

    def migrate(self, executor: object) -> int:
        manager = FileMigrationExecutorManager(
            MigrationsLoader(self.app, ModuleTypes.APP), executor, FileMigrationStore()
        )
        return len(manager.execute())

    def migrate_state_first(self) -> None:
        self.state_db = self.fresh_db("state")
        use_database(self.state_db)
        assert self.migrate(StateMigrationExecutor(MigrationSchemas())) == len(self.files)

    def migrate_state_applied(self) -> None:
        assert self.state_db is not None
        use_database(self.state_db)
        assert self.migrate(StateMigrationExecutor(MigrationSchemas())) == 0

    def migrate_sqlite_first(self) -> None:
        self.sqlite_db = self.fresh_db("sqlite")
        use_database(self.sqlite_db)
        assert self.migrate(SQLiteMigrationExecutor()) == len(self.files)

    def migrate_sqlite_applied(self) -> None:
        assert self.sqlite_db is not None
        use_database(self.sqlite_db)
        assert self.migrate(SQLiteMigrationExecutor()) == 0

    def cleanup_round(self) -> None:
        close_connection()
        for path in self.root.glob("*.sqlite3"):
            path.unlink()


class Initial:
    def __init__(self, count: int, root: Path) -> None:
        self.count = count
        self.root = root
        self.schemas = synth.schemas(count)
        self.operations = [synth.create_operation(index) for index in range(count)]
        self.rendered = FileMigrationWriter.render(self.operations)
        self.serial = 0

    def make_initial(self) -> None:
        self.serial += 1
        use_database(self.root / f"initial-{self.serial}.sqlite3")
        app = self.root / f"initial-{self.serial}"
        record = FileMigrationGenerator(StaticClassSchemaLoader(self.schemas), app).make_migrations()
        self.made = Path(record.path)

    def after_make_initial(self) -> None:
        text = self.made.read_text()
        if self.made.name != "0000_initial.py" or text.count("migrations.CreateClass(") != self.count:
            raise AssertionError("make_migrations did not write one initial file with every class")
        shutil.rmtree(self.made.parent)

    def render_initial(self) -> None:
        FileMigrationWriter.render(self.operations)

    def reformat_initial(self) -> None:
        FileMigrationWriter.reformat(self.rendered)

    def cleanup_round(self) -> None:
        close_connection()
        for path in self.root.glob("*.sqlite3"):
            path.unlink()


def timed(action: Callable[[], None]) -> float:
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


Case = tuple[str, Callable[[], None], Callable[[], None] | None]


def run_rounds(order: list[Case], runs: int, cleanup_round: Callable[[], None]) -> dict[str, list[float]]:
    """Time every case of ``order`` once per round, ``runs`` rounds; a case's follow-up runs untimed."""
    times: dict[str, list[float]] = {name: [] for name, _, _ in order}
    for _ in range(runs):
        for name, action, after in order:
            gc.collect()
            times[name].append(timed(action))
            if after is not None:
                after()
        cleanup_round()
    return times


def main_initial(count: int, runs: int) -> None:
    root = Path(tempfile.mkdtemp(prefix=f"velmora-bench-initial-{count}-"))
    try:
        initial = Initial(count, root)
        order: list[Case] = [
            ("make_initial", initial.make_initial, initial.after_make_initial),
            ("render_initial", initial.render_initial, None),
            ("reformat_initial", initial.reformat_initial, None),
        ]
        times = run_rounds(order, runs, initial.cleanup_round)
        print(json.dumps({"n": count, "runs": runs, "times": times}))
    finally:
        close_connection()
        shutil.rmtree(root, ignore_errors=True)


def main(argv: list[str]) -> None:
    if argv[0] == "initial":
        main_initial(int(argv[1]), int(argv[2]))
        return
    count, runs = int(argv[0]), int(argv[1])
    cases = argv[2].split(",") if len(argv) > 2 else None
    root = Path(tempfile.mkdtemp(prefix=f"velmora-bench-{count}-"))
    try:
        bench = Bench(count, root)
        order: list[Case] = [
            ("floor_load", bench.floor_load, None),
            ("floor_black", bench.floor_black, None),
            ("floor_store_insert", bench.floor_store_insert, None),
            ("floor_store_fetch", bench.floor_store_fetch, None),
            ("floor_ddl", bench.floor_ddl, None),
            ("floor_in_order_store", bench.floor_in_order_store, None),
            ("floor_in_order_sqlite", bench.floor_in_order_sqlite, None),
            ("compare", bench.compare, None),
            ("make_migrations", bench.make_migrations, bench.after_make_migrations),
            ("migrate_state_first", bench.migrate_state_first, None),
            ("migrate_state_applied", bench.migrate_state_applied, None),
            ("migrate_sqlite_first", bench.migrate_sqlite_first, None),
            ("migrate_sqlite_applied", bench.migrate_sqlite_applied, None),
        ]
        if cases:
            order = [entry for entry in order if entry[0] in cases]
        times = run_rounds(order, runs, bench.cleanup_round)
        result = {
            "n": count,
            "runs": runs,
            "files": len(bench.files),
            "build_seconds": bench.build_seconds,
            "fast_path": count > synth.WRITER_LIMIT,
            "sample_checked": bench.checked,
            "times": times,
        }
        print(json.dumps(result))
    finally:
        close_connection()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
