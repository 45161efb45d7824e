"""The migration lock: one migrate or makemigrations run at a time per database.

``migration_lock()`` is held from before a run reads the migration store until the run commits.
It is the run's outermost transaction; every transaction the run opens inside joins it, so the
lock and the run's work end together.

- On SQLite the transaction opens with ``BEGIN IMMEDIATE``: that takes the database's write
  lock, so a second run waits (up to ``settings.lock_timeout`` seconds) at its own ``BEGIN
  IMMEDIATE``, and reads the store only after the first run has committed.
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
"""

from __future__ import annotations

import sqlite3
from collections.abc import AsyncIterator, Iterator
from contextlib import ExitStack, asynccontextmanager, contextmanager
from typing import Any

from velmora.configs import main as config
from velmora_data.database import Backend, get_backend
from velmora_data.transactions import async_transaction_scope, transaction_scope


class MigrationLockTimeout(RuntimeError):
    """Another run held the migration lock for longer than the timeout."""


def _timeout_error(backend: Backend, waited: float) -> MigrationLockTimeout:
    return MigrationLockTimeout(
        f"{backend.label}: another velmora run holds the migration lock "
        f"(waited {waited:g} s; raise VELMORA_LOCK_TIMEOUT to wait longer)"
    )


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
    backend = get_backend()
    connection = backend.connection
    _check_outermost(backend.transaction_depth)
    waited = _waiting_time(timeout)
    if backend.dialect != "sqlite":
        with transaction_scope() as connection:
            _take_advisory_lock(backend, connection, waited)
            yield connection
        return
    connection.execute(f"PRAGMA busy_timeout = {max(0, int(waited * 1000))}")
    with ExitStack() as scope:
        try:
            scope.enter_context(transaction_scope())
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) and "busy" not in str(error):
                raise
            raise _timeout_error(backend, waited) from error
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
    _check_outermost(backend.async_transaction_depth)
    waited = _waiting_time(timeout)
    async with async_transaction_scope() as connection:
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
