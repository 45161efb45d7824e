"""Transactions on the framework database.

``transaction_scope()`` opens a scope: the outermost one begins a transaction (``BEGIN
IMMEDIATE`` on SQLite, which takes the write lock at once; ``BEGIN`` on PostgreSQL) and commits
when it ends normally or rolls back when it ends with an exception, which propagates
unchanged. A nested scope joins the outer transaction through a savepoint: when it fails,
only its own work is undone, and the exception, if it leaves the outer scope too, rolls back
everything. ``transaction_scope(one_statement=True)`` is a scope whose body runs at most one
statement: nested, on SQLite, it sets no savepoint, since SQLite undoes a failed statement by
itself and keeps the transaction (the store records each migration that way).

Once an outermost scope has ended, its ``committed`` attribute tells whether its work was
committed, also when an interrupt landed just after the COMMIT.

``async_transaction_scope()`` is its asynchronous twin. On SQLite it is the same scope, on the
one connection; on PostgreSQL it runs on the backend's asynchronous connection, awaiting each
statement. Both run one algorithm, ``_scope_steps``: a generator of the scope's statements,
driven by ``_drive`` and ``_drive_async``.

``transaction`` and ``async_transaction`` are decorators, applied without arguments, that run
each call of the decorated callable inside one scope. They return plain Python functions, so
the result binds as a method in a class namespace whatever was decorated.

``outermost_scope()`` is the outermost scope open now, and ``after_outermost_end()`` gives it a
statement to run once its transaction has ended, committed or not (a per-migration run releases
the session lock that kept the migration lock across its commits so).
"""

from __future__ import annotations

import functools
import inspect
import sys
from collections.abc import Awaitable, Callable, Coroutine, Generator
from typing import TYPE_CHECKING, Any

from velmora_data.database import Backend, current_backend, get_backend

if TYPE_CHECKING:
    from velmora_data.postgres import PostgresBackend


class TransactionEndedError(RuntimeError):
    """Open transaction scopes whose transaction was ended by code that ran inside them (a data
    step committing or rolling back the connection itself): the work before that may be committed,
    and no scope can roll it back."""


def _ended(what: str) -> TransactionEndedError:
    return TransactionEndedError(
        f"the run's transaction was ended {what} (by a commit or rollback on the database connection, which "
        "must be left to the run, or a lost connection): the work before that may be committed; check the "
        "database before running again"
    )


def check_transaction_kept(what: str) -> None:
    """Raise ``TransactionEndedError`` when scopes are open but their transaction is not, naming
    ``what`` ended it ("by the data step forward", say). Opens no connection."""
    backend = current_backend()
    if backend is None:
        return
    if backend.transaction_depth and not backend.in_transaction(backend.connection):
        raise _ended(what)
    if backend.asynchronous and _postgres(backend).async_transaction_depth:
        try:
            connection = _postgres(backend).current_async_connection()
        except RuntimeError:
            return  # not on the event loop of the open scopes: they are checked there
        if not backend.in_transaction(connection):
            raise _ended(what)


def _committed_before(error: BaseException, connection: Any, backend: Backend) -> bool:
    """Whether the COMMIT went through although ``error`` was raised on its way back.

    An interrupt (or whatever a signal handler raises) that lands right after the database
    committed is raised before the scope can note it; the transaction is then closed and the
    connection still open. A COMMIT that fails raises the database's own error, after which the
    transaction is closed too, but rolled back.
    """
    return (
        not _raised_by_the_database(error)
        and not getattr(connection, "closed", False)
        and not backend.in_transaction(connection)
    )


def _raised_by_the_database(error: BaseException) -> bool:
    # Either driver is loaded only when its database is used; an error cannot come from the other.
    for name in ("sqlite3", "psycopg"):
        driver = sys.modules.get(name)
        if driver is not None and isinstance(error, driver.Error):
            return True
    return False


class _Body:
    """What a scope's steps yield where the body of the scope runs."""


_BODY = _Body()

