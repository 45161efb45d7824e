"""The migration lock: one migrate run at a time per database; the folder lock: one makemigrations
run at a time per migrations folder.

``migration_lock()`` is held from before a run reads the migration store until the run commits.
It is the run's outermost transaction; every transaction the run opens inside joins it, so the
lock and the run's work end together.

- On SQLite the transaction opens with ``BEGIN IMMEDIATE``: that takes the database's write
  lock, so a second run waits (up to ``settings.lock_timeout`` seconds) at its own ``BEGIN
  IMMEDIATE``, and reads the store only after the first run has committed. An application's
  write transaction holds the same lock, so a run that holds it also holds a shared ``flock`` on
  a file beside the database (``<database>-velmora-run``, removed at the run's end): a run that
  gave up waiting tells from it whether another velmora run or some other connection held the
  database, and says which.
- On PostgreSQL the transaction's first statement takes a transaction-level advisory lock with
  a fixed key (``pg_advisory_xact_lock``), so runs from any number of machines serialize in
  the same way; ``settings.lock_timeout`` becomes the transaction's ``lock_timeout``.

API callers wrap the whole run::

    with migration_lock():
        manager.execute()

    async with async_migration_lock():   # for the asynchronous manager
        await manager.execute()

On SQLite both run on the one connection, so an asynchronous run may also take the lock with
``with migration_lock():``. On PostgreSQL an asynchronous run works on the asynchronous
connection, a session of its own, and needs ``async_migration_lock()``.

``last_run()`` is the transaction of the last run that took the migration lock in this process;
its ``committed`` tells whether the run's work was kept, also when an interrupt came right after
the commit.

``migrations_folder_lock(folder)`` serializes the runs that write migration files into one
folder, whatever database each of them is set to: the next number comes from the files there.
It is an advisory lock (``flock``) on the directory that holds the folder, since the folder itself
may not exist yet (the first run creates it). ``makemigrations_lock(folder)`` is what a
makemigrations run holds: the folder's lock, then the migration lock of its database, since
making migrations is a transaction on the database too (its replay of the migrations rolls back).
A makemigrations run leaves the database as it was: one that does not exist is not made (there is
nothing in it to lock), whether the run writes a file, refuses or fails.
"""

from __future__ import annotations

import os
import sqlite3
import time
from collections.abc import AsyncIterator, Iterator
from contextlib import ExitStack, asynccontextmanager, contextmanager, suppress
from pathlib import Path
from typing import Any, Protocol

from velmora.configs import main as config
from velmora_data.database import Backend, SQLiteBackend, get_backend, without_making_the_database
from velmora_data.transactions import async_transaction_scope, transaction_scope

#: The error codes of SQLite's "another connection holds the lock" (extended codes keep them in
#: their low byte: SQLITE_BUSY_SNAPSHOT, SQLITE_LOCKED_SHAREDCACHE, ...).
_BUSY_CODES = frozenset({sqlite3.SQLITE_BUSY, sqlite3.SQLITE_LOCKED})

#: How long a run waiting for the folder lock sleeps between two tries.
_FOLDER_LOCK_POLL = 0.02


class MigrationLockTimeout(RuntimeError):
    """Another run held the migration lock for longer than the timeout."""


class MigrationsFolderLockTimeout(MigrationLockTimeout):
    """Another run held the lock of the migrations folder ``path`` for longer than the timeout."""

    def __init__(self, path: Path, problem: str) -> None:
        super().__init__(f"{path}: {problem}")
        self.path = path
        self.problem = problem


class TableLockTimeout(RuntimeError):
    """A schema statement of the run could not lock its table in time, however often it tried;
    ``wait`` (a ``table_lock_waits.TableLockWait``) names the table and the sessions holding it."""

    def __init__(self, message: str, wait: Any) -> None:
        super().__init__(message)
        self.wait = wait


def _timeout_error(backend: Backend, waited: float) -> MigrationLockTimeout:
    return MigrationLockTimeout(
        f"{backend.label}: another velmora run holds the migration lock "
        f"(waited {waited:g} s; raise VELMORA_LOCK_TIMEOUT to wait longer)"
    )


def _busy_error(backend: Backend, waited: float) -> MigrationLockTimeout:
    """The error of a SQLite run that gave up waiting for the database's write lock."""
    if _held_by_a_run(_run_marker(backend)):
        return _timeout_error(backend, waited)
    return MigrationLockTimeout(
        f"{backend.label}: the database is locked by another connection (an application's write "
        f"transaction?), not by a velmora run (waited {waited:g} s; raise VELMORA_LOCK_TIMEOUT to wait longer)"
    )


def _run_marker(backend: Backend) -> Path:
    assert isinstance(backend, SQLiteBackend)
    return Path(f"{backend.path}-velmora-run")


