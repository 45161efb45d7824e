"""Migration runs in this process: one at a time, and the commits of a per-migration run.

A run is one call of an executor manager's ``execute``, which ``migration_run`` (and
``async_migration_run``, for the asynchronous manager) wraps. While a run is open, a second one
is refused at once with ``RunAlreadyOpenError``: two runs gathered on one event loop, or run from
two threads, would otherwise work in one transaction, and the failure of one would be committed
by the other.

The transaction mode is ``settings.transaction``, read when the run opens:

- ``per-run`` (the default): the run's work and its store records commit together at its end.
- ``per-migration``: each time the store records a migration as applied or reverted, it calls
  ``commit_migration`` (``async_commit_migration``), which carries out the executor's buffered
  work (a revert's changes are buffered until then), commits, and begins the next transaction,
  setting again the savepoints of the scopes still open. So each migration commits together with
  its record, its locks are released, and a failure keeps the migrations before it (``kept``).
  The migration lock must outlast those commits: on PostgreSQL the run takes the same advisory
  lock at session level before its first commit and releases it once its outermost scope has
  ended; on SQLite, where no lock outlasts a commit, the next transaction checks that the store
  is as the run left it, and fails the run if another one got in between.

A per-migration run commits only the transaction it owns: its own, or that of the migration
lock it runs under. Inside a transaction of the caller's (a listing that is rolled back, say) it
works as a per-run one, and ``every_run_in_one_transaction()`` makes the runs of its body so too.
"""

from __future__ import annotations

import functools
import inspect
import threading
from collections.abc import Awaitable, Callable, Coroutine, Generator, Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any

from velmora.configs import main as config
from velmora_data.database import Backend, get_backend
from velmora_data.transactions import (
    _committed_before,
    _ended,
    _postgres,
    after_outermost_end,
    outermost_scope,
)

PER_RUN, PER_MIGRATION = config.TRANSACTION_MODES


class RunAlreadyOpenError(RuntimeError):
    """A migration run was started while another one is open in this process."""


class StoreChangedError(RuntimeError):
    """The migration store changed between two commits of a per-migration run."""


@dataclass(eq=False)
class MigrationRun:
    """One run of an executor manager."""

    asynchronous: bool
    #: Whether each recorded migration commits.
    per_migration: bool
    #: Whether the run holds the migration lock (the outermost scope is the lock's).
    under_lock: bool
    #: The executor's ``flush_buffer``, or None.
    flush: Callable[[], Any] | None
    #: What the store said of each migration it recorded and committed, in order.
    kept: list[object] = field(default_factory=list)
    #: Whether the session-level advisory lock is taken (PostgreSQL).
    session_locked: bool = False
    #: The migration lock's scope the run works in, if it does.
    lock_scope: object = None


_guard = threading.Lock()
_open_run: MigrationRun | None = None
_last_run: MigrationRun | None = None
_forced_per_run = 0


def last_per_migration_run() -> MigrationRun | None:
    """The per-migration run opened last in this process (open still, or ended), which tells what
    it kept. Only those are remembered: a run in one transaction keeps its work or nothing, as its
    outermost scope's ``committed`` says, and leaves no object of its own behind."""
    return _last_run


@contextmanager
def every_run_in_one_transaction() -> Iterator[None]:
    """For the body, runs work in one transaction whatever ``settings.transaction`` says."""
    global _forced_per_run
    _forced_per_run += 1
    try:
        yield
    finally:
        _forced_per_run -= 1


def _mode() -> str:
    # A plain attribute that may be reassigned at run time: checked when a run reads it.
    return config.check_transaction_mode(config.settings.transaction, "settings.transaction")


def _open(manager: object, asynchronous: bool) -> MigrationRun:
    global _open_run, _last_run
    from velmora_data.locks import last_run

    with _guard:
        if _open_run is not None:
            raise RunAlreadyOpenError(
                "another migration run is open in this process; runs cannot share a transaction: "
                "start the next one once it has ended"
            )
        backend = get_backend()
        scope = outermost_scope(asynchronous)
        if scope is None:
            owned, under_lock = True, False
        else:
            # The lock's scope is the outermost one, and the run's own scope is nested right in it.
            depth = _postgres(backend).async_transaction_depth if asynchronous and backend.asynchronous else (
                backend.transaction_depth
            )
            under_lock = scope is last_run() and depth == 1
            owned = under_lock
        executor = getattr(manager, "executor", None)
        run = MigrationRun(
            asynchronous=asynchronous,
            per_migration=owned and not _forced_per_run and _mode() == PER_MIGRATION,
            under_lock=under_lock,
            flush=getattr(executor, "flush_buffer", None),
            lock_scope=scope if under_lock else None,
        )
        _open_run = run
        if run.per_migration:
            _last_run = run
        return run


def _close(run: MigrationRun) -> None:
    global _open_run
    with _guard:
        if _open_run is run:
            _open_run = None


def migration_run[**P, R](func: Callable[P, R]) -> Callable[P, R]:
    """Make each call of ``func``, an executor manager's ``execute``, a run of this process."""

    @functools.wraps(func)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        run = _open(args[0] if args else None, asynchronous=False)
        try:
            return func(*args, **kwargs)
        finally:
            _close(run)

    return wrapper


