"""A run that meets a lock held by an application's session: on PostgreSQL its schema statements
wait briefly, try again and name the session; on SQLite it says that another connection, not
another velmora run, holds the database."""

from __future__ import annotations

import asyncio
import logging
import sqlite3
from collections.abc import Iterator
from contextlib import closing, contextmanager
from pathlib import Path
from typing import Any

import pytest
from support.app import App, lines
from support.backends import Database

from velmora.configs.main import settings
from velmora_data.locks import TableLockTimeout, async_migration_lock, migration_lock
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

BOOK = {"title": "Book", "properties": {"title": {"type": "string"}}}
BOOK_V2 = {"title": "Book", "properties": {"title": {"type": "string"}, "year": {"type": "integer"}}}
APPLICATION = "shop-worker"
LOCK_BOOK = 'LOCK TABLE "Book" IN ACCESS SHARE MODE'


def _app(root: Path, database: Database) -> App:
    """An application whose Book is migrated, with an update of Book made and not applied yet."""
    app = App(root, database)
    app.model(BOOK)
    app.run("makemigrations")
    app.run("migrate")
    app.model(BOOK_V2)
    app.run("makemigrations")
    return app


@pytest.fixture
def app(tmp_path: Path, database: Database) -> App:
    return _app(tmp_path / "library", database)


@pytest.fixture
def postgres(postgres_database: str) -> Database:
    return Database("postgresql", url=postgres_database)


@pytest.fixture
def postgres_app(tmp_path: Path, postgres: Database) -> App:
    return _app(tmp_path / "library", postgres)


@contextmanager
def application_holding_book(database: Database) -> Iterator[Any]:
    """An application's open transaction that holds Book: SQLite's write lock, or on PostgreSQL
    the lock of a read (which an ALTER has to wait for); yields the PostgreSQL session."""
    if database.dialect == "sqlite":
        with closing(sqlite3.connect(str(database.path), isolation_level=None)) as connection:
            connection.execute("BEGIN IMMEDIATE")
            connection.execute('INSERT INTO "Book" ("title") VALUES (?)', ("Dune",))
            yield connection
        return
    import psycopg

    with psycopg.connect(str(database.url), application_name=APPLICATION) as session:
        session.execute(LOCK_BOOK)
        yield session


def held_by(session: Any) -> str:
    return (
        f"table \"Book\", held by pid {session.info.backend_pid} (application_name '{APPLICATION}', "
        f"idle in transaction, query '{LOCK_BOOK}')"
    )


def test_a_run_blocked_by_an_application_fails_naming_it_with_nothing_applied(app: App, database: Database) -> None:
    before = database.snapshot(), database.store()
    with application_holding_book(database) as session:
        holder = held_by(session) if database.dialect == "postgresql" else ""
        # The wait for another velmora run stays long: the table waits are their own setting.
        lock_timeout = "0.1" if database.dialect == "sqlite" else "30"
        failed = app.completed(
            "migrate", status=2, VELMORA_LOCK_TIMEOUT=lock_timeout, VELMORA_DDL_LOCK_TIMEOUT="0.1"
        )
    if database.dialect == "sqlite":
        assert failed.stderr == (
            f"velmora: error: {database.path}: the database is locked by another connection (an application's "
            "write transaction?), not by a velmora run (waited 0.1 s; raise VELMORA_LOCK_TIMEOUT to wait longer)\n"
        )
    else:
        assert failed.stdout == lines(
            f"  Waiting for a lock on {holder}: try 1 of 3 waited 0.1 s, retrying in 0.1 s",
            f"  Waiting for a lock on {holder}: try 2 of 3 waited 0.1 s, retrying in 0.2 s",
            "Applying app 0001_update_class_book... failed",
            "Rolled back: nothing of this run is applied.",
        )
        assert failed.stderr == (
            f"velmora: error: migrations/0001_update_class_book.py: could not lock {holder} (waited 0.1 s 3 times; "
            "raise VELMORA_DDL_LOCK_TIMEOUT to wait longer, or end the blocking transaction)\n"
        )
    assert (database.snapshot(), database.store()) == before
    app.run("migrate")


