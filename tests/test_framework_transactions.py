"""The framework database connection and its transactions."""

import asyncio
import inspect
import sqlite3
from collections.abc import Callable
from contextlib import closing
from pathlib import Path
from typing import Any

import pytest

from velmora.configs.main import settings
from velmora_data import database
from velmora_data.transactions import (
    async_transaction,
    async_transaction_scope,
    execute_in_scope,
    transaction,
    transaction_scope,
)


def insert(value: str) -> None:
    connection = database.get_connection()
    connection.execute("CREATE TABLE IF NOT EXISTS items (value TEXT)")
    connection.execute("INSERT INTO items VALUES (?)", (value,))


def committed(path: Path) -> list[str] | None:
    """The committed rows of ``items``, read through a separate connection; None without the table."""
    with closing(sqlite3.connect(path)) as other:
        try:
            return [row[0] for row in other.execute("SELECT value FROM items ORDER BY rowid")]
        except sqlite3.OperationalError:
            return None


class Boom(Exception):
    pass


def test_connection_is_cached_opened_in_autocommit_and_follows_the_setting(
    database_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    connection = database.get_connection()
    assert connection is database.get_connection()
    assert connection.isolation_level is None and database_path.exists()

    moved = tmp_path / "a" / "b" / "other.sqlite3"
    monkeypatch.setattr(settings, "database_path", moved)
    assert database.get_connection() is not connection
    assert moved.exists()


def test_database_cannot_move_under_an_open_transaction(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    with transaction_scope():
        monkeypatch.setattr(settings, "database_path", tmp_path / "other.sqlite3")
        with pytest.raises(RuntimeError, match="transaction is open"):
            database.get_connection()


def test_transaction_commits_on_return_and_rolls_back_on_error(database_path: Path) -> None:
    @transaction
    def work(value: str, *, fail: bool = False) -> str:
        insert(value)
        if fail:
            raise error
        return value

    error = Boom("exact")
    with pytest.raises(Boom) as raised:
        work("lost", fail=True)
    assert raised.value is error
    assert committed(database_path) is None  # the table created inside the scope is gone too

    assert work("kept") == "kept"
    assert committed(database_path) == ["kept"]
    assert not database.get_connection().in_transaction


def test_nested_scopes_join_the_outer_transaction(database_path: Path) -> None:
    @transaction
    def inner(value: str, fail: bool) -> None:
        insert(value)
        if fail:
            raise Boom(value)

    @transaction
    def outer(catch: bool) -> None:
        insert("outer")
        inner("inner-ok", False)
        assert committed(database_path) is None  # nothing is committed before the outer scope ends
        try:
            inner("inner-failed", True)
        except Boom:
            if not catch:
                raise

    with pytest.raises(Boom):
        outer(catch=False)
    assert committed(database_path) is None

    # A failed inner scope that the outer one handles undoes only its own work.
    outer(catch=True)
    assert committed(database_path) == ["outer", "inner-ok"]


def test_transaction_wraps_any_callable_into_a_function_that_binds() -> None:
    class Calls:
        def __call__(self, a: int, b: int = 2) -> int:
            return a + b

    class Store(list):
        # A builtin method descriptor, as extension modules provide them.
        add = transaction(list.append)

        @transaction
        def total(self, extra: int, *, scale: int = 1) -> int:
            """Sum of the items."""
            return (sum(self) + extra) * scale

    store = Store()
    store.add(3)
    assert store == [3]
    assert store.total(1, scale=2) == 8
    assert inspect.isfunction(Store.__dict__["add"]) and inspect.ismethod(store.total)
    assert Store.total.__name__ == "total" and Store.total.__doc__ == "Sum of the items."
    assert str(inspect.signature(Store.total)) == "(self, extra: int, *, scale: int = 1) -> int"
    assert transaction(Calls())(1) == 3


def test_transaction_refuses_coroutine_functions() -> None:
    async def body() -> None:
        pass

    with pytest.raises(TypeError, match="async_transaction"):
        transaction(body)


def test_async_transaction_awaits_the_call_inside_the_scope(database_path: Path) -> None:
    class Runner:
        @async_transaction
        async def run(self, value: str, fail: bool = False) -> str:
            await asyncio.sleep(0)
            insert(value)
            await asyncio.sleep(0)
            if fail:
                raise Boom(value)
            return value

    assert inspect.iscoroutinefunction(Runner.run)
    assert list(inspect.signature(Runner.run).parameters) == ["self", "value", "fail"]
    runner = Runner()

    with pytest.raises(Boom):
        asyncio.run(runner.run("lost", fail=True))
    assert committed(database_path) is None

    coroutine = runner.run("kept")
    assert committed(database_path) is None  # nothing runs before it is awaited
    assert asyncio.run(coroutine) == "kept"
    assert committed(database_path) == ["kept"]


def test_async_transaction_accepts_callables_returning_awaitables(database_path: Path) -> None:
    async def body(value: str) -> str:
        insert(value)
        return value

    wrapped = async_transaction(lambda value: body(value))
    assert inspect.iscoroutinefunction(wrapped)
    assert asyncio.run(wrapped("x")) == "x"
    assert committed(database_path) == ["x"]


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize(
    ("after_commit", "raised"),
    [
        (None, None),
        # An interrupt that lands just after the COMMIT, before the scope could note it.
        (lambda connection: KeyboardInterrupt(), KeyboardInterrupt),
        (lambda connection: SystemExit(1), SystemExit),
        (lambda connection: RuntimeError("raised by a signal handler"), RuntimeError),
    ],
    ids=["plain", "interrupt", "exit", "signal-handler"],
)
def test_a_scope_knows_it_committed_also_when_interrupted_right_after(
    database_path: Path, asynchronous: bool, after_commit: Any, raised: type[BaseException] | None
) -> None:
    connection = database.get_connection()
    if after_commit is not None:
        execute = connection.execute

        def committing(statement: str, *args: Any) -> Any:
            result = execute(statement, *args)
            if statement == "COMMIT":
                raise after_commit(connection)
            return result

        connection.execute = committing  # type: ignore[method-assign]
    scope = async_transaction_scope() if asynchronous else transaction_scope()

    async def run_async() -> None:
        async with scope:  # type: ignore[union-attr]
            insert("row")

    def run() -> None:
        if asynchronous:
            asyncio.run(run_async())
            return
        with scope:  # type: ignore[union-attr]
            insert("row")

    if raised is None:
        run()
    else:
        with pytest.raises(raised):
            run()
    assert (scope.committed, committed(database_path)) == (True, ["row"])
    assert database.get_connection().transaction_depth == 0


@pytest.mark.parametrize("asynchronous", [False, True], ids=["sync", "async"])
def test_a_scope_whose_commit_failed_did_not_commit(database_path: Path, asynchronous: bool) -> None:
    connection = database.get_connection()
    execute = connection.execute

    def failing(statement: str, *args: Any) -> Any:
        if statement == "COMMIT":
            # What a COMMIT that fails for want of disk looks like: SQLite rolls back and says so.
            execute("ROLLBACK")
            raise sqlite3.OperationalError("database or disk is full")
        return execute(statement, *args)

    connection.execute = failing  # type: ignore[method-assign]
    scope = async_transaction_scope() if asynchronous else transaction_scope()

    async def run_async() -> None:
        async with scope:  # type: ignore[union-attr]
            insert("row")

    with pytest.raises(sqlite3.OperationalError, match="disk is full"):
        if asynchronous:
            asyncio.run(run_async())
        else:
            with scope:  # type: ignore[union-attr]
                insert("row")
    assert (scope.committed, committed(database_path)) == (False, None)


def _in_one_statement_scope(statement: str, values: tuple[object, ...]) -> object:
    with transaction_scope(one_statement=True) as inner:
        return inner.execute(statement, values)


@pytest.mark.parametrize("run_one", [_in_one_statement_scope, execute_in_scope], ids=["scope", "execute_in_scope"])
def test_a_scope_of_one_statement_undoes_a_failed_statement_and_refuses_a_half_done_one(
    database_path: Path, run_one: Callable[[str, tuple[object, ...]], object]
) -> None:
    insert("kept")  # the table, committed
    connection = database.get_connection()
    connection.execute(
        "CREATE TRIGGER no_null BEFORE INSERT ON items WHEN NEW.value IS NULL "
        "BEGIN SELECT RAISE(ABORT, 'no null'); END"
    )
    with transaction_scope():
        insert("outer")
        with pytest.raises(sqlite3.IntegrityError):
            run_one("INSERT INTO items VALUES (?)", (None,))  # refused by the trigger
        insert("after")
    assert committed(database_path) == ["kept", "outer", "after"]

    # An interrupt that lands after the statement ran: the statement cannot be undone alone, so
    # the transaction refuses to commit, although the outer scope caught the interrupt.
    execute = connection.execute

    def interrupted(statement: str, *args: Any) -> Any:
        cursor = execute(statement, *args)
        if args and args[0] == ("interrupted",):
            raise KeyboardInterrupt
        return cursor

    connection.execute = interrupted  # type: ignore[method-assign]
    with pytest.raises(RuntimeError, match="cannot be undone alone"), transaction_scope():
        insert("outer-2")
        try:
            run_one("INSERT INTO items VALUES (?)", ("interrupted",))
        except KeyboardInterrupt:
            pass
    del connection.execute
    assert committed(database_path) == ["kept", "outer", "after"]
    assert not connection.in_transaction

    # The next transaction commits again, and outside one, a statement commits on its own.
    with transaction_scope():
        insert("next")
    run_one("INSERT INTO items VALUES (?)", ("alone",))
    assert committed(database_path) == ["kept", "outer", "after", "next", "alone"]