#: The statements of one scope, with ``_BODY`` where its body runs; the body's error (or
#: ``None``) is sent back at that point, and every statement is answered with ``None`` or has
#: the error it raised thrown in.
ScopeSteps = Generator[Any, BaseException | None, None]


def _scope_steps(
    scope: _TransactionScope | _AsyncTransactionScope,
    backend: Backend,
    connection: Any,
    depth: int,
    one_statement: bool,
    asynchronous: bool,
) -> ScopeSteps:
    """The one algorithm of a transaction scope, for both drivers.

    The outermost scope begins the transaction and commits or rolls it back. A nested scope sets
    a savepoint, so a failure undoes only its own work, except a scope of one statement where the
    database undoes a failed statement by itself and keeps the transaction (SQLite): the
    savepoint would buy nothing there.
    """
    rollback_to = release = None
    if depth == 0:
        if not asynchronous:
            backend.refused_commit = None
        yield backend.begin_statement()
    elif not (one_statement and backend.failed_statement_keeps_transaction):
        savepoint, rollback_to, release = backend.scope_savepoint(depth)
        yield savepoint
    error = yield _BODY
    if error is not None:
        _note_rollback(backend, asynchronous)
        # The transaction may be gone already: SQLite rolls it back itself after some errors
        # (a full disk, say), and a lost server connection takes it along.
        if backend.in_transaction(connection):
            if depth == 0:
                yield "ROLLBACK"
            elif rollback_to is not None:
                yield rollback_to
                yield release
            else:
                _refuse_commit_unless_undone(backend, error)
        return  # the error propagates unchanged
    if depth:
        if release is not None:
            yield release
        return
    if not backend.in_transaction(connection) and not getattr(connection, "closed", False):
        _note_rollback(backend, asynchronous)
        raise _ended("inside it")
    try:
        backend.check_commit(connection)
        if not asynchronous and backend.refused_commit:
            raise RuntimeError(backend.refused_commit)
        yield "COMMIT"
        scope.committed = True
    except GeneratorExit:
        raise
    except BaseException as raised:
        if backend.in_transaction(connection):
            _note_rollback(backend, asynchronous)
            yield "ROLLBACK"
        elif _committed_before(raised, connection, backend):
            scope.committed = True
        else:
            _note_rollback(backend, asynchronous)
        raise


def _note_rollback(backend: Backend, asynchronous: bool) -> None:
    if asynchronous:
        _postgres(backend).async_rollbacks += 1
    else:
        backend.rollbacks += 1


def _refuse_commit_unless_undone(backend: Backend, error: BaseException) -> None:
    """After ``error`` ended a scope of one statement that set no savepoint: a statement the
    database failed was undone by the database, but one stopped by anything else (an interrupt)
    may have run and cannot be undone alone, so the transaction must not commit it."""
    if not _raised_by_the_database(error):
        backend.refused_commit = (
            f"a statement of the transaction may have run in a scope that was stopped by {error!r}, "
            "and cannot be undone alone: the transaction is rolled back"
        )


def _drive(connection: Any, steps: ScopeSteps, sent: BaseException | None) -> None:
    """Run ``steps`` on a synchronous connection up to the scope's body, or to their end."""
    try:
        step = steps.send(sent)
        while step is not _BODY:
            try:
                connection.execute(step)
            except BaseException as error:
                step = steps.throw(error)
            else:
                step = steps.send(None)
    except StopIteration:
        pass


async def _drive_async(connection: Any, steps: ScopeSteps, sent: BaseException | None) -> None:
    """Run ``steps`` on an asynchronous connection up to the scope's body, or to their end."""
    try:
        step = steps.send(sent)
        while step is not _BODY:
            try:
                await connection.execute(step)
            except BaseException as error:
                step = steps.throw(error)
            else:
                step = steps.send(None)
    except StopIteration:
        pass


#: The outermost scope open on the synchronous connection (False) and on PostgreSQL's
#: asynchronous one (True).
_outermost: dict[bool, _TransactionScope | _AsyncTransactionScope] = {}


