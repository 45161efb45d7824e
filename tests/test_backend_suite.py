"""The same migrations on every backend: SQLite, and PostgreSQL when a test server is given.

Each test runs once per backend against a database of its own; the PostgreSQL runs skip, saying
why, without ``VELMORA_TEST_POSTGRES_URL`` (and fail under CI).
"""

from __future__ import annotations

import asyncio
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest
from support.app import DATA_STEP_HEADER as HEADER
from support.app import App, lines, migrate_output
from support.backends import Database
from support.lock_holders import velmora_run_holding_the_lock

from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore
from velmora_data.database import get_backend
from velmora_data.locks import MigrationLockTimeout, async_migration_lock, migration_lock
from velmora_data.transactions import async_transaction_scope, transaction_scope

# --- The command line ------------------------------------------------------------------------

AUTHOR = {"title": "Author", "properties": {"name": {"type": "string"}}}
BOOK = {
    "title": "Book",
    "properties": {"title": {"type": "string"}, "year": {"type": "string"}, "price": {"type": "number"}, "notes": {}},
}
BOOK_V2 = {
    "title": "Book",
    "properties": {
        "title": {"type": "string"},
        "year": {"type": "integer"},
        "in_print": {"type": "boolean"},
        "tags": {"type": "array"},
    },
}


@pytest.fixture
def app(tmp_path: Path, database: Database) -> App:
    app = App(tmp_path / "library", database, header=HEADER)
    for schema in (AUTHOR, BOOK):
        app.model(schema)
    return app


def test_make_migrate_change_and_migrate_back_keeping_rows(app: App, database: Database) -> None:
    app.run("makemigrations")
    assert app.run("migrate") == migrate_output(
        "Applying core 0000_initial... done", "Applying app 0000_initial... done"
    )
    assert database.columns("Book") == database.typed(title="string", year="string", price="number", notes="none")
    p = database.placeholder
    database.query(
        f'INSERT INTO "Book" ("id", "title", "year", "price", "notes") VALUES ({p}, {p}, {p}, {p}, {p}), ({p}, {p}, '
        f"NULL, NULL, NULL)",
        (5, "Dune", "1965", 9.5, "first", 6, "Emma"),
    )

    app.model(BOOK_V2)
    app.run("makemigrations")
    assert app.run("migrate") == migrate_output("Applying app 0001_update_class_book... done")
    # Changed in place or rebuilt, the table keeps its rows and ids; year holds integers now.
    assert database.columns("Book") == database.typed(title="string", year="integer", in_print="boolean", tags="array")
    assert database.rows("Book", "id", "title", "year", "in_print", "tags") == [
        (5, "Dune", 1965, None, None),
        (6, "Emma", None, None, None),
    ]
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1)]

    assert app.run("migrate", "0") == migrate_output("Reverting app 0001_update_class_book... done")
    assert database.columns("Book") == database.typed(title="string", year="string", price="number", notes="none")
    assert database.rows("Book", "id", "title", "year", "price") == [(5, "Dune", "1965", None), (6, "Emma", None, None)]
    assert app.run("showmigrations") == lines(
        "core", " [X] 0000_initial", "app", " [X] 0000_initial", " [ ] 0001_update_class_book"
    )

    assert app.run("migrate", "zero") == migrate_output("Reverting app 0000_initial... done")
    assert database.tables() == ["Setting", "velmora_migrations"]
    assert database.store() == [("CORE", 0)]


FILL = r'''

def forward(executor):
    executor.connection.execute("""INSERT INTO "Author" ("name") VALUES ('Ghost')""")
    raise RuntimeError("the archive is offline")


class Migration(migrations.Migration):
    operations = [
        migrations.CreateClass(schema_type=SchemaTypes.USER, class_name="Shelf", new_schema={"title": "Shelf"}),
        migrations.MigrateData(forward),
    ]
'''


