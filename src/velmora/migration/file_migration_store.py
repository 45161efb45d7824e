"""Migration stores: the record of which migrations are applied.

``FileMigrationStore`` keeps one row per applied migration file in the table
``velmora_migrations`` of the framework database, whichever backend the settings choose (a
SQLite file, or a PostgreSQL database, where the applied time is a ``timestamptz``). Each call
runs in a transaction scope: inside an open scope (a migration run) it joins that transaction,
outside one it is atomic on its own. ``AsyncFileMigrationStore`` does the same in an
asynchronous scope: on PostgreSQL it awaits the asynchronous connection, on SQLite it runs the
quick local file operations directly on the event loop.
"""

from __future__ import annotations

import functools
import hashlib
from abc import ABC, abstractmethod
from collections.abc import Callable, Generator, Sequence
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora_data.database import Backend, get_backend
from velmora_data.transactions import async_transaction_scope, transaction_scope

TABLE_NAME = "velmora_migrations"
_PATH_TYPE = type(Path())

_CREATE_TABLE = f"""
CREATE TABLE IF NOT EXISTS {TABLE_NAME} (
    id INTEGER PRIMARY KEY,
    type TEXT NOT NULL,
    module TEXT NULL,
    number INTEGER NOT NULL,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    applied_at TEXT NOT NULL,
    content_hash TEXT NULL
)
"""
_SELECT = f"SELECT path, name, type, number, module, content_hash FROM {TABLE_NAME} ORDER BY id"
_INSERT = (
    f"INSERT INTO {TABLE_NAME} (type, module, number, name, path, applied_at, content_hash) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)"
)
_DELETE = f"DELETE FROM {TABLE_NAME} WHERE type = ? AND module IS ? AND number = ?"
_UPDATE = (
    f"UPDATE {TABLE_NAME} SET number = ?, name = ?, path = ?, content_hash = ? "
    "WHERE type = ? AND module IS ? AND number = ? AND name = ?"
)
# A store made before records kept their content hash lacks that column; it is added on first use.
_HAS_HASH = f"SELECT 1 FROM pragma_table_info('{TABLE_NAME}') WHERE name = 'content_hash'"
_ADD_HASH = f"ALTER TABLE {TABLE_NAME} ADD COLUMN content_hash TEXT NULL"


@dataclass(frozen=True, slots=True)
class _Statements:
    """The store's statements in one dialect."""

    create: Any
    has_hash: Any
    add_hash: Any
    select: Any
    insert: Any
    delete: Any
    update: Any
    #: The value of ``applied_at`` for a moment.
    applied_at: Callable[[datetime], object]


_SQLITE = _Statements(
    _CREATE_TABLE, _HAS_HASH, _ADD_HASH, _SELECT, _INSERT, _DELETE, _UPDATE, datetime.isoformat
)


@functools.cache
def _postgres_statements() -> _Statements:
    from psycopg import sql

    table = sql.Identifier(TABLE_NAME)
    create = sql.SQL(
        """
        CREATE TABLE IF NOT EXISTS {} (
            id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
            type text NOT NULL,
            module text NULL,
            number bigint NOT NULL,
            name text NOT NULL,
            path text NOT NULL,
            applied_at timestamptz NOT NULL,
            content_hash text NULL
        )
        """
    ).format(table)
    same_module = "module IS NOT DISTINCT FROM %s"
    return _Statements(
        create=create,
        has_hash=sql.SQL(
            "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
            "AND table_name = %s AND column_name = 'content_hash'"
        ),
        add_hash=sql.SQL("ALTER TABLE {} ADD COLUMN IF NOT EXISTS content_hash text NULL").format(table),
        select=sql.SQL("SELECT path, name, type, number, module, content_hash FROM {} ORDER BY id").format(table),
        insert=sql.SQL(
            "INSERT INTO {} (type, module, number, name, path, applied_at, content_hash) "
            "VALUES (%s, %s, %s, %s, %s, %s, %s)"
        ).format(table),
        delete=sql.SQL("DELETE FROM {} WHERE type = %s AND " + same_module + " AND number = %s").format(table),
        update=sql.SQL(
            "UPDATE {} SET number = %s, name = %s, path = %s, content_hash = %s "
            "WHERE type = %s AND " + same_module + " AND number = %s AND name = %s"
        ).format(table),
        applied_at=lambda moment: moment,
    )