def outermost_scope(asynchronous: bool = False) -> _TransactionScope | _AsyncTransactionScope | None:
    """The outermost scope open now on the synchronous connection, or with ``asynchronous`` on
    the connection asynchronous scopes run on (the synchronous one on SQLite)."""
    backend = current_backend()
    if asynchronous and backend is not None and backend.asynchronous:
        return _outermost.get(True)
    return _outermost.get(False)


def after_outermost_end(scope: _TransactionScope | _AsyncTransactionScope, statement: Any) -> None:
    """Run ``statement`` on ``scope``'s connection once that outermost scope has ended, outside any
    transaction; skipped when the connection is closed by then (what it would release went with it)."""
    if scope._after_end is None:
        scope._after_end = []
    scope._after_end.append(statement)


def _ended_outermost(scope: _TransactionScope | _AsyncTransactionScope, asynchronous: bool) -> list[Any]:
    if _outermost.get(asynchronous) is scope:
        del _outermost[asynchronous]
    statements, scope._after_end = scope._after_end, None
    return statements or []


class _TransactionScope:
    """One ``transaction_scope()``: a plain context manager, since migration runs open one per
    migration and per store call. ``committed`` tells, once the outermost scope has ended,
    whether its work was committed."""

    __slots__ = ("_after_end", "_backend", "_connection", "_depth", "_one_statement", "_steps", "committed")

    def __init__(self, one_statement: bool = False) -> None:
        self.committed = False
        self._one_statement = one_statement
        self._after_end: list[Any] | None = None

    def __enter__(self) -> Any:
        backend = get_backend()
        connection = backend.connection
        depth = backend.transaction_depth
        if depth and not backend.in_transaction(connection):
            raise _ended("before this scope")
        if depth and self._one_statement and backend.failed_statement_keeps_transaction:
            # A scope of one statement that joins the transaction has no statements of its own
            # (the steps would set no savepoint): what its end may have to do is done in
            # ``__exit__`` without them. The store saves every migration of a run in one.
            self._steps = None
        else:
            if depth == 0 and backend.asynchronous:
                _postgres(backend).check_begin(asynchronous=False)
            self._steps = _scope_steps(self, backend, connection, depth, self._one_statement, False)
            _drive(connection, self._steps, None)
        backend.transaction_depth = depth + 1
        self._backend, self._connection, self._depth = backend, connection, depth
        if depth == 0:
            _outermost[False] = self
        return connection

    def __exit__(self, error_type: type[BaseException] | None, error: BaseException | None, trace: Any) -> None:
        backend = self._backend
        backend.transaction_depth = self._depth
        if self._depth:
            if self._steps is not None:
                _drive(self._connection, self._steps, _error_of(error_type, error))
            elif error_type is not None:
                _joined_statement_failed(backend, self._connection, _error_of(error_type, error))  # type: ignore[arg-type]
            return
        try:
            _drive(self._connection, self._steps, _error_of(error_type, error))  # type: ignore[arg-type]
        finally:
            for statement in _ended_outermost(self, False):
                if not getattr(self._connection, "closed", False):
                    self._connection.execute(statement)


def _joined_statement_failed(backend: Backend, connection: Any, error: BaseException) -> None:
    # What the steps do when the body of a scope of one statement that joined the transaction
    # without a savepoint fails.
    _note_rollback(backend, False)
    if backend.in_transaction(connection):
        _refuse_commit_unless_undone(backend, error)


def execute_in_scope(statement: Any, values: Any) -> Any:
    """Execute one statement with ``values`` in a ``transaction_scope(one_statement=True)`` on the
    synchronous connection; returns its cursor. Inside an open transaction on SQLite, where such a
    scope has no statements of its own, no scope object is made: a run's store saves its records so.
    """
    backend = get_backend()
    connection = backend.connection
    if backend.failed_statement_keeps_transaction and backend.transaction_depth:
        if not connection.in_transaction:
            raise _ended("before this statement")
        try:
            return connection.execute(statement, values)
        except BaseException as error:
            _joined_statement_failed(backend, connection, error)
            raise
    with transaction_scope(one_statement=True) as connection:
        return connection.execute(statement, values)


