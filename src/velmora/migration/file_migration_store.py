"""Migration stores: the record of which migrations are applied.

``FileMigrationStore`` keeps one row per applied migration file in the table
``velmora_migrations`` of the framework database, whichever backend the settings choose (a
SQLite file, or a PostgreSQL database, where the applied time is a ``timestamptz``). Each call
runs in a transaction scope: inside an open scope (a migration run) it joins that transaction,
outside one it is atomic on its own; in a run of the per-migration mode, each record commits
with its migration (``velmora_data.migration_runs``). The table is made (and a table of an earlier version
upgraded) by the first operation on a connection, and again only after a rollback may have undone
it. ``AsyncFileMigrationStore`` does the same in an asynchronous scope: on PostgreSQL it awaits the
asynchronous connection, on SQLite it runs the quick local file operations directly on the event
loop.
"""

from __future__ import annotations

import functools
import hashlib
import time
import weakref
from abc import ABC, abstractmethod
from collections.abc import Callable, Generator, Sequence
from dataclasses import dataclass
from datetime import UTC, datetime
from pathlib import Path
from typing import Any

from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.utils import read_file
from velmora_data.database import Backend, get_backend
from velmora_data.migration_runs import async_commit_migration, commit_migration
from velmora_data.transactions import async_transaction_scope, execute_in_scope, transaction_scope

TABLE_NAME = "velmora_migrations"
# The table's name in SQLite's statements, quoted as every name the framework puts in SQL.
_TABLE = '"' + TABLE_NAME + '"'
_PATH_TYPE = type(Path())

_CREATE_TABLE = f"""
CREATE TABLE IF NOT EXISTS {_TABLE} (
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
_SELECT = f"SELECT path, name, type, number, module, content_hash FROM {_TABLE} ORDER BY id"
_INSERT = (
    f"INSERT INTO {_TABLE} (type, module, number, name, path, applied_at, content_hash) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)"
)
_DELETE = f"DELETE FROM {_TABLE} WHERE type = ? AND module IS ? AND number = ?"
_UPDATE = (
    f"UPDATE {_TABLE} SET number = ?, name = ?, path = ?, content_hash = ? "
    "WHERE type = ? AND module IS ? AND number = ? AND name = ?"
)
# What tells the store's state on SQLite (only there is it read), around each commit of a
# per-migration run:
# the database is free between two of its transactions, and a record another run writes or
# deletes then changes it.
_STATE = f"SELECT max(id), count(*) FROM {_TABLE}"
# A store made before records kept their content hash lacks that column; it is added on first use.
_HAS_HASH = f"SELECT 1 FROM pragma_table_info('{TABLE_NAME}') WHERE name = 'content_hash'"
_ADD_HASH = f"ALTER TABLE {_TABLE} ADD COLUMN content_hash TEXT NULL"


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
    #: The value of ``applied_at`` for now.
    applied_now: Callable[[], object]


# The text of the second that was last asked for, up to its seconds: a run saves many records in
# one second, and formatting a time zone's offset costs more than the rest of a save's values.
_second_text: tuple[int, str] = (-1, "")


def _sqlite_applied_now() -> str:
    """``datetime.now(UTC).isoformat()``, the same text, worked out from the clock's second."""
    global _second_text
    seconds, nanoseconds = divmod(time.time_ns(), 1_000_000_000)
    if _second_text[0] != seconds:
        _second_text = (seconds, datetime.fromtimestamp(seconds, UTC).isoformat()[:19])
    microseconds = nanoseconds // 1000
    if microseconds:
        return f"{_second_text[1]}.{microseconds:06d}+00:00"
    return _second_text[1] + "+00:00"


_SQLITE = _Statements(
    _CREATE_TABLE, _HAS_HASH, _ADD_HASH, _SELECT, _INSERT, _DELETE, _UPDATE, _sqlite_applied_now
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
        applied_now=functools.partial(datetime.now, UTC),
    )


def _statements(backend: Backend) -> _Statements:
    return _SQLITE if backend.dialect == "sqlite" else _postgres_statements()


def content_hash(path: Path) -> str | None:
    """The hash that tells a migration file's content, whatever its line endings; ``None`` when
    the file cannot be read."""
    try:
        content = read_file(path)
    except OSError:
        return None
    return hash_content(content)


#: The path of the migration file the executor managers' own ``get_migration_class`` loaded last
#: within a run, and the bytes it read (None once no run goes on): a run saves each migration right
#: after loading it, and its record takes the hash of what the run executed without reading the
#: file again. Matched by the identity of the record's path, so a record of another load, or a path
#: made anew, reads the file.
_last_loaded: tuple[object, bytes] | None = None