def test_no_wait_fails_at_once(postgres_app: App, postgres: Database) -> None:
    with application_holding_book(postgres) as session:
        holder = held_by(session)
        failed = postgres_app.completed("migrate", status=2, VELMORA_DDL_LOCK_TIMEOUT="0")
    assert "Waiting" not in failed.stdout
    assert failed.stderr.endswith(
        f"could not lock {holder} (waited 0 s once; raise VELMORA_DDL_LOCK_TIMEOUT to wait longer, "
        "or end the blocking transaction)\n"
    )


def test_a_lock_released_while_the_run_waits_lets_it_go_on(postgres_app: App, postgres: Database) -> None:
    with application_holding_book(postgres) as session:
        run = postgres_app.start("migrate", VELMORA_DDL_LOCK_TIMEOUT="0.3")
        assert run.stdout is not None
        assert run.stdout.readline() == (
            f"  Waiting for a lock on {held_by(session)}: try 1 of 3 waited 0.3 s, retrying in 0.3 s\n"
        )
    # The application committed during the pause: the next try gets the lock.
    output, error = run.communicate(timeout=60)
    assert (run.returncode, error) == (0, "")
    assert output == lines("Applying app 0001_update_class_book... done", "OK, committed: 1 applied")
    assert "year" in postgres.columns("Book")


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_the_executor_logs_its_waits_and_gives_the_run_its_lock_timeout_back(
    postgres: Database, asynchronous: bool, monkeypatch: pytest.MonkeyPatch, caplog: pytest.LogCaptureFixture
) -> None:
    from velmora.migration.executors.postgres_executor import (
        AsyncPostgresMigrationExecutor,
        PostgresMigrationExecutor,
    )

    old = ObjectSchema(title="Book", properties={"title": {"type": "string"}})
    new = ObjectSchema(title="Book", properties={"title": {"type": "string"}, "year": {"type": "integer"}})
    creating = PostgresMigrationExecutor()
    creating.create_class("Book", old, SchemaTypes.USER)
    creating.flush_buffer()
    monkeypatch.setattr(settings, "ddl_lock_timeout", 0.05)
    monkeypatch.setattr(settings, "lock_timeout", 1.5)
    heard: list[Any] = []

    async def update_async() -> tuple[Any, ...] | None:
        async with async_migration_lock() as connection:
            executor = AsyncPostgresMigrationExecutor(lock_wait_listener=heard.append)
            executor.update_class("Book", old, new, SchemaTypes.USER)
            with pytest.raises(TableLockTimeout):
                await executor.flush_buffer()
            # The run's transaction survives the timeouts, its lock_timeout as the lock set it.
            return await (await connection.execute("SHOW lock_timeout")).fetchone()  # type: ignore[no-any-return]

    def update() -> tuple[Any, ...] | None:
        with migration_lock() as connection:
            executor = PostgresMigrationExecutor(lock_wait_listener=heard.append)
            executor.update_class("Book", old, new, SchemaTypes.USER)
            with pytest.raises(TableLockTimeout):
                executor.flush_buffer()
            return connection.execute("SHOW lock_timeout").fetchone()  # type: ignore[no-any-return]

    with caplog.at_level(logging.WARNING, logger="velmora"), application_holding_book(postgres) as session:
        pid = session.info.backend_pid
        shown = asyncio.run(update_async()) if asynchronous else update()
    assert shown == ("1500ms",)
    assert [(wait.table, wait.attempt, [b.pid for b in wait.blockers]) for wait in heard] == [
        ("Book", 1, [pid]),
        ("Book", 2, [pid]),
    ]
    assert [record.getMessage() for record in caplog.records] == [str(wait) for wait in heard]