def async_migration_run[**P, R](func: Callable[P, Awaitable[R]]) -> Callable[P, Coroutine[Any, Any, R]]:
    """The asynchronous twin of ``migration_run``: the run opens before the call's first await."""

    @functools.wraps(func)
    async def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        run = _open(args[0] if args else None, asynchronous=True)
        try:
            return await func(*args, **kwargs)
        finally:
            _close(run)

    return wrapper


# --- The commits of a per-migration run ----------------------------------------------------------

#: The statements of one commit; each is sent the first row of the one before (None for none).
CommitSteps = Generator[tuple[Any, tuple[object, ...]], Any, None]


def _commit_steps(
    run: MigrationRun, backend: Backend, connection: Any, depth: int, note: object, unchanged: Any
) -> CommitSteps:
    """Commit the run's transaction, with ``depth`` scopes open on ``connection``, and begin the next."""
    if not backend.in_transaction(connection):
        raise _ended("before its migration was recorded")
    backend.check_commit(connection)
    if not (run.asynchronous and backend.asynchronous) and backend.refused_commit:
        raise RuntimeError(backend.refused_commit)
    postgres = backend.dialect == "postgresql"
    # SQLite releases its write lock with the commit: the store is read before and after.
    check = unchanged is not None and run.under_lock and not postgres
    before = (yield unchanged, ()) if check else None
    lock_timeout = None
    if postgres:
        from velmora_data.postgres import MIGRATION_LOCK_KEY

        if run.under_lock and not run.session_locked:
            # The transaction-level lock ends with the commit; the session already holds it, so
            # the session-level one is granted at once and no other run gets in between.
            yield "SELECT pg_advisory_lock(%s)", (MIGRATION_LOCK_KEY,)
            run.session_locked = True
            scope = outermost_scope(run.asynchronous)
            assert scope is not None
            after_outermost_end(scope, _unlock_statement())
        # The run's lock_timeout was set for its transaction (set_config(..., true)): the next
        # transaction gets it again.
        lock_timeout = (yield "SELECT current_setting('lock_timeout')", ())[0]
    try:
        yield "COMMIT", ()
    except BaseException as error:
        if _committed_before(error, connection, backend):
            run.kept.append(note)
        raise
    run.kept.append(note)
    yield backend.begin_statement(), ()
    if lock_timeout is not None:
        yield "SELECT set_config('lock_timeout', %s, true)", (lock_timeout,)
    # The scopes nested in the outermost one are still open: each gets its savepoint again, so
    # that the work after this commit is undone by them as before.
    for level in range(1, depth):
        yield backend.scope_savepoint(level)[0], ()
    if check and (yield unchanged, ()) != before:
        raise StoreChangedError(
            f"{backend.label}: the migration store changed between two migrations of this run (on SQLite "
            "a per-migration run releases the database between its commits, and another run got in): "
            "the migrations recorded before are kept; run migrate again"
        )


@functools.cache
def _unlock_statement() -> Any:
    from psycopg import sql

    from velmora_data.postgres import MIGRATION_LOCK_KEY

    return sql.SQL("SELECT pg_advisory_unlock({})").format(sql.Literal(MIGRATION_LOCK_KEY))


def _drive_commit(connection: Any, steps: CommitSteps) -> None:
    try:
        statement, values = next(steps)
        while True:
            try:
                cursor = connection.execute(statement, values) if values else connection.execute(statement)
                row = cursor.fetchone() if cursor.description else None
            except BaseException as error:
                statement, values = steps.throw(error)
            else:
                statement, values = steps.send(row)
    except StopIteration:
        pass


async def _drive_commit_async(connection: Any, steps: CommitSteps) -> None:
    try:
        statement, values = next(steps)
        while True:
            try:
                cursor = await (connection.execute(statement, values) if values else connection.execute(statement))
                row = await cursor.fetchone() if cursor.description else None
            except BaseException as error:
                statement, values = steps.throw(error)
            else:
                statement, values = steps.send(row)
    except StopIteration:
        pass


def commit_migration(note: object, unchanged: Any = None) -> None:
    """Called by the store right after it recorded a migration: in a per-migration run, carry out
    the executor's buffered work and commit it with the record, then begin the next transaction.

    ``note`` is kept in the run's ``kept`` once committed; ``unchanged`` is a query whose row
    tells the store's state, read around the commit where no lock outlasts it.
    """
    run = _open_run
    if run is None or not run.per_migration:
        return
    if run.asynchronous:
        raise RuntimeError("an asynchronous run records its migrations through an asynchronous store")
    if run.flush is not None:
        run.flush()
    backend = get_backend()
    _drive_commit(
        backend.connection,
        _commit_steps(run, backend, backend.connection, backend.transaction_depth, note, unchanged),
    )


async def async_commit_migration(note: object, unchanged: Any = None) -> None:
    """The asynchronous twin of ``commit_migration``."""
    run = _open_run
    if run is None or not run.per_migration:
        return
    if run.flush is not None:
        flushed = run.flush()
        if inspect.isawaitable(flushed):
            await flushed
    backend = get_backend()
    if not backend.asynchronous:
        # On SQLite asynchronous work runs on the one connection, in its synchronous scopes.
        _drive_commit(
            backend.connection,
            _commit_steps(run, backend, backend.connection, backend.transaction_depth, note, unchanged),
        )
        return
    postgres = _postgres(backend)
    connection = postgres.current_async_connection()
    await _drive_commit_async(
        connection, _commit_steps(run, backend, connection, postgres.async_transaction_depth, note, unchanged)
    )
