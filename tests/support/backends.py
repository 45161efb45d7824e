"""The databases of the back-end suite: SQLite, and PostgreSQL when a test server is given, each
looked at through connections of its own."""

from __future__ import annotations

import sqlite3
from collections.abc import Iterator
from contextlib import closing, contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

#: The column type of each kind of property, per backend (``json``: of several types; ``none``: of no
#: type); ``id`` is the primary key's.
COLUMN_TYPES = {
    "sqlite": {"id": "INTEGER", "string": "TEXT", "integer": "INTEGER", "number": "REAL", "boolean": "INTEGER",
               "object": "TEXT", "array": "TEXT", "json": "TEXT", "none": "TEXT"},
    "postgresql": {"id": "bigint", "string": "text", "integer": "bigint", "number": "double precision",
                   "boolean": "boolean", "object": "jsonb", "array": "jsonb", "json": "jsonb", "none": "text"},
}


def quoted(name: str) -> str:
    """``name`` as a quoted identifier, written as a user writes one by hand."""
    return '"' + name.replace('"', '""') + '"'


@dataclass
class Database:
    """The framework database of one test, looked at through connections of its own."""

    dialect: str
    path: Path | None = None
    url: str | None = None

    @property
    def env(self) -> dict[str, str]:
        """The variables that point the command line at this database."""
        if self.url:
            return {"VELMORA_DATABASE_URL": self.url}
        return {"VELMORA_DATABASE": str(self.path)}

    @property
    def placeholder(self) -> str:
        return "?" if self.dialect == "sqlite" else "%s"

    @contextmanager
    def _connect(self) -> Iterator[Any]:
        if self.dialect == "sqlite":
            with closing(sqlite3.connect(str(self.path))) as connection, connection:
                yield connection
        else:
            import psycopg

            with psycopg.connect(str(self.url)) as server:
                yield server

    def query(self, text: str, parameters: tuple[object, ...] = ()) -> list[tuple[Any, ...]]:
        """Run ``text`` in a transaction of its own, committed; returns its rows. Without parameters
        the text goes as it is (psycopg reads each ``%`` of a text sent with parameters)."""
        with self._connect() as connection:
            cursor = connection.execute(text, parameters) if parameters else connection.execute(text)
            return cursor.fetchall() if cursor.description else []

    def tables(self) -> list[str]:
        if self.dialect == "sqlite":
            found = self.query("SELECT name FROM sqlite_master WHERE type = 'table'")
        else:
            found = self.query(
                "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
            )
        return sorted(name for (name,) in found)

    def columns(self, table: str) -> dict[str, str]:
        """Column name to the JSON type it holds (``id`` for the primary key), as the database has it."""
        if self.dialect == "sqlite":
            found = [(name, kind) for _, name, kind, *_ in self.query(f"PRAGMA table_info({quoted(table)})")]
        else:
            found = self.query(
                "SELECT column_name, data_type FROM information_schema.columns "
                "WHERE table_schema = current_schema() AND table_name = %s",
                (table,),
            )
        return dict(found)

    def key(self, table: str) -> str:
        """The name of the table's primary key column (``id`` for a table without one)."""
        if self.dialect == "sqlite":
            found = [(name,) for _, name, _, _, _, pk in self.query(f"PRAGMA table_info({quoted(table)})") if pk]
        else:
            found = self.query(
                "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                "AND a.attnum = ANY (i.indkey) WHERE i.indisprimary AND i.indrelid = to_regclass(%s)",
                (quoted(table),),
            )
        return found[0][0] if len(found) == 1 else "id"

    def rows(self, table: str, *columns: str) -> list[tuple[Any, ...]]:
        """The rows of ``columns`` in the order of the table's primary key."""
        listed = ", ".join(quoted(name) for name in columns)
        return self.query(f"SELECT {listed} FROM {quoted(table)} ORDER BY {quoted(self.key(table))}")

    def store(self) -> list[tuple[str, int]]:
        if "velmora_migrations" not in self.tables():
            return []
        return [tuple(row) for row in self.query("SELECT type, number FROM velmora_migrations ORDER BY id")]

    def snapshot(self) -> list[object]:
        """Every table with its columns and rows."""
        found: list[object] = []
        for table in self.tables():
            columns = sorted(self.columns(table))
            found.append((table, columns, self.rows(table, *columns)))
        return found

    def typed(self, **columns: str) -> dict[str, str]:
        """The columns ``name=json_type`` as this backend types them, with the primary key."""
        types = COLUMN_TYPES[self.dialect]
        return {"id": types["id"], **{name: types[kind] for name, kind in columns.items()}}

    def executor(self, asynchronous: bool) -> Any:
        if self.dialect == "sqlite":
            from velmora.migration.executors import sqlite_executor

            if asynchronous:
                return sqlite_executor.AsyncSQLiteMigrationExecutor()
            return sqlite_executor.SQLiteMigrationExecutor()
        from velmora.migration.executors import postgres_executor

        if asynchronous:
            return postgres_executor.AsyncPostgresMigrationExecutor()
        return postgres_executor.PostgresMigrationExecutor()
