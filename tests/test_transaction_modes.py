"""Transaction modes and runs in one process, on SQLite and PostgreSQL: a per-migration run
commits each migration with its record and keeps the ones before a failure, holding the migration
lock throughout; a run in one transaction that cannot fit the server's lock table is refused
before it starts; a second run while one is open in the process is refused."""

from __future__ import annotations

import asyncio
import re
import signal
import sqlite3
import time
from contextlib import closing
from pathlib import Path
from typing import Any

import pytest
from support.app import DATA_STEP_HEADER as HEADER
from support.app import App, lines, migrate_output
from support.backends import Database

from velmora.migration.data_classes import ModuleTypes
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore
from velmora_data.locks import migration_lock
from velmora_data.migration_runs import RunAlreadyOpenError, StoreChangedError


def create(name: str, extra: str = "") -> str:
    """A migration that creates the class ``name``, then runs the operations ``extra``."""
    return (
        "\n\nclass Migration(migrations.Migration):\n"
        "    operations = [\n"
        f"        migrations.CreateClass(schema_type=SchemaTypes.USER, class_name={name!r}, "
        f"new_schema={{'title': {name!r}, 'properties': {{'label': {{'type': 'string'}}}}}}),\n"
        f"{extra}"
        "    ]\n"
    )


FAIL_FORWARD = (
    "\n\ndef fail(executor):\n    raise RuntimeError('the archive is offline')\n"
    + create("Shelf", "        migrations.MigrateData(fail),\n")
)
FAIL_BACKWARD = (
    "\n\ndef nothing(executor):\n    pass\n\n\ndef fail(executor):\n    raise RuntimeError('the archive is offline')\n"
    + create("Bin", "        migrations.MigrateData(nothing, fail),\n")
)


def three(app: App, third: str = FAIL_FORWARD) -> None:
    app.migration("0000_author", create("Author"))
    app.migration("0001_book", create("Book"))
    app.migration("0002_shelf", third)


@pytest.fixture
def app(tmp_path: Path, database: Database) -> App:
    return App(tmp_path / "library", database, header=HEADER)


@pytest.mark.parametrize(
    ("asked", "variables"),
    [
        ((), {}),
        (("--transaction", "per-migration"), {}),
        ((), {"VELMORA_TRANSACTION": "per-migration"}),
        (("--transaction", "per-run"), {"VELMORA_TRANSACTION": "per-migration"}),
    ],
    ids=["default", "option", "setting", "option-over-setting"],
)
def test_a_failed_run_keeps_what_its_mode_committed(
    app: App, database: Database, asked: tuple[str, ...], variables: dict[str, str]
) -> None:
    three(app)
    completed = app.completed("migrate", *asked, status=2, **variables)
    assert completed.stderr == lines("velmora: error: migrations/0002_shelf.py: RuntimeError: the archive is offline")
    heading = [
        "Applying core 0000_initial... done",
        "Applying app 0000_author... done",
        "Applying app 0001_book... done",
    ]
    per_migration = "per-migration" in asked or (variables and not asked)
    if per_migration:
        assert completed.stdout == lines(
            *heading,
            "Applying app 0002_shelf... failed",
            "Applied and kept: core 0000_initial, app 0000_author, app 0001_book; rolled back: app 0002_shelf.",
        )
        assert {"Author", "Book"} <= set(database.tables()) and "Shelf" not in database.tables()
        assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1)]
    else:
        assert completed.stdout == lines(
            *heading, "Applying app 0002_shelf... failed", "Rolled back: nothing of this run is applied."
        )
        assert not {"Author", "Book", "Shelf"} & set(database.tables())
        assert database.store() == []
    # What is kept is a consistent state a later run goes on from.
    app.migration("0002_shelf", create("Shelf"))
    expected = ([] if per_migration else heading) + ["Applying app 0002_shelf... done"]
    assert app.run("migrate", *asked, **variables) == migrate_output(*expected)
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1), ("APP", 2)]


def test_a_per_migration_revert_commits_its_changes_with_its_record(app: App, database: Database) -> None:
    three(app, FAIL_BACKWARD)
    app.migration("0003_crate", create("Crate"))
    app.run("migrate")
    # 0003 is reverted and kept (its table dropped with its record), 0002's data step fails.
    completed = app.completed("migrate", "zero", "--transaction", "per-migration", status=2)
    assert completed.stdout == lines(
        "Reverting app 0003_crate... done",
        "Reverting app 0002_shelf... failed",
        "Reverted and kept: app 0003_crate; rolled back: app 0002_shelf.",
    )
    assert "Crate" not in database.tables() and {"Author", "Book", "Bin"} <= set(database.tables())
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1), ("APP", 2)]