def test_a_failing_migration_rolls_the_whole_run_back(app: App, database: Database) -> None:
    app.run("makemigrations")
    app.run("migrate")
    database.query("INSERT INTO \"Author\" (\"name\") VALUES ('Herbert')")
    app.model(BOOK_V2)
    app.run("makemigrations")  # 0001 changes Book in this same run
    app.migration("0002_fill", FILL)
    before = database.snapshot()

    assert app.run("migrate", status=2) == lines(
        "velmora: error: migrations/0002_fill.py: RuntimeError: the archive is offline"
    )
    # The table 0002 made, the row its data step wrote and 0001's change to Book: all undone.
    assert database.snapshot() == before
    assert database.store() == [("CORE", 0), ("APP", 0)]


def test_two_runs_started_together_serialize(app: App, database: Database, tmp_path: Path) -> None:
    # The data step of 0001 waits, holding the run open, until the test opens the gate.
    gate = tmp_path / "gate"
    app.env["GATE"] = str(gate)
    app.run("makemigrations")
    app.migration(
        "0001_wait",
        "\n\ndef forward(executor):\n"
        "    Path(os.environ['GATE'] + '.reached').touch()\n"
        "    deadline = time.monotonic() + 60\n"
        "    while not Path(os.environ['GATE']).exists() and time.monotonic() < deadline:\n"
        "        time.sleep(0.02)\n\n\n"
        "class Migration(migrations.Migration):\n"
        "    operations = [migrations.MigrateData(forward)]\n",
    )
    first = app.start("migrate")
    reached = Path(f"{gate}.reached")
    deadline = time.monotonic() + 60
    while not reached.exists() and first.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert reached.exists(), first.communicate()
    reached.unlink()
    second = app.start("migrate")
    time.sleep(1)  # time enough for the second run to reach the lock
    assert second.poll() is None, second.communicate()  # it waits
    gate.touch()

    outputs = [process.communicate(timeout=120) for process in (first, second)]
    assert [process.returncode for process in (first, second)] == [0, 0], outputs
    assert outputs[0][0] == migrate_output(
        "Applying core 0000_initial... done", "Applying app 0000_initial... done", "Applying app 0001_wait... done"
    )
    # The second run read the store only once the first had committed: nothing was left to do.
    assert outputs[1][0] == lines("No migrations to apply.")
    assert not reached.exists()
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1)]


# --- The API ---------------------------------------------------------------------------------

MIGRATIONS = {
    "0000_books.py": """
class Migration(migrations.Migration):
    operations = [
        migrations.CreateClass(schema_type=SchemaTypes.USER, class_name="Book", new_schema={
            "title": "Book",
            "properties": {"title": {"type": "string"}, "pages": {"type": "string"}, "note": {"type": "string"}},
        }),
    ]
""",
    "0001_pages.py": """
OLD = {
    "title": "Book",
    "properties": {"title": {"type": "string"}, "pages": {"type": "string"}, "note": {"type": "string"}},
}
NEW = {
    "title": "Book",
    "properties": {"title": {"type": "string"}, "pages": {"type": "integer"}, "isbn": {"type": "string"}},
}

class Migration(migrations.Migration):
    operations = [
        migrations.UpdateClass(schema_type=SchemaTypes.USER, class_name="Book", old_schema=OLD, new_schema=NEW),
    ]
""",
}

