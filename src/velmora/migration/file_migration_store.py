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
from abc import ABC, abstractmethod
from collections.abc import Callable, Sequence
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
    applied_at TEXT NOT NULL
)
"""
_SELECT = f"SELECT path, type, number, module FROM {TABLE_NAME} ORDER BY id"
_INSERT = (
    f"INSERT INTO {TABLE_NAME} (type, module, number, name, path, applied_at) " "VALUES (?, ?, ?, ?, ?, ?)"
)
_DELETE = f"DELETE FROM {TABLE_NAME} WHERE type = ? AND module IS ? AND number = ?"


@dataclass(frozen=True, slots=True)
class _Statements:
    """The store's statements in one dialect."""

    create: Any
    select: Any
    insert: Any
    delete: Any
    #: The value of ``applied_at`` for a moment.
    applied_at: Callable[[datetime], object]


_SQLITE = _Statements(_CREATE_TABLE, _SELECT, _INSERT, _DELETE, datetime.isoformat)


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
            applied_at timestamptz NOT NULL
        )
        """
    ).format(table)
    return _Statements(
        create=create,
        select=sql.SQL("SELECT path, type, number, module FROM {} ORDER BY id").format(table),
        insert=sql.SQL(
            "INSERT INTO {} (type, module, number, name, path, applied_at) VALUES (%s, %s, %s, %s, %s, %s)"
        ).format(table),
        delete=sql.SQL("DELETE FROM {} WHERE type = %s AND module IS NOT DISTINCT FROM %s AND number = %s").format(
            table
        ),
        applied_at=lambda moment: moment,
    )


def _statements(backend: Backend) -> _Statements:
    return _SQLITE if backend.dialect == "sqlite" else _postgres_statements()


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


def _fetch_steps(statements: _Statements) -> list[Step]:
    return [(statements.create, ()), (statements.select, ())]


def _records(rows: Sequence[Sequence[Any]]) -> list[MigrationFile]:
    return [
        MigrationFile(path=Path(path), type=ModuleTypes(type_), number=number, module=module)
        for path, type_, number, module in rows
    ]


def _type_value(module_type: object) -> str:
    # ModuleTypes(member) is the member itself, reached through the enumeration's Python-level
    # call; a member's value is read directly.
    if type(module_type) is ModuleTypes:
        return module_type.value
    return ModuleTypes(module_type).value


def _save_steps(statements: _Statements, migration: MigrationFile) -> list[Step]:
    # The path is kept absolute: reverting a migration later reads its file from this path,
    # whatever the working directory is by then.
    path = migration.path
    if type(path) is not _PATH_TYPE:
        path = Path(path)
    # (A path of the concrete type is used as it is: copying it gives the same text, parsed anew.)
    path = path.absolute()
    values = (
        _type_value(migration.type),
        migration.module,
        migration.number,
        path.name,
        str(path),
        statements.applied_at(datetime.now(UTC)),
    )
    return [(statements.create, ()), (statements.insert, values)]


def _delete_steps(statements: _Statements, migration: MigrationFile) -> list[Step]:
    values = (_type_value(migration.type), migration.module, migration.number)
    return [(statements.create, ()), (statements.delete, values)]


def _run(connection: Any, steps: list[Step]) -> list[Any]:
    """Execute ``steps`` on a synchronous connection; returns the rows of the last one."""
    rows: list[Any] = []
    for query, values in steps:
        cursor = connection.execute(query, values) if values else connection.execute(query)
        rows = cursor.fetchall() if cursor.description else []
    return rows


async def _run_async(connection: Any, steps: list[Step]) -> list[Any]:
    """Execute ``steps`` on an asynchronous connection; returns the rows of the last one."""
    rows: list[Any] = []
    for query, values in steps:
        cursor = await (connection.execute(query, values) if values else connection.execute(query))
        rows = await cursor.fetchall() if cursor.description else []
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

    @staticmethod
    async def _run(connection: Any, steps: Callable[[_Statements], list[Step]]) -> list[Any]:
        backend = get_backend()
        planned = steps(_statements(backend))
        if backend.asynchronous:
            return await _run_async(connection, planned)
        return _run(connection, planned)


def store_exists() -> bool:
    """Whether the framework database holds the store's table; creates neither of them."""
    return get_backend().has_table(TABLE_NAME)
