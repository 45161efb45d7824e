"""The migration store keeps applied migrations in the framework database."""

import asyncio
import contextlib
import inspect
import sqlite3
from contextlib import closing
from pathlib import Path
from typing import Any

import pytest

from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore
from velmora_data.database import close_connection
from velmora_data.transactions import async_transaction_scope, transaction_scope

STORES = pytest.mark.parametrize("store_class", [FileMigrationStore, AsyncFileMigrationStore])


def call(store: Any, operation: str, *args: Any) -> Any:
    result = getattr(store, operation)(*args)
    return asyncio.run(result) if inspect.isawaitable(result) else result


def record(tmp_path: Path, module_type: ModuleTypes, number: int, module: str | None = None) -> MigrationFile:
    path = tmp_path / f"{number:04d}_step.py"
    return MigrationFile(path=path, type=module_type, number=number, module=module)


@STORES
def test_records_round_trip_across_store_instances(store_class: type, tmp_path: Path) -> None:
    saved = [
        record(tmp_path, ModuleTypes.APP, 3),
        record(tmp_path, ModuleTypes.CORE, 0),
        # Values reach SQL only as parameters.
        record(tmp_path, ModuleTypes.CONTRIB, 1, module="x'); DROP TABLE velmora_migrations; --"),
    ]
    assert call(store_class(), "fetch_migrations") == []
    for migration in saved:
        call(store_class(), "save_migration", migration)

    close_connection()
    fetched = call(store_class(), "fetch_migrations")
    assert fetched == saved  # in the order saved
    assert [type(m.type) for m in fetched] == [ModuleTypes] * 3
    assert all(isinstance(m.path, Path) and isinstance(m.number, int) for m in fetched)