# Run by migration 0001 of a per-migration run, after 0000 committed: whether another session can
# take the migration lock, and on SQLite the database's write lock.
PROBE = """

def probe(executor):
    url = os.environ.get("VELMORA_DATABASE_URL")
    if url:
        import psycopg

        from velmora_data.postgres import MIGRATION_LOCK_KEY

        with psycopg.connect(url, autocommit=True) as other:
            free = other.execute("SELECT pg_try_advisory_xact_lock(%s)", (MIGRATION_LOCK_KEY,)).fetchone()[0]
    else:
        import sqlite3

        other = sqlite3.connect(os.environ["VELMORA_DATABASE"], timeout=0, isolation_level=None)
        try:
            other.execute("BEGIN IMMEDIATE")
            free = True
        except sqlite3.OperationalError:
            free = False
        finally:
            other.close()
    Path(os.environ["PROBED"]).write_text(str(free))


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(probe)]
"""


def test_the_migration_lock_outlasts_the_commits_of_a_per_migration_run(
    app: App, database: Database, tmp_path: Path
) -> None:
    probed = tmp_path / "probed"
    app.env["PROBED"] = str(probed)
    app.migration("0000_author", create("Author"))
    app.migration("0001_probe", PROBE)
    app.run("migrate", "--transaction", "per-migration")
    assert probed.read_text() == "False"


def test_plan_and_sql_list_the_same_in_either_mode(app: App, database: Database) -> None:
    three(app, create("Shelf"))
    app.run("migrate", "1")
    app.migration("0003_crate", create("Crate"))
    before = (database.tables(), database.store())
    for what in (("--plan",), ("--sql",), ("--sql", "zero")):
        listed = [app.run("migrate", *what, *mode) for mode in (("--transaction", "per-migration"), ())]
        # The listings differ only in the times the store's records would be applied at.
        assert len({re.sub(r"'\d{4}-\d\d-\d\d[T ][^']*'", "'(now)'", listing) for listing in listed}) == 1, listed
    # The listing's run is rolled back: nothing of it is committed, migration by migration or not.
    assert (database.tables(), database.store()) == before


def test_a_run_that_cannot_fit_the_lock_table_is_refused_before_it_starts(app: App, database: Database) -> None:
    if database.dialect != "postgresql":
        pytest.skip("SQLite has no lock table")
    # The four tables created (the core's Setting too) need at least 12 locks; the server is made
    # to hold 10, and a tenth more that it may borrow.
    three(app, create("Shelf"))
    error = app.fails("migrate", VELMORA_TEST_LOCK_SLOTS="10")
    assert "this run needs at least 12 locks in its one transaction (4 tables created (3 each))" in error
    assert "--transaction per-migration (or VELMORA_TRANSACTION=per-migration)" in error
    assert "max_locks_per_transaction" in error
    assert database.tables() == [] and database.store() == []
    # Committed migration by migration, the same run goes through; a run that needs no more than
    # the server holds is not refused.
    app.run("migrate", "1", "--transaction", "per-migration", VELMORA_TEST_LOCK_SLOTS="10")
    assert app.run("migrate", VELMORA_TEST_LOCK_SLOTS="3") == migrate_output("Applying app 0002_shelf... done")
    # Reverting the three drops their tables: 2 locks each at least.
    error = app.fails("migrate", "zero", VELMORA_TEST_LOCK_SLOTS="5")
    assert "this run needs at least 6 locks in its one transaction (3 tables dropped (2 each))" in error
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1), ("APP", 2)]


# --- The API: one run per process ---------------------------------------------------------------


def write_migrations(folder: Path) -> None:
    folder.mkdir()
    (folder / "0000_author.py").write_text(HEADER + create("Author"))
    (folder / "0001_book.py").write_text(HEADER + create("Book"))


NESTED_RUN = """

def second_run(executor):
    from velmora.migration.data_classes import ModuleTypes
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager
    from velmora_data.migration_runs import RunAlreadyOpenError

    loader = MigrationsLoader(Path(os.environ["MIGRATIONS"]), ModuleTypes.APP)
    try:
        FileMigrationExecutorManager(loader, type(executor)()).execute()
    except RunAlreadyOpenError as error:
        Path(os.environ["REFUSED"]).write_text(str(error))


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(second_run)]
"""


class YieldingStore(AsyncFileMigrationStore):
    """Lets the event loop run other tasks before each of its operations, as a store on a remote
    database does."""

    async def fetch_migrations(self) -> Any:
        await asyncio.sleep(0)
        return await super().fetch_migrations()

    async def save_migration(self, migration: Any) -> None:
        await asyncio.sleep(0)
        await super().save_migration(migration)


