"""Waiting for table locks on PostgreSQL: briefly, a few times, naming the sessions that hold them.

A schema statement (``ALTER TABLE``, ``DROP TABLE``, ...) queues for its table's lock, and every
later statement on that table, the application's reads too, queues behind it. So the statements
an executor's flush sends wait at most ``settings.ddl_lock_timeout`` seconds (the flush's
``lock_timeout``, set for the flush and restored after it); then the flush leaves the queue:

- it goes back to a savepoint taken at its start, so the run's transaction survives and the
  flush's own table locks are let go while it pauses;
- it names the table and the sessions holding a lock on it (``pg_locks`` with
  ``pg_stat_activity``: pid, application_name, state and the start of the query) to the
  ``velmora`` logger and to the flush's listener (the command line prints it);
- it pauses (each pause twice the one before) and starts the flush again, up to ``ATTEMPTS``
  attempts; after the last one it raises ``TableLockTimeout``, which names the same.

A timeout of 0 makes one attempt that does not wait: PostgreSQL's ``lock_timeout`` of 0 means
waiting for ever, so the flush waits one millisecond. The wait for the migration lock (another
velmora run) is ``settings.lock_timeout``, a separate setting (see ``locks``).
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from typing import Any

import psycopg
from psycopg import errors, sql

from velmora_data.locks import TableLockTimeout

#: How many times a flush tries to take its table locks before the run fails.
ATTEMPTS = 3
#: How much of a blocking session's query a line shows.
_QUERY_SHOWN = 80

logger = logging.getLogger("velmora")
# A library logs to handlers the application installs; without any, the line would go to
# stderr through logging's last resort on top of the command line's own progress output.
logger.addHandler(logging.NullHandler())

_SAVEPOINT = sql.Identifier("velmora_table_locks")

#: The sessions other than this one holding a granted lock on the table ``%s`` of the current schema.
_BLOCKERS = sql.SQL(
    "SELECT a.pid, coalesce(a.application_name, ''), coalesce(a.state, ''), left(coalesce(a.query, ''), 400) "
    "FROM pg_catalog.pg_locks l "
    "JOIN pg_catalog.pg_class c ON c.oid = l.relation "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "JOIN pg_catalog.pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'relation' AND l.granted AND l.pid <> pg_backend_pid() "
    "AND l.database = (SELECT oid FROM pg_catalog.pg_database WHERE datname = current_database()) "
    "AND c.relname = %s AND n.nspname = current_schema() "
    "GROUP BY a.pid, a.application_name, a.state, a.query ORDER BY a.pid"
)


@dataclass(frozen=True, slots=True)
class BlockingSession:
    """A session holding a lock on the table a flush waits for."""

    pid: int
    application_name: str
    state: str
    query: str

    def __str__(self) -> str:
        query = " ".join(self.query.split())
        if len(query) > _QUERY_SHOWN:
            query = query[: _QUERY_SHOWN - 3] + "..."
        details = [f"application_name {self.application_name!r}"]
        if self.state:
            details.append(self.state)
        details.append(f"query {query!r}")
        return f"pid {self.pid} ({', '.join(details)})"


@dataclass(frozen=True, slots=True)
class TableLockWait:
    """One attempt of a flush that timed out waiting for the lock of ``table``."""

    table: str | None
    blockers: tuple[BlockingSession, ...]
    #: How long the attempt waited, in seconds.
    waited: float
    attempt: int
    attempts: int
    #: The pause before the next attempt, in seconds; None after the last one.
    retry_in: float | None

    def holders(self) -> str:
        table = f'table "{self.table}"' if self.table is not None else "a table"
        if not self.blockers:
            return f"{table}, held by no session any more"
        return f"{table}, held by " + "; ".join(str(blocker) for blocker in self.blockers)

    def __str__(self) -> str:
        line = f"Waiting for a lock on {self.holders()}: try {self.attempt} of {self.attempts} waited {self.waited:g} s"
        if self.retry_in is not None:
            line += f", retrying in {self.retry_in:g} s"
        return line


def _timeout_error(wait: TableLockWait) -> TableLockTimeout:
    tries = "once" if wait.attempts == 1 else f"{wait.attempts} times"
    return TableLockTimeout(
        f"could not lock {wait.holders()} (waited {wait.waited:g} s {tries}; raise "
        "VELMORA_DDL_LOCK_TIMEOUT to wait longer, or end the blocking transaction)",
        wait,
    )


LockWaitListener = Callable[[TableLockWait], None]


@dataclass(frozen=True, slots=True)
class TableLockWaits:
    """How a flush waits: ``timeout`` seconds per attempt; ``listener`` is told of each retry."""

    timeout: float
    listener: LockWaitListener | None = None

    @property
    def attempts(self) -> int:
        return 1 if self.timeout <= 0 else ATTEMPTS

    def lock_timeout(self) -> str:
        # lock_timeout 0 would mean waiting for ever, so the shortest wait is one millisecond.
        return f"{max(1, round(self.timeout * 1000))}ms"

    def pause(self, attempt: int) -> float:
        return float(self.timeout * 2 ** (attempt - 1))

    def begin(self) -> sql.Composed:
        """Set the flush's lock_timeout, then take its savepoint; gives the lock_timeout it replaced."""
        return sql.SQL(
            "WITH before AS MATERIALIZED (SELECT current_setting('lock_timeout') AS setting) "
            "SELECT setting, set_config('lock_timeout', {}, true) FROM before; SAVEPOINT {}"
        ).format(sql.Literal(self.lock_timeout()), _SAVEPOINT)

    @staticmethod
    def end(before: str) -> sql.Composed:
        return sql.SQL("RELEASE SAVEPOINT {}; SELECT set_config('lock_timeout', {}, true)").format(
            _SAVEPOINT, sql.Literal(before)
        )

    @staticmethod
    def back() -> sql.Composed:
        return sql.SQL("ROLLBACK TO SAVEPOINT {}").format(_SAVEPOINT)

    def timed_out(self, table: str | None, rows: Sequence[tuple[Any, ...]], attempt: int) -> float:
        """Report the timed-out ``attempt``; gives the pause before the next one, or raises
        ``TableLockTimeout`` after the last."""
        last = attempt >= self.attempts
        wait = TableLockWait(
            table,
            tuple(BlockingSession(int(pid), str(name), str(state), str(query)) for pid, name, state, query in rows),
            self.timeout,
            attempt,
            self.attempts,
            None if last else self.pause(attempt),
        )
        if last:
            raise _timeout_error(wait)
        logger.warning("%s", wait)
        if self.listener is not None:
            self.listener(wait)
        assert wait.retry_in is not None
        return wait.retry_in


