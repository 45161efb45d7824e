"""Migration stores: the record of which migrations are applied.

``FileMigrationStore`` keeps one row per applied migration file in the table
``velmora_migrations`` of the framework database. Each call runs in a ``transaction_scope``:
inside an open scope (a migration run) it joins that transaction, outside one it is atomic on
its own.
"""

from __future__ import annotations

import sqlite3
from abc import ABC, abstractmethod
from datetime import UTC, datetime
from pathlib import Path

from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora_data.transactions import transaction_scope

TABLE_NAME = "velmora_migrations"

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


def _fetch(connection: sqlite3.Connection) -> list[MigrationFile]:
    connection.execute(_CREATE_TABLE)
    return [
        MigrationFile(path=Path(path), type=ModuleTypes(type_), number=number, module=module)
        for path, type_, number, module in connection.execute(_SELECT)
    ]


def _save(connection: sqlite3.Connection, migration: MigrationFile) -> None:
    # The path is kept absolute: reverting a migration later reads its file from this path,
    # whatever the working directory is by then.
    path = Path(migration.path).absolute()
    connection.execute(_CREATE_TABLE)
    connection.execute(
        _INSERT,
        (
            ModuleTypes(migration.type).value,
            migration.module,
            migration.number,
            path.name,
            str(path),
            datetime.now(UTC).isoformat(),
        ),
    )


def _delete(connection: sqlite3.Connection, migration: MigrationFile) -> None:
    connection.execute(_CREATE_TABLE)
    connection.execute(_DELETE, (ModuleTypes(migration.type).value, migration.module, migration.number))


class FileMigrationStore(BaseMigrationStore):
    """Applied migration files, kept in the framework database."""

    def fetch_migrations(self) -> list[MigrationFile]:
        with transaction_scope() as connection:
            return _fetch(connection)

    def save_migration(self, migration: MigrationFile) -> None:
        with transaction_scope() as connection:
            _save(connection, migration)

    def delete_migration(self, migration: MigrationFile) -> None:
        with transaction_scope() as connection:
            _delete(connection, migration)


class AsyncFileMigrationStore(AsyncBaseMigrationStore):
    """The asynchronous twin of ``FileMigrationStore``.

    SQLite calls are quick local file operations, so they run directly on the event loop.
    """

    async def fetch_migrations(self) -> list[MigrationFile]:
        with transaction_scope() as connection:
            return _fetch(connection)

    async def save_migration(self, migration: MigrationFile) -> None:
        with transaction_scope() as connection:
            _save(connection, migration)

    async def delete_migration(self, migration: MigrationFile) -> None:
        with transaction_scope() as connection:
            _delete(connection, migration)
