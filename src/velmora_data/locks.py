"""The migration lock: one migrate or makemigrations run at a time per database.

``migration_lock()`` is held from before a run reads the migration store until the run commits.
On SQLite it is the run's outermost transaction, opened with ``BEGIN IMMEDIATE``: that takes
the database's write lock, so a second run waits (up to ``settings.lock_timeout`` seconds) at
its own ``BEGIN IMMEDIATE``, and reads the store only after the first run has committed. Every
transaction the run opens inside joins this one, so the lock and the run's work end together.

API callers wrap the whole run::

    with migration_lock():
        manager.execute()            # or: await manager.execute() for the async manager
"""

from __future__ import annotations

import sqlite3
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager

from velmora.configs import main as config
from velmora_data.database import Connection, get_connection
from velmora_data.transactions import transaction_scope


class MigrationLockTimeout(RuntimeError):
    """Another run held the migration lock for longer than the timeout."""


@contextmanager
def migration_lock(timeout: float | None = None) -> Iterator[Connection]:
    """Hold the migration lock for the body; yields the framework database connection.

    ``timeout`` defaults to ``settings.lock_timeout``. The lock must be the outermost
    transaction of the run: taking it inside an open transaction is refused.
    """
    connection = get_connection()
    if connection.transaction_depth:
        raise RuntimeError("migration_lock() must be taken before any transaction of the run opens")
    waited = float(config.settings.lock_timeout if timeout is None else timeout)
    connection.execute(f"PRAGMA busy_timeout = {max(0, int(waited * 1000))}")
    with ExitStack() as scope:
        try:
            scope.enter_context(transaction_scope())
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) and "busy" not in str(error):
                raise
            raise MigrationLockTimeout(
                f"{connection.path}: another velmora run holds the migration lock "
                f"(waited {waited:g} s; raise VELMORA_LOCK_TIMEOUT to wait longer)"
            ) from error
        yield connection
