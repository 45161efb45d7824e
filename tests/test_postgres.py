"""What is particular to the PostgreSQL backend: native retypes, its sessions, its URL.

The tests that need a server take the ``postgres_database`` fixture (skipped without
``VELMORA_TEST_POSTGRES_URL``, failed under CI); the others need psycopg only, or nothing.
"""

from __future__ import annotations

import asyncio
import contextlib
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from velmora.configs.main import mask_password, settings
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore
from velmora_data.database import close_connection, get_backend, get_connection
from velmora_data.locks import migration_lock
from velmora_data.transactions import async_transaction_scope, transaction_scope
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

USER = SchemaTypes.USER


def schema(**properties: str) -> ObjectSchema:
    return ObjectSchema(title="Book", properties={name: {"type": kind} for name, kind in properties.items()})


def tables() -> list[str]:
    found = get_connection().execute(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
    )
    return sorted(name for (name,) in found)


def column_type(table: str, column: str) -> str:
    (found,) = get_connection().execute(
        "SELECT data_type FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = %s AND column_name = %s",
        (table, column),
    ).fetchone()
    return str(found)


@dataclass(frozen=True)
class Refused:
    """The retype is refused with a message that matches ``message``."""

    message: str = r"Book\.COLUMN .* the row with id 1 holds .*, which would not survive"


REFUSED = Refused()


@pytest.mark.parametrize(
    ("old", "new", "stored", "expected"),
    [
        ("string", "integer", "-412", -412),
        # Only text that the number gives back is converted: reverting restores it exactly.
        ("string", "integer", " -412 ", REFUSED),
        ("string", "integer", "007", REFUSED),
        ("string", "integer", "123456789012345678901234567890", REFUSED),
        ("string", "integer", "many", REFUSED),
        ("string", "integer", "2.5", REFUSED),
        ("string", "number", "25", 25.0),
        ("string", "number", "0.1", 0.1),
        ("string", "number", "2.5e1", REFUSED),
        ("string", "number", "123456789012345678901234567890", REFUSED),
        ("string", "number", "1e400", REFUSED),
        ("string", "number", "[1, 2]", REFUSED),
        ("string", "boolean", "true", True),
        ("string", "boolean", "yes", REFUSED),
        ("string", "array", "[1, 2]", [1, 2]),
        # Only the canonical JSON text of a value (jsonb's own), the same on SQLite.
        ("string", "object", "hello", Refused(r"holds 'hello', .* \('hello' is no JSON text\)")),
        ("string", "object", " 12", Refused(r"\(' 12' would need to be '12'\)")),
        ("string", "object", "1e2", Refused(r"\('1e2' would need to be '100'\)")),
        ("string", "object", '{"k": 1, "k": 2}', REFUSED),
        ("string", "object", '{"k": 1}', {"k": 1}),
        ("integer", "string", 12, "12"),
        ("integer", "number", 5, 5.0),
        ("integer", "number", 2**53 + 1, REFUSED),
        # Integers of 16 digits that a double holds exactly, and the ends of bigint.
        ("integer", "number", 1234567890123456, 1234567890123456.0),
        ("integer", "number", 2**52 + 1, float(2**52 + 1)),
        ("integer", "number", -(2**63), float(-(2**63))),
        ("integer", "number", 2**63 - 1, REFUSED),
        ("integer", "boolean", 1, True),
        ("integer", "boolean", 2, REFUSED),
        ("number", "integer", 3.0, 3),
        ("number", "integer", 2.5, REFUSED),
        ("number", "integer", 1e30, Refused(r"\(1e\+30 is beyond the 64-bit integers\)")),
        ("boolean", "integer", True, 1),
        ("boolean", "string", False, "false"),
        ("array", "string", [1, "a"], '[1, "a"]'),
        ("array", "object", [1], [1]),
        ("object", "number", 2.5, 2.5),
        ("object", "integer", 2.5, REFUSED),
        ("object", "integer", {"a": 1}, REFUSED),
    ],
)
# psycopg reads every % of a statement sent with parameters, a quoted name's too.
@pytest.mark.parametrize("column", ["value", "%s 100%"])
def test_retypes_convert_in_place_or_refuse_what_would_be_lost(
    postgres_database: str, column: str, old: str, new: str, stored: object, expected: object
) -> None:
    from psycopg.types.json import Jsonb

    from velmora.migration.executors.postgres_executor import COLUMN_TYPES, PostgresMigrationExecutor

    executor = PostgresMigrationExecutor()
    executor.create_class("Book", schema(**{column: old}), USER)
    value = Jsonb(stored) if COLUMN_TYPES[old] == "jsonb" else stored
    quoted = '"' + column.replace("%", "%%") + '"'
    executor.connection.execute(f'INSERT INTO "Book" ({quoted}) VALUES (%s)', (value,))

    executor.update_class("Book", schema(**{column: old}), schema(**{column: new}), USER)
    if isinstance(expected, Refused):
        with pytest.raises(ValueError, match=expected.message.replace("COLUMN", re.escape(column))):
            executor.flush_buffer()
        expected, new = stored, old  # nothing changed
    else:
        executor.flush_buffer()
    assert column_type("Book", column) == COLUMN_TYPES[new]
    assert get_connection().execute(f'SELECT "id", "{column}" FROM "Book"').fetchall() == [(1, expected)]


