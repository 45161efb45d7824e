"""Transactions on the framework database.

``transaction_scope()`` opens a scope: the outermost one begins a transaction (``BEGIN
IMMEDIATE`` on SQLite, which takes the write lock at once; ``BEGIN`` on PostgreSQL) and commits
when it ends normally or rolls back when it ends with an exception, which propagates
unchanged. A nested scope joins the outer transaction through a savepoint: when it fails,
only its own work is undone, and the exception, if it leaves the outer scope too, rolls back
everything.

Once an outermost scope has ended, its ``committed`` attribute tells whether its work was
committed, also when an interrupt landed just after the COMMIT.

``async_transaction_scope()`` is its asynchronous twin. On SQLite it is the same scope, on the
one connection; on PostgreSQL it runs on the backend's asynchronous connection, awaiting each
statement.

``transaction`` and ``async_transaction`` are decorators, applied without arguments, that run
each call of the decorated callable inside one scope. They return plain Python functions, so
the result binds as a method in a class namespace whatever was decorated.
"""

from __future__ import annotations

import functools
import inspect
import sys
from collections.abc import Awaitable, Callable, Coroutine
from typing import TYPE_CHECKING, Any

from velmora_data.database import Backend, get_backend

if TYPE_CHECKING:
    from velmora_data.postgres import PostgresBackend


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


class _TransactionScope:
    """One ``transaction_scope()``: a plain context manager, since migration runs open one per
    migration and per store call. ``committed`` tells, once the outermost scope has ended,
    whether its work was committed."""

    __slots__ = ("_backend", "_connection", "_depth", "_rollback_to", "_release", "committed")

    def __init__(self) -> None:
        self.committed = False

    def __enter__(self) -> Any:
        backend = get_backend()
        connection = backend.connection
        depth = backend.transaction_depth
        if depth == 0 and backend.asynchronous:
            _postgres(backend).check_begin(asynchronous=False)
        savepoint, self._rollback_to, self._release = backend.scope_savepoint(depth)
        connection.execute(backend.begin_statement() if depth == 0 else savepoint)
        backend.transaction_depth = depth + 1
        self._backend, self._connection, self._depth = backend, connection, depth
        return connection

    def __exit__(self, error_type: type[BaseException] | None, error: BaseException | None, trace: Any) -> None:
        backend, connection, depth = self._backend, self._connection, self._depth
        backend.transaction_depth = depth
        if error_type is not None:
            # The transaction may be gone already: SQLite rolls it back itself after some errors
            # (a full disk, say), and a lost server connection takes it along.
            if backend.in_transaction(connection):
                if depth == 0:
                    connection.execute("ROLLBACK")
                else:
                    connection.execute(self._rollback_to)
                    connection.execute(self._release)
            return  # the error propagates unchanged
        if depth:
            connection.execute(self._release)
            return
        try:
            backend.check_commit(connection)
            connection.execute("COMMIT")
            self.committed = True
        except BaseException as raised:
            if backend.in_transaction(connection):
                connection.execute("ROLLBACK")
            elif _committed_before(raised, connection, backend):
                self.committed = True
            raise


def transaction_scope() -> _TransactionScope:
    """Run the body inside one transaction of the framework database; yields the connection."""
    return _TransactionScope()


class _AsyncTransactionScope:
    """One ``async_transaction_scope()``; ``committed`` as for ``transaction_scope()``."""

    __slots__ = ("_sync", "_postgres", "_connection", "_depth", "_rollback_to", "_release", "committed")

    def __init__(self) -> None:
        self.committed = False
        self._sync: _TransactionScope | None = None

    async def __aenter__(self) -> Any:
        backend = get_backend()
        if not backend.asynchronous:
            # On SQLite asynchronous work runs on the one connection, in its synchronous scopes.
            self._sync = _TransactionScope()
            return self._sync.__enter__()
        postgres = self._postgres = _postgres(backend)
        connection = await postgres.async_connection()
        depth = postgres.async_transaction_depth
        if depth == 0:
            postgres.check_begin(asynchronous=True)
        savepoint, self._rollback_to, self._release = postgres.scope_savepoint(depth)
        await connection.execute(postgres.begin_statement() if depth == 0 else savepoint)
        postgres.async_transaction_depth = depth + 1
        self._connection, self._depth = connection, depth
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
        postgres, connection, depth = self._postgres, self._connection, self._depth
        postgres.async_transaction_depth = depth
        if error_type is not None:
            if postgres.in_transaction(connection):
                if depth == 0:
                    await connection.execute("ROLLBACK")
                else:
                    await connection.execute(self._rollback_to)
                    await connection.execute(self._release)
            return  # the error propagates unchanged
        if depth:
            await connection.execute(self._release)
            return
        try:
            postgres.check_commit(connection)
            await connection.execute("COMMIT")
            self.committed = True
        except BaseException as raised:
            if postgres.in_transaction(connection):
                await connection.execute("ROLLBACK")
            elif _committed_before(raised, connection, postgres):
                self.committed = True
            raise


def async_transaction_scope() -> _AsyncTransactionScope:
    """The asynchronous twin of ``transaction_scope``; yields the connection it runs on."""
    return _AsyncTransactionScope()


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