def _statements(backend: Backend) -> _Statements:
    return _SQLITE if backend.dialect == "sqlite" else _postgres_statements()


def content_hash(path: Path) -> str | None:
    """The hash that tells a migration file's content, whatever its line endings; ``None`` when
    the file cannot be read."""
    try:
        with open(path, "rb") as file:
            content = file.read()
    except OSError:
        return None
    if b"\r" in content:
        content = content.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
    return hashlib.sha256(content).hexdigest()


class BaseMigrationStore(ABC):
    """Keeps the records of applied migrations."""

    @abstractmethod
    def fetch_migrations(self) -> list[MigrationFile]:
        """Return the applied migrations, oldest first."""

    @abstractmethod
    def save_migration(self, migration: MigrationFile) -> None:
        """Record ``migration`` as applied."""

    @abstractmethod
    def delete_migration(self, migration: MigrationFile) -> None:
        """Record ``migration`` as no longer applied."""


class AsyncBaseMigrationStore(ABC):
    """The asynchronous variant of ``BaseMigrationStore``: every operation is awaited."""

    @abstractmethod
    async def fetch_migrations(self) -> list[MigrationFile]:
        """Return the applied migrations, oldest first."""

    @abstractmethod
    async def save_migration(self, migration: MigrationFile) -> None:
        """Record ``migration`` as applied."""

    @abstractmethod
    async def delete_migration(self, migration: MigrationFile) -> None:
        """Record ``migration`` as no longer applied."""


Step = tuple[Any, Sequence[object]]
#: The statements of one store operation; each is sent the rows of the one before.
Steps = Generator[Step, list[Any], None]


def _table_steps(statements: _Statements) -> Steps:
    yield statements.create, ()
    if not (yield statements.has_hash, () if statements is _SQLITE else (TABLE_NAME,)):
        yield statements.add_hash, ()


def _fetch_steps(statements: _Statements) -> Steps:
    yield from _table_steps(statements)
    yield statements.select, ()


def _records(rows: Sequence[Sequence[Any]]) -> list[MigrationFile]:
    # The recorded name is the file's; the folder is where it was applied from, kept for people
    # to read (the command line finds each record's file in its own checkout).
    return [
        MigrationFile(
            path=_with_name(Path(path), name),
            type=ModuleTypes(type_),
            number=number,
            module=module,
            content_hash=hashed,
        )
        for path, name, type_, number, module, hashed in rows
    ]


def _with_name(path: Path, name: str) -> Path:
    return path if path.name == name else path.with_name(name)


def _type_value(module_type: object) -> str:
    # ModuleTypes(member) is the member itself, reached through the enumeration's Python-level
    # call; a member's value is read directly.
    if type(module_type) is ModuleTypes:
        return module_type.value
    return ModuleTypes(module_type).value


def _absolute(path: object) -> Path:
    if type(path) is not _PATH_TYPE:
        path = Path(path)  # type: ignore[arg-type]
    # (A path of the concrete type is used as it is: copying it gives the same text, parsed anew.)
    return path.absolute()  # type: ignore[union-attr]


def _save_steps(statements: _Statements, migration: MigrationFile) -> Steps:
    # The record keeps the file's name and the hash of its content: that is how a later run tells
    # the file in its own checkout, wherever the checkout is; the path is kept for people to read.
    path = _absolute(migration.path)
    values = (
        _type_value(migration.type),
        migration.module,
        migration.number,
        path.name,
        str(path),
        statements.applied_at(datetime.now(UTC)),
        migration.content_hash or content_hash(path),
    )
    yield from _table_steps(statements)
    yield statements.insert, values