def test_an_update_renames_drops_and_adds_columns_in_place(postgres_database: str) -> None:
    from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor

    executor = PostgresMigrationExecutor()
    executor.create_class("Book", schema(Title="string", note="string"), USER)
    executor.connection.execute("""INSERT INTO "Book" ("id", "Title", "note") VALUES (4, 'Dune', 'x')""")
    executor.update_class("Book", schema(Title="string", note="string"), schema(isbn="string", title="string"), USER)
    executor.flush_buffer()
    assert get_connection().execute('SELECT "id", "title", "isbn" FROM "Book"').fetchall() == [(4, "Dune", None)]
    # New rows still get ids of their own.
    assert get_connection().execute("""INSERT INTO "Book" ("title") VALUES ('Emma') RETURNING "id" """).fetchone()


@pytest.mark.parametrize(
    ("class_name", "properties", "message"),
    [
        ("B" * 64, {}, "is 64 bytes long in UTF-8; PostgreSQL keeps at most 63 bytes of a name"),
        ("é" * 32, {}, "is 64 bytes long in UTF-8"),
        ("Book", {"p" * 64: {"type": "string"}}, "property name 'p{64}' is 64 bytes long"),
        ("Book\x00", {}, "holds a NUL character"),
        ("velmora_migrations", {}, "where the applied migrations are recorded"),
    ],
)
def test_unusable_names_are_refused_before_anything_is_buffered(
    class_name: str, properties: dict[str, Any], message: str
) -> None:
    pytest.importorskip("psycopg")
    from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor

    executor = PostgresMigrationExecutor()
    with pytest.raises(ValueError, match=message):
        executor.create_class(class_name, ObjectSchema(title=class_name, properties=properties), USER)
    assert executor._buffer == [] and executor.schemas.state == {}
    executor.create_class("B" * 63, schema(), USER)  # the longest names kept whole
    executor.create_class("é" * 31 + "B", schema(), USER)


def test_the_executors_refuse_a_sqlite_database() -> None:
    pytest.importorskip("psycopg")
    from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor

    executor = PostgresMigrationExecutor()
    executor.create_class("Book", schema(), USER)
    with pytest.raises(RuntimeError, match="set settings.database_url"):
        executor.flush_buffer()


def test_a_transaction_that_swallowed_an_error_is_not_committed(postgres_database: str) -> None:
    import psycopg

    with pytest.raises(RuntimeError, match="cannot commit: a statement in it failed"):
        with transaction_scope() as connection:
            connection.execute('CREATE TABLE "items" ("value" bigint)')
            with contextlib.suppress(psycopg.errors.DivisionByZero):
                connection.execute("SELECT 1 / 0")
    assert tables() == []
    # A nested scope that fails rolls back to its savepoint, and the transaction goes on.
    with transaction_scope() as connection:
        connection.execute('CREATE TABLE "items" ("value" bigint)')
        with contextlib.suppress(psycopg.errors.DivisionByZero), transaction_scope() as inner:
            inner.execute("SELECT 1 / 0")
    assert tables() == ["items"]


def test_synchronous_and_asynchronous_transactions_do_not_mix(postgres_database: str) -> None:
    with migration_lock():
        with pytest.raises(RuntimeError, match="separate sessions.*async_migration_lock"):
            asyncio.run(AsyncFileMigrationStore().fetch_migrations())

    async def inside_async() -> None:
        async with async_transaction_scope():
            FileMigrationStore().fetch_migrations()

    with pytest.raises(RuntimeError, match="cannot open a synchronous transaction while an asynchronous one"):
        asyncio.run(inside_async())
    assert get_backend().busy is False