# Titles are not numbers: this retype would lose every stored title.
LOSSY = """
OLD = {
    "title": "Book",
    "properties": {"title": {"type": "string"}, "pages": {"type": "integer"}, "isbn": {"type": "string"}},
}
NEW = {"title": "Book", "properties": {"title": {"type": "integer"}}}

class Migration(migrations.Migration):
    operations = [
        migrations.CreateClass(schema_type=SchemaTypes.USER, class_name="Shelf", new_schema={"title": "Shelf"}),
        migrations.UpdateClass(schema_type=SchemaTypes.USER, class_name="Book", old_schema=OLD, new_schema=NEW),
    ]
"""


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_managers_keep_rows_across_updates_and_roll_back_a_lossy_one(
    database: Database, tmp_path: Path, asynchronous: bool
) -> None:
    from velmora.migration import revision_runner as runner
    from velmora.migration.revision_catalog import MigrationsLoader

    folder = tmp_path / "migrations"
    folder.mkdir()
    for name, text in MIGRATIONS.items():
        (folder / name).write_text(HEADER + text)

    def execute(number: int | None = None) -> list[str]:
        loader = MigrationsLoader(folder, ModuleTypes.APP)
        executor = database.executor(asynchronous)
        if asynchronous:

            async def run() -> Any:
                manager = runner.AsyncFileMigrationExecutorManager(loader, executor, AsyncFileMigrationStore())
                async with async_migration_lock():
                    return await manager.execute(number, ModuleTypes.APP)

            results = asyncio.run(run())
        else:
            manager = runner.FileMigrationExecutorManager(loader, executor, FileMigrationStore())
            with migration_lock():
                results = manager.execute(number, ModuleTypes.APP)
        return [f"{r.direction} {r.migration.path.stem}" for r in results if r.migration.type == ModuleTypes.APP]

    assert execute(0) == ["FORWARD 0000_books"]
    p = database.placeholder
    database.query(
        f'INSERT INTO "Book" ("id", "title", "pages", "note") VALUES ({p}, {p}, {p}, {p}), ({p}, {p}, NULL, {p})',
        (7, "Dune", "412", "x", 9, "Emma", "y"),
    )
    assert execute() == ["FORWARD 0001_pages"]
    assert database.columns("Book") == database.typed(title="string", pages="integer", isbn="string")
    assert database.rows("Book", "id", "title", "pages", "isbn") == [(7, "Dune", 412, None), (9, "Emma", None, None)]

    assert execute(0) == ["BACKWARD 0001_pages"]
    assert database.rows("Book", "id", "title", "pages", "note") == [(7, "Dune", "412", None), (9, "Emma", None, None)]

    # One run applies 0001 and then fails in 0002: the run is one transaction, so 0001 goes too.
    (folder / "0002_lossy.py").write_text(HEADER + LOSSY)
    before = database.snapshot()
    with pytest.raises(ValueError, match=r"Book\.title .* id 7 holds 'Dune', which would not survive"):
        execute()
    assert database.snapshot() == before
    assert database.store() == [("CORE", 0), ("APP", 0)]


DATA_STEP_MIGRATIONS = {
    "0000_books.py": """
from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes

class Migration(migrations.Migration):
    operations = [
        migrations.CreateClass(schema_type=SchemaTypes.USER, class_name="Book",
                               new_schema={"title": "Book", "properties": {"title": {"type": "string"}}}),
    ]
""",
    "0001_isbn.py": """
from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes

OLD = {"title": "Book", "properties": {"title": {"type": "string"}}}
NEW = {"title": "Book", "properties": {"title": {"type": "string"}, "isbn": {"type": "string"}}}

def forward(executor):
    executor.connection.execute('''UPDATE "Book" SET "isbn" = 'isbn:' || "title"''')

def backward(executor):
    # Runs before the column goes: the schema step after it in this file is undone later.
    executor.connection.execute('''UPDATE "Book" SET "title" = "title" || ' (' || "isbn" || ')' ''')

class Migration(migrations.Migration):
    operations = [
        migrations.UpdateClass(schema_type=SchemaTypes.USER, class_name="Book", old_schema=OLD, new_schema=NEW),
        migrations.MigrateData(forward, backward),
    ]
""",
}


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_managers_migrate_and_revert_tables_with_their_data_steps(
    database: Database, tmp_path: Path, asynchronous: bool
) -> None:
    if asynchronous and database.dialect == "postgresql":
        pytest.skip("the managers call data functions without awaiting them: SQL data steps need the sync manager")
    from velmora.migration import revision_runner as runner
    from velmora.migration.revision_catalog import MigrationsLoader

    folder = tmp_path / "migrations"
    folder.mkdir()
    for name, text in DATA_STEP_MIGRATIONS.items():
        (folder / name).write_text(text)

    def execute(number: int | None = None) -> list[str]:
        loader = MigrationsLoader(folder, ModuleTypes.APP)
        executor = database.executor(asynchronous)
        if asynchronous:
            manager = runner.AsyncFileMigrationExecutorManager(loader, executor, AsyncFileMigrationStore())
            results = asyncio.run(manager.execute(number, ModuleTypes.APP))
        else:
            manager = runner.FileMigrationExecutorManager(loader, executor, FileMigrationStore())
            results = manager.execute(number, ModuleTypes.APP)
        return [f"{r.direction} {r.migration.path.stem}" for r in results if r.migration.type == ModuleTypes.APP]

    assert execute(0) == ["FORWARD 0000_books"]
    database.query("""INSERT INTO "Book" ("title") VALUES ('Dune')""")
    assert execute() == ["FORWARD 0001_isbn"]
    assert database.rows("Book", "title", "isbn") == [("Dune", "isbn:Dune")]

    # A run that only reverts still changes the table, after the data step has read it.
    assert execute(0) == ["BACKWARD 0001_isbn"]
    assert sorted(database.columns("Book")) == ["id", "title"]
    assert database.rows("Book", "title") == [("Dune (isbn:Dune)",)]