def transaction_scope(*, one_statement: bool = False) -> _TransactionScope:
    """Run the body inside one transaction of the framework database; yields the connection.

    ``one_statement`` says that the body runs at most one statement: nested in an open scope it
    then joins the transaction without a savepoint where a failed statement undoes only itself
    (SQLite). Should such a scope end by an error the database did not raise (an interrupt), its
    statement may have run and cannot be undone alone, so the transaction refuses to commit.
    """
    return _TransactionScope(one_statement)


class _AsyncTransactionScope:
    """One ``async_transaction_scope()``; ``committed`` as for ``transaction_scope()``."""

    __slots__ = ("_after_end", "_sync", "_postgres", "_connection", "_depth", "_one_statement", "_steps", "committed")

    def __init__(self, one_statement: bool = False) -> None:
        self.committed = False
        self._one_statement = one_statement
        self._sync: _TransactionScope | None = None
        self._after_end: list[Any] | None = None

    async def __aenter__(self) -> Any:
        backend = get_backend()
        if not backend.asynchronous:
            # On SQLite asynchronous work runs on the one connection, in its synchronous scopes.
            self._sync = _TransactionScope(self._one_statement)
            return self._sync.__enter__()
        postgres = self._postgres = _postgres(backend)
        connection = await postgres.async_connection()
        depth = postgres.async_transaction_depth
        if depth and not postgres.in_transaction(connection):
            raise _ended("before this scope")
        if depth == 0:
            postgres.check_begin(asynchronous=True)
        self._steps = steps = _scope_steps(self, postgres, connection, depth, self._one_statement, True)
        await _drive_async(connection, steps, None)
        postgres.async_transaction_depth = depth + 1
        self._connection, self._depth = connection, depth
        if depth == 0:
            _outermost[True] = self
        return connection

    async def __aexit__(
        self, error_type: type[BaseException] | None, error: BaseException | None, trace: Any
    ) -> None:
        if self._sync is not None:
            try:
                self._sync.__exit__(error_type, error, trace)
            finally:
                self.committed = self._sync.committed
            return
        self._postgres.async_transaction_depth = self._depth
        if self._depth:
            await _drive_async(self._connection, self._steps, _error_of(error_type, error))
            return
        try:
            await _drive_async(self._connection, self._steps, _error_of(error_type, error))
        finally:
            for statement in _ended_outermost(self, True):
                if not self._connection.closed:
                    await self._connection.execute(statement)


def async_transaction_scope(*, one_statement: bool = False) -> _AsyncTransactionScope:
    """The asynchronous twin of ``transaction_scope``; yields the connection it runs on."""
    return _AsyncTransactionScope(one_statement)


def _error_of(error_type: type[BaseException] | None, error: BaseException | None) -> BaseException | None:
    if error_type is None:
        return None
    return error if error is not None else error_type()


def _postgres(backend: object) -> PostgresBackend:
    from velmora_data.postgres import PostgresBackend

    assert isinstance(backend, PostgresBackend)
    return backend


def transaction[**P, R](func: Callable[P, R]) -> Callable[P, R]:
    """Run every call of ``func`` inside one ``transaction_scope``."""
    if inspect.iscoroutinefunction(func):
        raise TypeError(
            f"{getattr(func, '__qualname__', func)!r} is a coroutine function: "
            "use async_transaction, or its body would run outside the transaction"
        )

    @functools.wraps(func)
    def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        with transaction_scope():
            return func(*args, **kwargs)

    return wrapper


def async_transaction[**P, R](
    func: Callable[P, Awaitable[R]],
) -> Callable[P, Coroutine[Any, Any, R]]:
    """Await every call of ``func`` inside one ``async_transaction_scope``.

    ``func`` may be any callable that returns an awaitable. While the call is suspended, other
    work on the same event loop that uses the database joins this transaction.
    """

    @functools.wraps(func)
    async def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        async with async_transaction_scope():
            return await func(*args, **kwargs)

    return wrapper