def _held_by_a_run(marker: Path) -> bool:
    import fcntl

    try:
        descriptor = os.open(marker, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(descriptor)
    return False


@contextmanager
def _marking_the_run(backend: Backend) -> Iterator[None]:
    """Hold the file that tells a run from other connections holding the SQLite database.

    Only for a database file that exists (an empty stand-in in memory is nobody else's). The
    marker only words the message of a run that gave up waiting, so where it cannot be made (a
    directory one may not write to) the run goes on without it.
    """
    import fcntl

    assert isinstance(backend, SQLiteBackend)
    marker = _run_marker(backend)
    descriptor = None
    if backend.path.exists():
        try:
            descriptor = os.open(marker, os.O_RDWR | os.O_CREAT, 0o644)
            fcntl.flock(descriptor, fcntl.LOCK_SH)
        except OSError:
            if descriptor is not None:
                os.close(descriptor)
            descriptor = None
    try:
        yield
    finally:
        if descriptor is not None:
            # Removed while the run still holds the write lock, so no other run holds it yet.
            with suppress(OSError):
                marker.unlink()
            os.close(descriptor)


class RunTransaction(Protocol):
    """The transaction of a run under the migration lock."""

    committed: bool


_last_run: RunTransaction | None = None


def last_run() -> RunTransaction | None:
    """The transaction of the last run that took the migration lock in this process, if any."""
    return _last_run


def _is_busy(error: sqlite3.OperationalError) -> bool:
    code = getattr(error, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in _BUSY_CODES


def _waiting_time(timeout: float | None) -> float:
    return float(config.settings.lock_timeout if timeout is None else timeout)


def _check_outermost(depth: int) -> None:
    if depth:
        raise RuntimeError("migration_lock() must be taken before any transaction of the run opens")


@contextmanager
def migration_lock(timeout: float | None = None) -> Iterator[Any]:
    """Hold the migration lock for the body; yields the framework database connection.

    ``timeout`` defaults to ``settings.lock_timeout``. The lock must be the outermost
    transaction of the run: taking it inside an open transaction is refused.
    """
    global _last_run
    backend = get_backend()
    connection = backend.connection
    _check_outermost(backend.transaction_depth)
    waited = _waiting_time(timeout)
    run = transaction_scope()
    if backend.dialect != "sqlite":
        with run as connection:
            _last_run = run
            _take_advisory_lock(backend, connection, waited)
            yield connection
        return
    connection.execute(f"PRAGMA busy_timeout = {max(0, int(waited * 1000))}")
    with ExitStack() as scope:
        try:
            scope.enter_context(run)
        except sqlite3.OperationalError as error:
            if not _is_busy(error):
                raise
            raise _busy_error(backend, waited) from error
        _last_run = run
        # Let go of before the run's transaction ends (the stack unwinds in reverse).
        scope.enter_context(_marking_the_run(backend))
        yield connection


@asynccontextmanager
async def async_migration_lock(timeout: float | None = None) -> AsyncIterator[Any]:
    """The asynchronous twin of ``migration_lock``, for runs of the asynchronous manager."""
    backend = get_backend()
    if not backend.asynchronous:
        with migration_lock(timeout) as connection:
            yield connection
        return
    from psycopg import errors

    from velmora_data.postgres import PostgresBackend, migration_lock_steps

    assert isinstance(backend, PostgresBackend)
    global _last_run
    _check_outermost(backend.async_transaction_depth)
    waited = _waiting_time(timeout)
    run = async_transaction_scope()
    async with run as connection:
        _last_run = run
        row = None
        try:
            for query, parameters in migration_lock_steps(waited):
                row = await (await connection.execute(query, parameters)).fetchone()
        except errors.LockNotAvailable as error:
            raise _timeout_error(backend, waited) from error
        if row is None or row[0] is not True:
            raise _timeout_error(backend, waited)
        yield connection


def _take_advisory_lock(backend: Backend, connection: Any, waited: float) -> None:
    from psycopg import errors

    from velmora_data.postgres import migration_lock_steps

    row = None
    try:
        for query, parameters in migration_lock_steps(waited):
            row = connection.execute(query, parameters).fetchone()
    except errors.LockNotAvailable as error:
        raise _timeout_error(backend, waited) from error
    if row is None or row[0] is not True:
        raise _timeout_error(backend, waited)


@contextmanager
def migrations_folder_lock(folder: Path, timeout: float | None = None) -> Iterator[None]:
    """Hold the lock of the migrations folder ``folder`` for the body.

    A second run on the same folder waits up to ``timeout`` seconds (``settings.lock_timeout`` by
    default), then fails with ``MigrationLockTimeout`` naming the folder.
    """
    import fcntl

    waited = _waiting_time(timeout)
    holder = _lock_holder(Path(folder))
    descriptor = os.open(holder, os.O_RDONLY)
    try:
        deadline = time.monotonic() + waited
        while True:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise MigrationsFolderLockTimeout(
                        Path(folder),
                        "another velmora run is writing a migration into this folder "
                        f"(waited {waited:g} s; raise VELMORA_LOCK_TIMEOUT to wait longer)",
                    ) from None
                time.sleep(_FOLDER_LOCK_POLL)
        yield
    finally:
        os.close(descriptor)  # releases the lock


def _lock_holder(folder: Path) -> Path:
    # The directory the folder is in, or, while that is missing too, its nearest existing ancestor.
    holder = folder.absolute().parent
    while not holder.is_dir() and holder != holder.parent:
        holder = holder.parent
    return holder


@contextmanager
def makemigrations_lock(folder: Path, timeout: float | None = None) -> Iterator[Any]:
    """Hold the lock of the migrations folder ``folder``, then the migration lock of the database.

    Always in that order (a migrate run takes only the second), so no two runs can each hold a
    lock the other one waits for. A SQLite database that does not exist is not made: the body
    works on an empty one in memory, which nothing else can hold.
    """
    with (
        migrations_folder_lock(folder, timeout),
        without_making_the_database(),
        migration_lock(timeout) as connection,
    ):
        yield connection
