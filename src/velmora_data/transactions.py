"""Transactions on the framework database.

``transaction_scope()`` opens a scope: the outermost one runs ``BEGIN IMMEDIATE`` and commits
when it ends normally or rolls back when it ends with an exception, which propagates
unchanged. A nested scope joins the outer transaction through a savepoint: when it fails,
only its own work is undone, and the exception, if it leaves the outer scope too, rolls back
everything.

``transaction`` and ``async_transaction`` are decorators, applied without arguments, that run
each call of the decorated callable inside one scope. They return plain Python functions, so
the result binds as a method in a class namespace whatever was decorated.
"""

from __future__ import annotations

import functools
import inspect
from collections.abc import Awaitable, Callable, Coroutine, Iterator
from contextlib import contextmanager
from typing import Any

from velmora_data.database import Connection, get_connection


@contextmanager
def transaction_scope() -> Iterator[Connection]:
    """Run the body inside one transaction of the framework database; yields the connection."""
    connection = get_connection()
    depth = connection.transaction_depth
    savepoint = f"velmora_scope_{depth}"
    connection.execute("BEGIN IMMEDIATE" if depth == 0 else f"SAVEPOINT {savepoint}")
    connection.transaction_depth = depth + 1
    try:
        yield connection
    except BaseException:
        connection.transaction_depth = depth
        # SQLite may already have rolled the whole transaction back (for example after a
        # disk-full error); then there is nothing left to undo.
        if connection.in_transaction:
            if depth == 0:
                connection.execute("ROLLBACK")
            else:
                connection.execute(f"ROLLBACK TO {savepoint}")
                connection.execute(f"RELEASE {savepoint}")
        raise
    connection.transaction_depth = depth
    if depth:
        connection.execute(f"RELEASE {savepoint}")
        return
    try:
        connection.execute("COMMIT")
    except BaseException:
        if connection.in_transaction:
            connection.execute("ROLLBACK")
        raise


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
    """Await every call of ``func`` inside one ``transaction_scope``.

    ``func`` may be any callable that returns an awaitable. While the call is suspended, other
    work on the same event loop that uses the database joins this transaction.
    """

    @functools.wraps(func)
    async def wrapper(*args: P.args, **kwargs: P.kwargs) -> R:
        with transaction_scope():
            return await func(*args, **kwargs)

    return wrapper