@pytest.mark.parametrize("mode", ["per-run", "per-migration"])
def test_a_second_run_in_the_process_is_refused_while_one_is_open(
    database: Database, tmp_path: Path, mode: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    from velmora.configs.main import settings
    from velmora.migration import revision_runner as runner
    from velmora.migration.revision_catalog import MigrationsLoader

    monkeypatch.setattr(settings, "transaction", mode)
    folder = tmp_path / "migrations"
    write_migrations(folder)

    def manager() -> Any:
        loader = MigrationsLoader(folder, ModuleTypes.APP)
        return runner.AsyncFileMigrationExecutorManager(loader, database.executor(True), YieldingStore())

    async def both() -> list[Any]:
        return await asyncio.gather(manager().execute(), manager().execute(), return_exceptions=True)

    first, second = asyncio.run(both())
    assert isinstance(second, RunAlreadyOpenError), second
    assert str(second) == (
        "another migration run is open in this process; runs cannot share a transaction: start the next one "
        "once it has ended"
    )
    assert [result.migration.path.stem for result in first if result.migration.type == ModuleTypes.APP] == [
        "0000_author",
        "0001_book",
    ]
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1)]

    # A sync run started while another is open (here from its data step) is refused too, and a run
    # after the first has ended works.
    refused = tmp_path / "refused"
    monkeypatch.setenv("REFUSED", str(refused))
    monkeypatch.setenv("MIGRATIONS", str(folder))
    (folder / "0002_nested.py").write_text(HEADER + NESTED_RUN)
    loader = MigrationsLoader(folder, ModuleTypes.APP)
    with migration_lock() as connection:
        runner.FileMigrationExecutorManager(loader, database.executor(False), FileMigrationStore()).execute()
    assert refused.read_text() == str(second)
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1), ("APP", 2)]
    if database.dialect == "postgresql":
        # A per-migration run keeps the migration lock across its commits at session level: once the
        # run has ended, this session holds it no more.
        pid = connection.info.backend_pid
        assert database.query("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND pid = %s", (pid,)) == [
            (0,)
        ]


def test_sqlite_per_migration_run_fails_when_another_run_gets_in_between_commits(
    database_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from velmora.configs.main import settings
    from velmora.migration import revision_runner as runner
    from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora_data.database import SQLiteBackend

    monkeypatch.setattr(settings, "transaction", "per-migration")
    folder = tmp_path / "migrations"
    write_migrations(folder)
    begin = SQLiteBackend.begin_statement
    begins = 0

    def begin_after_another_run(self: SQLiteBackend) -> str:
        # Between the first commit of the run and its next transaction, another run records a
        # migration: the database is free there.
        nonlocal begins
        begins += 1
        if begins == 2:
            with closing(sqlite3.connect(database_path, isolation_level=None)) as other:
                other.execute("DELETE FROM velmora_migrations WHERE type = 'CORE'")
        return begin(self)

    monkeypatch.setattr(SQLiteBackend, "begin_statement", begin_after_another_run)
    manager = runner.FileMigrationExecutorManager(MigrationsLoader(folder, ModuleTypes.APP), SQLiteMigrationExecutor())
    with pytest.raises(StoreChangedError, match="the migration store changed between two migrations of this run"):
        with migration_lock():
            manager.execute()
    with closing(sqlite3.connect(database_path)) as connection:
        assert connection.execute("SELECT count(*) FROM velmora_migrations").fetchone() == (0,)
        assert connection.execute("SELECT name FROM sqlite_master WHERE name = 'Author'").fetchall() == []


# Waits, holding the run open, until it is interrupted; RUNNING tells it has begun.
WAIT = """

def wait(executor):
    Path(os.environ["RUNNING"]).touch()
    time.sleep(60)


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(wait)]
"""


def test_an_interrupted_per_migration_run_says_what_it_kept(app: App, database: Database, tmp_path: Path) -> None:
    running = tmp_path / "running"
    app.env["RUNNING"] = str(running)
    app.migration("0000_author", create("Author"))
    app.migration("0001_wait", WAIT)
    process = app.start("migrate", "--transaction", "per-migration")
    deadline = time.monotonic() + 60
    while not running.exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert running.exists(), process.communicate()
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 130, out + err
    assert out == lines(
        "Applying core 0000_initial... done",
        "Applying app 0000_author... done",
        "Applying app 0001_wait... interrupted",
        "Applied and kept: core 0000_initial, app 0000_author; rolled back: app 0001_wait.",
    )
    assert err == lines(
        "velmora: migrations/0001_wait.py: interrupted; the migration it was at was rolled back, the ones "
        "committed before it are kept"
    )
    assert database.store() == [("CORE", 0), ("APP", 0)]