def test_store_rows_describe_the_file(
    database_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    FileMigrationStore().save_migration(
        MigrationFile(path=Path("migrations/0002_add_age.py"), type=ModuleTypes.APP, number=2)
    )
    with closing(sqlite3.connect(database_path)) as other:
        rows = other.execute("SELECT type, module, number, name, path, applied_at FROM velmora_migrations")
        (row,) = rows.fetchall()
    assert row[:5] == ("APP", None, 2, "0002_add_age.py", str(tmp_path / "migrations" / "0002_add_age.py"))
    assert row[5]
    # Relative paths are kept absolute, so the file can still be read from elsewhere.
    assert FileMigrationStore().fetch_migrations()[0].path == tmp_path / "migrations" / "0002_add_age.py"


@STORES
def test_delete_matches_type_module_and_number(store_class: type, tmp_path: Path) -> None:
    app = record(tmp_path, ModuleTypes.APP, 1)
    contrib_a = record(tmp_path, ModuleTypes.CONTRIB, 1, module="a")
    contrib_b = record(tmp_path, ModuleTypes.CONTRIB, 1, module="b")
    store = store_class()
    for migration in (app, contrib_a, contrib_b):
        call(store, "save_migration", migration)

    call(store, "delete_migration", record(tmp_path, ModuleTypes.CONTRIB, 1))  # module None matches none
    call(store, "delete_migration", record(tmp_path, ModuleTypes.CORE, 1))
    call(store, "delete_migration", record(tmp_path, ModuleTypes.APP, 2))
    assert call(store, "fetch_migrations") == [app, contrib_a, contrib_b]

    call(store, "delete_migration", app)
    call(store, "delete_migration", contrib_a)
    assert call(store, "fetch_migrations") == [contrib_b]


@STORES
def test_store_joins_an_open_transaction(store_class: type, tmp_path: Path, database_path: Path) -> None:
    store = store_class()
    with pytest.raises(RuntimeError):
        with transaction_scope():
            call(store, "save_migration", record(tmp_path, ModuleTypes.APP, 0))
            assert len(call(store, "fetch_migrations")) == 1
            raise RuntimeError("migration failed")

    with closing(sqlite3.connect(database_path)) as other:
        tables = other.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()
    assert tables == []  # the table the store created inside the scope is rolled back with it
    assert call(store, "fetch_migrations") == []


def test_async_store_operations_are_coroutines() -> None:
    for name in ("fetch_migrations", "save_migration", "delete_migration"):
        assert inspect.iscoroutinefunction(getattr(AsyncFileMigrationStore, name))


@STORES
@pytest.mark.parametrize("undone_by", ["outer scope", "nested scope"])
def test_a_table_that_a_rollback_took_along_is_made_again(store_class: type, undone_by: str, tmp_path: Path) -> None:
    # The store makes its table once per connection; a rollback may take the table along.
    store = store_class()
    outer = undone_by == "outer scope"
    with pytest.raises(RuntimeError) if outer else contextlib.nullcontext(), transaction_scope():
        with contextlib.nullcontext() if outer else pytest.raises(RuntimeError), transaction_scope():
            call(store, "save_migration", record(tmp_path, ModuleTypes.APP, 0))
            raise RuntimeError("migration failed")
        # Only the nested scope was undone: the outer transaction goes on and records.
        call(store, "save_migration", record(tmp_path, ModuleTypes.APP, 1))
    call(store, "save_migration", record(tmp_path, ModuleTypes.APP, 2))
    kept = [record(tmp_path, ModuleTypes.APP, number) for number in ([2] if outer else [1, 2])]
    assert call(store, "fetch_migrations") == kept

    close_connection()  # a new connection finds the table there
    with pytest.raises(RuntimeError), transaction_scope():
        call(store, "delete_migration", kept[0])
        raise RuntimeError("migration failed")
    call(store, "save_migration", record(tmp_path, ModuleTypes.APP, 3))
    assert call(store, "fetch_migrations") == [*kept, record(tmp_path, ModuleTypes.APP, 3)]


#: A trigger that makes the database refuse the record of number 13, per backend.
REFUSE_NUMBER_13 = {
    "sqlite": [
        "CREATE TRIGGER refuse BEFORE INSERT ON velmora_migrations WHEN NEW.number = 13 "
        "BEGIN SELECT RAISE(ABORT, 'number 13 refused'); END"
    ],
    "postgresql": [
        "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.number = 13 THEN RAISE EXCEPTION 'number 13 refused'; END IF; RETURN NEW; END $$",
        "CREATE TRIGGER refuse BEFORE INSERT ON velmora_migrations FOR EACH ROW EXECUTE FUNCTION refuse()",
    ],
}


@STORES
@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_record_the_database_refuses_leaves_the_run_usable(
    store_class: type, backend: str, tmp_path: Path, request: pytest.FixtureRequest
) -> None:
    # A record is one statement inside the run's transaction; a refused one must undo only itself
    # (on PostgreSQL a failed statement would abort the whole transaction without a savepoint).
    if backend == "postgresql":
        request.getfixturevalue("postgres_database")
    store = store_class()
    call(store, "fetch_migrations")
    with transaction_scope() as connection:
        for statement in REFUSE_NUMBER_13[backend]:
            connection.execute(statement)
    numbers = [12, 13, 14]

    def run() -> None:
        with transaction_scope():
            for number in numbers:
                with pytest.raises(Exception, match="number 13 refused") if number == 13 else contextlib.nullcontext():
                    store.save_migration(record(tmp_path, ModuleTypes.APP, number))

    async def run_async() -> None:
        # (On PostgreSQL an asynchronous store works in the asynchronous session's transaction.)
        async with async_transaction_scope():
            for number in numbers:
                with pytest.raises(Exception, match="number 13 refused") if number == 13 else contextlib.nullcontext():
                    await store.save_migration(record(tmp_path, ModuleTypes.APP, number))

    asyncio.run(run_async()) if store_class is AsyncFileMigrationStore else run()
    assert [m.number for m in call(store, "fetch_migrations")] == [12, 14]


@pytest.mark.parametrize(
    ("path", "name", "fetched"),
    [
        ("/app/migrations/0002_add_age.py", "0002_add_age.py", "/app/migrations/0002_add_age.py"),
        # a row whose name is not its path's: the name is the file's, the folder the path's
        ("/app/migrations/0002_add_age.py", "0002_renamed.py", "/app/migrations/0002_renamed.py"),
        ("/app/migrations/x0002_add_age.py", "0002_add_age.py", "/app/migrations/0002_add_age.py"),
        ("/app/migrations//0002_add_age.py", "0002_add_age.py", "/app/migrations/0002_add_age.py"),
        ("0002_add_age.py", "0002_add_age.py", "0002_add_age.py"),
    ],
)
def test_a_fetched_record_is_named_by_the_stored_name(database_path: Path, path: str, name: str, fetched: str) -> None:
    FileMigrationStore().fetch_migrations()  # makes the table
    with closing(sqlite3.connect(database_path)) as other, other:
        other.execute(
            "INSERT INTO velmora_migrations (type, module, number, name, path, applied_at) VALUES (?, ?, ?, ?, ?, ?)",
            ("CONTRIB", "shop", 2, name, path, "2026-01-01T00:00:00+00:00"),
        )
    close_connection()
    (record,) = FileMigrationStore().fetch_migrations()
    assert (record.path, record.type, record.module) == (Path(fetched), ModuleTypes.CONTRIB, "shop")