def test_the_async_executor_hands_out_its_connection_only_with_nothing_buffered(postgres_database: str) -> None:
    from velmora.migration.executors.postgres_executor import AsyncPostgresMigrationExecutor

    async def run() -> list[tuple[Any, ...]]:
        executor = AsyncPostgresMigrationExecutor()
        executor.create_class("Book", schema(title="string"), USER)
        with pytest.raises(RuntimeError, match="await flush_buffer"):
            _ = executor.connection
        await executor.flush_buffer()
        cursor = await executor.connection.execute('SELECT count(*) FROM "Book"')
        return await cursor.fetchall()

    assert asyncio.run(run()) == [(0,)]
    assert asyncio.run(AsyncFileMigrationStore().fetch_migrations()) == []  # a new event loop, a new connection


def test_the_lock_sets_the_transaction_lock_timeout_and_ends_with_it(
    postgres_database: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    import psycopg

    from velmora_data.postgres import MIGRATION_LOCK_KEY

    def lock_is_free() -> bool:
        with psycopg.connect(postgres_database, autocommit=True) as other:
            free = other.execute("SELECT pg_try_advisory_lock(%s)", (MIGRATION_LOCK_KEY,)).fetchone()
            other.execute("SELECT pg_advisory_unlock_all()")
        return bool(free and free[0])

    monkeypatch.setattr(settings, "lock_timeout", 1.5)
    with pytest.raises(KeyError):
        with migration_lock() as connection:
            assert connection.execute("SHOW lock_timeout").fetchone() == ("1500ms",)
            assert not lock_is_free()
            raise KeyError("fail")
    assert lock_is_free()
    assert get_connection().execute("SHOW lock_timeout").fetchone() == ("0",)


def test_a_lost_connection_fails_the_call_and_the_next_one_reconnects(postgres_database: str) -> None:
    import psycopg

    store = FileMigrationStore()
    assert store.fetch_migrations() == []
    (pid,) = get_connection().execute("SELECT pg_backend_pid()").fetchone()
    with psycopg.connect(postgres_database, autocommit=True) as other:
        other.execute("SELECT pg_terminate_backend(%s)", (pid,))
    with pytest.raises(psycopg.OperationalError):
        store.fetch_migrations()
    assert store.fetch_migrations() == []


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("postgresql://app:s3cret@db.internal:5433/app", "postgresql://app:***@db.internal:5433/app"),
        ("postgresql://app:p%40ss@db/app?sslmode=require", "postgresql://app:***@db/app?sslmode=require"),
        ("postgresql://app@/app?host=/run/pg&password=s3cret", "postgresql://app@/app?host=/run/pg&password=***"),
        ("postgresql://app@db/app", "postgresql://app@db/app"),
        ("postgresql://app:s3cret@[::1/app", "postgresql://***"),
    ],
)
def test_passwords_are_masked_wherever_the_url_is_shown(url: str, shown: str, monkeypatch: pytest.MonkeyPatch) -> None:
    assert mask_password(url) == shown
    monkeypatch.setattr(settings, "database_url", url)
    assert repr(settings).count("s3cret") == 0 and f"database_url={shown!r}" in repr(settings)


@pytest.mark.parametrize(
    ("url", "message"),
    [
        ("mysql://app:s3cret@db/app", "'mysql://app:\\*\\*\\*@db/app' is not a PostgreSQL URL"),
        ("postgresql://app:s3cret@/app?host=/nonexistent/velmora", r"app:\*\*\*@/app\?host=.*: cannot connect"),
    ],
)
def test_a_bad_url_is_refused_without_showing_its_password(
    url: str, message: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    pytest.importorskip("psycopg")
    monkeypatch.setattr(settings, "database_url", url)
    with pytest.raises((ValueError, ConnectionError), match=message) as raised:
        FileMigrationStore().fetch_migrations()
    assert "s3cret" not in str(raised.value)
    close_connection()

    completed = subprocess.run(
        [sys.executable, "-m", "velmora", "--database-url", url, "migrate"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert completed.returncode == 2
    assert completed.stdout == "" and completed.stderr.count("\n") == 1
    assert "s3cret" not in completed.stderr and "***" in completed.stderr


def test_sqlite_runs_do_not_import_psycopg(tmp_path: Path) -> None:
    script = (
        "import sys\n"
        "from velmora.cli import main\n"
        "assert main(['--database', 'app.sqlite3', 'migrate']) == 0\n"
        "assert main(['--database', 'app.sqlite3', 'showmigrations']) == 0\n"
        "loaded = sorted(name for name in sys.modules if name.split('.')[0] == 'psycopg')\n"
        "assert not loaded, loaded\n"
    )
    completed = subprocess.run(
        [sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )
    assert completed.returncode == 0, completed.stderr