def _record_hash(migration: MigrationFile, path: Path) -> str | None:
    """The content hash a record of ``migration`` (found at ``path``) keeps."""
    if migration.content_hash:
        return migration.content_hash
    loaded = _last_loaded
    if loaded is not None and loaded[0] is migration.path:
        return hash_content(loaded[1])
    return content_hash(path)


def hash_content(content: bytes) -> str:
    """``content_hash`` of a file that holds ``content``."""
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
Steps = Generator[Step, list[Any], list[Any]]
#: A store operation: its statements in a dialect.
Operation = Callable[[_Statements], Steps]

# The connections on which the store's table is known to be there, made and upgraded, each with
# the backend's count of rolled-back scopes on it at that time: a later rollback may have taken
# the table along, and then it is made again. So the table is made once per connection, not
# before every statement.
_table_ready: weakref.WeakKeyDictionary[Any, int] = weakref.WeakKeyDictionary()


def _table_steps(statements: _Statements) -> Generator[Step, list[Any], None]:
    yield statements.create, ()
    if not (yield statements.has_hash, () if statements is _SQLITE else (TABLE_NAME,)):
        yield statements.add_hash, ()


def _rollbacks(backend: Backend, asynchronous: bool) -> int:
    return backend.async_rollbacks if asynchronous else backend.rollbacks  # type: ignore[attr-defined]


def _is_ready(backend: Backend, connection: Any, asynchronous: bool) -> bool:
    return _table_ready.get(connection) == _rollbacks(backend, asynchronous)


def _operation_steps(
    backend: Backend, connection: Any, ready: bool, asynchronous: bool, operation: Operation
) -> Steps:
    """The statements of ``operation``, after those that make the table when it may be missing."""
    statements = _statements(backend)
    if ready:
        return operation(statements)
    return _after_table_steps(backend, connection, asynchronous, statements, operation)


def _after_table_steps(
    backend: Backend, connection: Any, asynchronous: bool, statements: _Statements, operation: Operation
) -> Steps:
    yield from _table_steps(statements)
    _table_ready[connection] = _rollbacks(backend, asynchronous)
    return (yield from operation(statements))


def _select_steps(statements: _Statements) -> Steps:
    return (yield statements.select, ())


#: The module types by their stored text: a lookup, where calling the enumeration goes through
#: its Python-level machinery for every record of a fetch.
_MODULE_TYPES = {member.value: member for member in ModuleTypes}


def _records(rows: Sequence[Sequence[Any]]) -> list[MigrationFile]:
    # The recorded name is the file's; the folder is where it was applied from, kept for people
    # to read (the command line finds each record's file in its own checkout).
    return [
        MigrationFile(
            path=_with_name(path, name),
            type=_MODULE_TYPES.get(type_) or ModuleTypes(type_),
            number=number,
            module=module,
            content_hash=hashed,
        )
        for path, name, type_, number, module, hashed in rows
    ]


def _with_name(text: str, name: str) -> Path:
    path = Path(text)
    # A path whose text ends in the name, after a separator, has that name: told without parsing
    # the path (the recorded path always ends so, unless the file was renamed since).
    if text.endswith(name) and text[-len(name) - 1 : -len(name)] == "/" and "/" not in name and name not in (".", ".."):
        return path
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
    # (A path of the concrete type is used as it is: copying it gives the same text, parsed anew;
    # an absolute one is its own absolute form.)
    if path.is_absolute():  # type: ignore[union-attr]
        return path  # type: ignore[return-value]
    return path.absolute()  # type: ignore[union-attr]


def _save_values(backend: Backend, migration: MigrationFile) -> tuple[object, ...]:
    # The record keeps the file's name and the hash of its content: that is how a later run tells
    # the file in its own checkout, wherever the checkout is; the path is kept for people to read.
    # The values are worked out before the transaction scope opens, so that its body is the one
    # statement.
    path = _absolute(migration.path)
    return (
        _type_value(migration.type),
        migration.module,
        migration.number,
        path.name,
        str(path),
        _statements(backend).applied_now(),
        _record_hash(migration, path),
    )


def _delete_values(migration: MigrationFile) -> tuple[object, ...]:
    return (_type_value(migration.type), migration.module, migration.number)


def _save_steps(migration: MigrationFile) -> Operation:
    values = _save_values(get_backend(), migration)

    def steps(statements: _Statements) -> Steps:
        return (yield statements.insert, values)

    return steps


def _delete_steps(migration: MigrationFile) -> Operation:
    values = _delete_values(migration)

    def steps(statements: _Statements) -> Steps:
        return (yield statements.delete, values)

    return steps


def _update_steps(migration: MigrationFile, file: MigrationFile) -> Operation:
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

    def steps(statements: _Statements) -> Steps:
        return (yield statements.update, values)

    return steps