def record(tmp_path: Path, module_type: ModuleTypes, number: int, module: str | None = None) -> MigrationFile:
    return MigrationFile(path=tmp_path / f"{number:04d}_step.py", type=module_type, number=number, module=module)


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_store_records_round_trip_and_delete_by_module(database: Database, tmp_path: Path, asynchronous: bool) -> None:
    store: Any = AsyncFileMigrationStore() if asynchronous else FileMigrationStore()

    def call(operation: str, *args: Any) -> Any:
        result = getattr(store, operation)(*args)
        return asyncio.run(result) if asynchronous else result

    saved = [
        record(tmp_path, ModuleTypes.CORE, 0),
        # Values reach SQL only as parameters.
        record(tmp_path, ModuleTypes.CONTRIB, 1, module="x'); DROP TABLE velmora_migrations; --"),
        record(tmp_path, ModuleTypes.CONTRIB, 1, module="lending"),
        record(tmp_path, ModuleTypes.APP, 1),
    ]
    assert call("fetch_migrations") == []
    for migration in saved:
        call("save_migration", migration)
    assert call("fetch_migrations") == saved

    # A record is found by its type, number and package: no package matches no package only.
    call("delete_migration", record(tmp_path, ModuleTypes.CONTRIB, 1, module="lending"))
    call("delete_migration", record(tmp_path, ModuleTypes.APP, 1))
    call("delete_migration", record(tmp_path, ModuleTypes.CONTRIB, 1))
    assert call("fetch_migrations") == saved[:2]
    assert database.store() == [("CORE", 0), ("CONTRIB", 1)]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_nested_scopes_undo_only_their_own_work(database: Database, asynchronous: bool) -> None:
    p = database.placeholder

    body = [('CREATE TABLE "items" ("value" TEXT)', ()), (f'INSERT INTO "items" VALUES ({p})', ("outer",))]

    if asynchronous:

        async def run(fail_outer: bool) -> None:
            async with async_transaction_scope() as connection:
                for statement, values in body:
                    await _execute(connection, statement, values)
                with pytest.raises(KeyError):
                    async with async_transaction_scope() as inner:
                        await _execute(inner, f'INSERT INTO "items" VALUES ({p})', ("inner",))
                        raise KeyError("inner")
                if fail_outer:
                    raise KeyError("outer")

        with pytest.raises(KeyError):
            asyncio.run(run(fail_outer=True))
        assert "items" not in database.tables()
        asyncio.run(run(fail_outer=False))
    else:

        def run_sync(fail_outer: bool) -> None:
            with transaction_scope() as connection:
                for statement, values in body:
                    connection.execute(statement, values)
                with pytest.raises(KeyError), transaction_scope() as inner:
                    inner.execute(f'INSERT INTO "items" VALUES ({p})', ("inner",))
                    raise KeyError("inner")
                if fail_outer:
                    raise KeyError("outer")

        with pytest.raises(KeyError):
            run_sync(fail_outer=True)
        assert "items" not in database.tables()
        run_sync(fail_outer=False)
    assert database.query('SELECT "value" FROM "items"') == [("outer",)]
    assert get_backend().transaction_depth == 0