def wait_for_table_locks(
    connection: psycopg.Connection[Any],
    flush: Callable[[], None],
    table: Callable[[], str | None],
    waits: TableLockWaits,
) -> None:
    """Run ``flush`` (which sends its statements on ``connection``) under the waits' lock_timeout,
    again after each attempt that timed out; ``table`` tells which table the flush was locking."""
    row = connection.execute(waits.begin()).fetchone()
    assert row is not None
    before = str(row[0])
    attempt = 1
    while True:
        try:
            flush()
            break
        except errors.LockNotAvailable as error:
            connection.execute(waits.back())
            rows = connection.execute(_BLOCKERS, (table(),)).fetchall()
            try:
                pause = waits.timed_out(table(), rows, attempt)
            except TableLockTimeout as timeout:
                raise timeout from error
        time.sleep(pause)
        attempt += 1
    connection.execute(waits.end(before))


async def async_wait_for_table_locks(
    connection: psycopg.AsyncConnection[Any],
    flush: Callable[[], Awaitable[None]],
    table: Callable[[], str | None],
    waits: TableLockWaits,
) -> None:
    """The awaited ``wait_for_table_locks``."""
    row = await (await connection.execute(waits.begin())).fetchone()
    assert row is not None
    before = str(row[0])
    attempt = 1
    while True:
        try:
            await flush()
            break
        except errors.LockNotAvailable as error:
            await connection.execute(waits.back())
            rows = await (await connection.execute(_BLOCKERS, (table(),))).fetchall()
            try:
                pause = waits.timed_out(table(), rows, attempt)
            except TableLockTimeout as timeout:
                raise timeout from error
        await asyncio.sleep(pause)
        attempt += 1
    await connection.execute(waits.end(before))