def _perform(operation: Operation) -> list[Any]:
    """Carry out ``operation`` on the synchronous connection, in a transaction scope; returns the
    rows of its last statement."""
    backend = get_backend()
    ready = _is_ready(backend, backend.connection, False)
    # Once the table is there, each operation is one statement: inside a run it needs no
    # savepoint of its own where a failed statement undoes only itself.
    with transaction_scope(one_statement=ready) as connection:
        return _run(connection, _operation_steps(backend, connection, ready, False, operation))


def _perform_statement(statement_of: Callable[[_Statements], Any], values: Sequence[object]) -> None:
    """Carry out one statement of the store, ``statement_of`` its dialect's statements, with
    ``values``: as ``_perform`` does, but once the table is there without the steps between (a
    run saves every migration it applies so)."""
    backend = get_backend()
    if not _is_ready(backend, backend.connection, False):
        _perform(lambda statements: _one_statement_steps(statement_of(statements), values))
        return
    execute_in_scope(statement_of(_statements(backend)), values)


def _one_statement_steps(statement: Any, values: Sequence[object]) -> Steps:
    return (yield statement, values)


def _insert_of(statements: _Statements) -> Any:
    return statements.insert


def _delete_of(statements: _Statements) -> Any:
    return statements.delete


async def _perform_async(operation: Operation) -> list[Any]:
    """The asynchronous twin of ``_perform``: on PostgreSQL, on the asynchronous connection."""
    backend = get_backend()
    if not backend.asynchronous:
        # On SQLite asynchronous work runs on the one connection, in its synchronous scopes.
        return _perform(operation)
    async with async_transaction_scope() as connection:
        ready = _is_ready(backend, connection, True)
        return await _run_async(connection, _operation_steps(backend, connection, ready, True, operation))


def _run(connection: Any, steps: Steps) -> list[Any]:
    """Execute ``steps`` on a synchronous connection; returns the rows of the last one."""
    try:
        query, values = next(steps)
        while True:
            cursor = connection.execute(query, values) if values else connection.execute(query)
            query, values = steps.send(cursor.fetchall() if cursor.description else [])
    except StopIteration as finished:
        return finished.value  # type: ignore[no-any-return]


async def _run_async(connection: Any, steps: Steps) -> list[Any]:
    """Execute ``steps`` on an asynchronous connection; returns the rows of the last one."""
    try:
        query, values = next(steps)
        while True:
            cursor = await (connection.execute(query, values) if values else connection.execute(query))
            query, values = steps.send(await cursor.fetchall() if cursor.description else [])
    except StopIteration as finished:
        return finished.value  # type: ignore[no-any-return]


#: What a per-migration run keeps of each migration it commits: the record and one of these.
APPLIED, REVERTED = "applied", "reverted"


class FileMigrationStore(BaseMigrationStore):
    """Applied migration files, kept in the framework database."""

    def fetch_migrations(self) -> list[MigrationFile]:
        return _records(_perform(_select_steps))

    def save_migration(self, migration: MigrationFile) -> None:
        _perform_statement(_insert_of, _save_values(get_backend(), migration))
        # In a per-migration run the migration commits with its record here.
        commit_migration((migration, APPLIED), _STATE)

    def delete_migration(self, migration: MigrationFile) -> None:
        _perform_statement(_delete_of, _delete_values(migration))
        commit_migration((migration, REVERTED), _STATE)

    def update_migration(self, migration: MigrationFile, file: MigrationFile) -> None:
        """Make the applied record ``migration`` the record of ``file``: its number, name and
        content hash (a file renumbered after it was applied, or a record that had no hash)."""
        _perform(_update_steps(migration, file))


class AsyncFileMigrationStore(AsyncBaseMigrationStore):
    """The asynchronous twin of ``FileMigrationStore``."""

    async def fetch_migrations(self) -> list[MigrationFile]:
        return _records(await _perform_async(_select_steps))

    async def save_migration(self, migration: MigrationFile) -> None:
        await _perform_async(_save_steps(migration))
        await async_commit_migration((migration, APPLIED), _STATE)

    async def delete_migration(self, migration: MigrationFile) -> None:
        await _perform_async(_delete_steps(migration))
        await async_commit_migration((migration, REVERTED), _STATE)

    async def update_migration(self, migration: MigrationFile, file: MigrationFile) -> None:
        """The asynchronous twin of ``FileMigrationStore.update_migration``."""
        await _perform_async(_update_steps(migration, file))


def store_exists() -> bool:
    """Whether the framework database holds the store's table; creates neither of them."""
    return get_backend().has_table(TABLE_NAME)