async def _execute(connection: Any, statement: str, values: tuple[object, ...]) -> None:
    result = connection.execute(statement, values)
    if asyncio.iscoroutine(result):
        await result


@contextmanager
def lock_held_elsewhere(database: Database) -> Iterator[None]:
    """The migration lock, held by another connection (as another machine's run holds it)."""
    if database.dialect == "sqlite":
        assert database.path is not None
        with velmora_run_holding_the_lock(database.path):
            yield
        return
    import psycopg

    from velmora_data.postgres import MIGRATION_LOCK_KEY

    with psycopg.connect(str(database.url)) as server:
        server.execute("SELECT pg_advisory_xact_lock(%s)", (MIGRATION_LOCK_KEY,))
        yield


@pytest.mark.parametrize("timeout", [0, 0.2])
@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_a_held_lock_times_out_with_a_clear_message(database: Database, asynchronous: bool, timeout: float) -> None:
    async def take_async() -> None:
        async with async_migration_lock(timeout=timeout):
            pass

    def take() -> None:
        if asynchronous:
            asyncio.run(take_async())
        else:
            with migration_lock(timeout=timeout):
                pass

    FileMigrationStore().fetch_migrations()  # the database exists
    with lock_held_elsewhere(database):
        started = time.monotonic()
        with pytest.raises(MigrationLockTimeout) as raised:
            take()
        assert time.monotonic() - started < 10
    assert str(raised.value) == (
        f"{get_backend().label}: another velmora run holds the migration lock "
        f"(waited {timeout:g} s; raise VELMORA_LOCK_TIMEOUT to wait longer)"
    )
    assert get_backend().transaction_depth == 0
    take()  # free again once the other run is done


THIRTY_DIGITS = "123456789012345678901234567890"


@pytest.mark.parametrize(
    ("new_type", "stored", "converted"),
    [
        ("integer", "1965", 1965),
        ("integer", "-12", -12),
        ("number", "1965", 1965.0),
        ("number", "0.25", 0.25),
        # Leading zeros, blanks and digits beyond the type would not come back on reverting.
        ("integer", "007", None),
        ("integer", " 12", None),
        ("integer", THIRTY_DIGITS, None),
        ("number", THIRTY_DIGITS, None),
        ("number", "007", None),
        ("number", "1.50", None),
        ("integer", "12.0", None),
    ],
)
def test_a_retype_keeps_every_value_exactly_or_is_refused(
    app: App, database: Database, new_type: str, stored: str, converted: object
) -> None:
    app.run("makemigrations")
    app.run("migrate")
    p = database.placeholder
    database.query(
        f'INSERT INTO "Book" ("id", "title", "year") VALUES (1, {p}, {p}), (2, {p}, NULL)', ("A", stored, "B")
    )
    app.model({"title": "Book", "properties": {**BOOK["properties"], "year": {"type": new_type}}})
    app.run("makemigrations")
    before = database.snapshot()

    if converted is None:
        error = app.run("migrate", status=2)
        assert "cannot change column Book.year from " in error
        assert f"the row with id 1 holds {stored!r}, which would not survive the conversion exactly" in error
        assert database.snapshot() == before
        return
    assert app.run("migrate") == migrate_output("Applying app 0001_update_class_book... done")
    assert database.rows("Book", "id", "year") == [(1, converted), (2, None)]
    app.run("migrate", "0")
    assert database.rows("Book", "id", "year") == [(1, stored), (2, None)]