def _delete_steps(statements: _Statements, migration: MigrationFile) -> Steps:
    values = (_type_value(migration.type), migration.module, migration.number)
    yield from _table_steps(statements)
    yield statements.delete, values


def _update_steps(statements: _Statements, migration: MigrationFile, file: MigrationFile) -> Steps:
    path = _absolute(file.path)
    values = (
        file.number,
        path.name,
        str(path),
        file.content_hash or content_hash(path),
        _type_value(migration.type),
        migration.module,
        migration.number,
        Path(migration.path).name,
    )
    yield from _table_steps(statements)
    yield statements.update, values


def _run(connection: Any, steps: Steps) -> list[Any]:
    """Execute ``steps`` on a synchronous connection; returns the rows of the last one."""
    rows: list[Any] = []
    try:
        query, values = next(steps)
        while True:
            cursor = connection.execute(query, values) if values else connection.execute(query)
            rows = cursor.fetchall() if cursor.description else []
            query, values = steps.send(rows)
    except StopIteration:
        return rows


async def _run_async(connection: Any, steps: Steps) -> list[Any]:
    """Execute ``steps`` on an asynchronous connection; returns the rows of the last one."""
    rows: list[Any] = []
    try:
        query, values = next(steps)
        while True:
            cursor = await (connection.execute(query, values) if values else connection.execute(query))
            rows = await cursor.fetchall() if cursor.description else []
            query, values = steps.send(rows)
    except StopIteration:
        return rows


class FileMigrationStore(BaseMigrationStore):
    """Applied migration files, kept in the framework database."""

    def fetch_migrations(self) -> list[MigrationFile]:
        with transaction_scope() as connection:
            return _records(_run(connection, _fetch_steps(_statements(get_backend()))))

    def save_migration(self, migration: MigrationFile) -> None:
        with transaction_scope() as connection:
            _run(connection, _save_steps(_statements(get_backend()), migration))

    def delete_migration(self, migration: MigrationFile) -> None:
        with transaction_scope() as connection:
            _run(connection, _delete_steps(_statements(get_backend()), migration))

    def update_migration(self, migration: MigrationFile, file: MigrationFile) -> None:
        """Make the applied record ``migration`` the record of ``file``: its number, name and
        content hash (a file renumbered after it was applied, or a record that had no hash)."""
        with transaction_scope() as connection:
            _run(connection, _update_steps(_statements(get_backend()), migration, file))


class AsyncFileMigrationStore(AsyncBaseMigrationStore):
    """The asynchronous twin of ``FileMigrationStore``."""

    async def fetch_migrations(self) -> list[MigrationFile]:
        async with async_transaction_scope() as connection:
            return _records(await self._run(connection, _fetch_steps))

    async def save_migration(self, migration: MigrationFile) -> None:
        async with async_transaction_scope() as connection:
            await self._run(connection, lambda statements: _save_steps(statements, migration))

    async def delete_migration(self, migration: MigrationFile) -> None:
        async with async_transaction_scope() as connection:
            await self._run(connection, lambda statements: _delete_steps(statements, migration))

    async def update_migration(self, migration: MigrationFile, file: MigrationFile) -> None:
        """The asynchronous twin of ``FileMigrationStore.update_migration``."""
        async with async_transaction_scope() as connection:
            await self._run(connection, lambda statements: _update_steps(statements, migration, file))

    @staticmethod
    async def _run(connection: Any, steps: Callable[[_Statements], Steps]) -> list[Any]:
        backend = get_backend()
        planned = steps(_statements(backend))
        if backend.asynchronous:
            return await _run_async(connection, planned)
        return _run(connection, planned)


def store_exists() -> bool:
    """Whether the framework database holds the store's table; creates neither of them."""
    return get_backend().has_table(TABLE_NAME)
