"""The connection a data step gets: the run's own connection, kept from ending the run's transaction.

A migration run is one transaction: its schema changes, its data steps and the store's records
commit together or not at all. A data step that committed would leave tables without records (and
every later run failing on "already exists"); one that rolled back would undo the tables of
migrations whose records are still saved afterwards. So the executors hand data steps a view of
the connection that passes everything through except what would begin or end a transaction or a
savepoint:

- ``commit()``, ``rollback()``, ``close()``, ``with connection:`` (which commits), sqlite3's
  ``executescript`` (which commits first), changing ``isolation_level`` / ``autocommit``, and
  psycopg's ``transaction()`` and two-phase ``tpc_*`` calls;
- statements that begin or end one (``BEGIN``, ``START TRANSACTION``, ``COMMIT``, ``END``,
  ``ROLLBACK``, ``ABORT``, ``SAVEPOINT``, ``RELEASE``, ``PREPARE TRANSACTION``), in any case and
  after comments, wherever they stand in the text given to ``execute``, ``executemany``, a
  cursor's ``execute`` / ``executemany`` / ``stream`` / ``copy``, since PostgreSQL runs every
  statement of a text sent without parameters.

Cursors come wrapped too, and their ``connection`` is the view. A refusal raises
``TransactionControlError`` naming the file that asked, before anything reaches the database.
Everything else (parameters in either placeholder style, fetching, row factories, psycopg's
``sql`` objects) is the connection's own behaviour.
"""

from __future__ import annotations

import functools
import re
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

#: First words of statements that begin or end a transaction or a savepoint; ``START`` and
#: ``PREPARE`` only when ``TRANSACTION`` follows (PostgreSQL's ``PREPARE name AS ...`` is a
#: prepared statement).
_ENDING_WORDS = frozenset({"BEGIN", "COMMIT", "END", "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE"})
_WORDS_BEFORE_TRANSACTION = frozenset({"START", "PREPARE"})
#: Any of those words, wherever it stands: a text without one needs no closer look.
_ANY_WORD = re.compile(r"\b(?:BEGIN|COMMIT|END|ROLLBACK|ABORT|SAVEPOINT|RELEASE|START|PREPARE)\b", re.IGNORECASE)
#: Texts up to this length have their answer kept, for the next time the same statement runs.
_CACHED_LENGTH = 4096
#: What a CREATE statement makes when its body may hold statements of its own.
_ROUTINES = frozenset({"TRIGGER", "FUNCTION", "PROCEDURE"})
#: The words that end a trigger's name (its time or event); a function's name ends at its "(".
_AFTER_TRIGGER_NAME = frozenset({"BEFORE", "AFTER", "INSTEAD", "INSERT", "UPDATE", "DELETE"})

_REASON = "a data step runs inside the run's transaction, which commits or rolls back as a whole"


class TransactionControlError(RuntimeError):
    """A data step tried to begin or end a transaction on the run's connection; ``path`` is its file."""

    def __init__(self, path: Path | None, problem: str) -> None:
        super().__init__(f"{path}: {problem}" if path is not None else problem)
        self.path = path
        self.problem = problem


#: The files whose frames pass a data step's call on to the view (this module, the executors'
#: ``execute``): the file that asked is the innermost one outside them.
_RELAYS: set[str] = {__file__}


def relays_data_step_calls(file: str) -> None:
    """Note ``file`` (a module's ``__file__``) as one that passes data steps' calls on to the view,
    so that a refusal names the data step's file, not ``file``."""
    _RELAYS.add(file)


def _caller_file() -> Path | None:
    # The innermost frame outside the relays: the data step (or its helper) that made the call.
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_filename in _RELAYS:
        frame = frame.f_back  # type: ignore[assignment]
    return Path(frame.f_code.co_filename) if frame is not None else None


def _refuse(what: str, effect: str = "") -> TransactionControlError:
    effect = f" ({effect})" if effect else ""
    return TransactionControlError(_caller_file(), f"{what} is refused{effect}: {_REASON}")


# -- finding statements that begin or end a transaction ---------------------------------------


def sql_pieces(text: str, postgres: bool) -> Iterator[tuple[int, int, str]]:
    """``(start, end, kind)`` of each piece of ``text``, read as the database's own tokenizer reads it.

    ``kind`` is ``"word"`` (a keyword or plain name), ``"quoted"`` (a string literal, a quoted name,
    or on PostgreSQL a dollar-quoted text or an ``E'...'`` string), ``"comment"``, or ``"char"`` (any
    other single character, such as ``;``, ``(`` or ``?``). Blanks between pieces are no piece.
    """
    length = len(text)
    index = 0
    while index < length:
        char = text[index]
        start = index
        if char.isspace():
            index += 1
            continue
        if text.startswith("--", index):
            end = text.find("\n", index)
            index = length if end < 0 else end + 1
            yield start, index, "comment"
        elif text.startswith("/*", index):
            index = _comment_end(text, index, nested=postgres)
            yield start, index, "comment"
        elif char == "'":
            index = _quoted_end(text, index, "'")
            yield start, index, "quoted"
        elif char == '"':
            index = _quoted_end(text, index, '"')
            yield start, index, "quoted"
        elif not postgres and char in "`[":
            index = _quoted_end(text, index, "`" if char == "`" else "]")
            yield start, index, "quoted"
        elif postgres and char == "$" and (quote_end := _dollar_quote_end(text, index)) is not None:
            index = quote_end
            yield start, index, "quoted"
        elif char.isalpha() or char == "_":
            while index < length and (text[index].isalnum() or text[index] == "_" or (postgres and text[index] == "$")):
                index += 1
            if postgres and index - start == 1 and char in "Ee" and index < length and text[index] == "'":
                index = _escaped_string_end(text, index)
                yield start, index, "quoted"
                continue
            yield start, index, "word"
        else:
            index += 1
            yield start, index, "char"


def _tokens(text: str, postgres: bool) -> Iterator[str]:
    """The words (upper case), ``;``, ``(`` and ``)`` of ``text``; strings, quoted names and comments
    are skipped, as the database's own tokenizer would."""
    for start, end, kind in sql_pieces(text, postgres):
        if kind == "word":
            yield text[start:end].upper()
        elif kind == "char" and text[start] in ";()":
            yield text[start]


def _comment_end(text: str, index: int, nested: bool) -> int:
    depth = 0
    while index < len(text):
        if text.startswith("/*", index):
            depth = depth + 1 if nested or depth == 0 else depth
            index += 2
        elif text.startswith("*/", index):
            depth -= 1
            index += 2
            if depth == 0:
                return index
        else:
            index += 1
    return index


def _quoted_end(text: str, index: int, closing: str) -> int:
    # A doubled closing character stands for itself (``'it''s'``, ``"a""b"``); ``]`` cannot be.
    index += 1
    while True:
        end = text.find(closing, index)
        if end < 0:
            return len(text)
        if closing != "]" and text.startswith(closing * 2, end):
            index = end + 2
            continue
        return end + 1


def _escaped_string_end(text: str, index: int) -> int:
    # PostgreSQL's E'...': a backslash escapes the next character, a doubled quote is a quote.
    index += 1
    while index < len(text):
        char = text[index]
        if char == "\\":
            index += 2
        elif char == "'":
            if text.startswith("''", index):
                index += 2
            else:
                return index + 1
        else:
            index += 1
    return index


def _dollar_quote_end(text: str, index: int) -> int | None:
    # $tag$ ... $tag$ (the tag may be empty); $1 is a parameter, not a quote.
    close = index + 1
    while close < len(text) and (text[close].isalnum() or text[close] == "_"):
        close += 1
    if close >= len(text) or text[close] != "$" or (close > index + 1 and text[index + 1].isdigit()):
        return None
    tag = text[index : close + 1]
    end = text.find(tag, close + 1)
    return len(text) if end < 0 else end + len(tag)


def transaction_control(text: str, dialect: str) -> str | None:
    """The leading words of the first statement of ``text`` that begins or ends a transaction or a
    savepoint (``"COMMIT"``, ``"START TRANSACTION"``), or ``None`` when it has none.

    ``dialect`` is ``"sqlite"`` or ``"postgresql"``. Semicolons inside parentheses and inside the
    ``BEGIN ... END`` body of a ``CREATE TRIGGER`` (or PostgreSQL's ``CREATE FUNCTION ... BEGIN
    ATOMIC``) do not end a statement, and the ``BEGIN`` / ``END`` there are not transaction control.
    """
    # Data steps often run one statement many times, and most statements hold none of the words.
    if len(text) <= _CACHED_LENGTH:
        return _cached_transaction_control(text, dialect)
    return _transaction_control(text, dialect)


@functools.lru_cache(maxsize=256)
def _cached_transaction_control(text: str, dialect: str) -> str | None:
    return _transaction_control(text, dialect)


def _transaction_control(text: str, dialect: str) -> str | None:
    if _ANY_WORD.search(text) is None:
        return None
    first: str | None = None
    words = 0
    parentheses = 0
    routine = False  # a CREATE TRIGGER / FUNCTION / PROCEDURE, whose body may hold semicolons
    named = False  # past the routine's name (a routine may be named "begin")
    body = 0  # BEGIN/CASE ... END nesting in such a body
    for token in _tokens(text, postgres=dialect == "postgresql"):
        if token == ";":
            if parentheses == 0 and body == 0:
                first, words, routine, named = None, 0, False, False
            continue
        if token in "()":
            parentheses = parentheses + 1 if token == "(" else max(0, parentheses - 1)
            named = named or routine
            continue
        words += 1
        if words == 1:
            first = token
            if token in _ENDING_WORDS:
                return token
        elif words == 2 and first in _WORDS_BEFORE_TRANSACTION and token == "TRANSACTION":
            return f"{first} TRANSACTION"
        elif first == "CREATE" and words <= 5 and token in _ROUTINES:
            routine = True
        elif routine and not named:
            named = token in _AFTER_TRIGGER_NAME
        elif routine and parentheses == 0:
            if token in ("BEGIN", "CASE"):
                body += 1
            elif token == "END" and body:
                body -= 1
    return None


def _query_text(query: object, connection: Any) -> str | None:
    if isinstance(query, str):
        return query
    if isinstance(query, (bytes, bytearray, memoryview)):
        return bytes(query).decode("utf-8", "replace")
    as_string = getattr(query, "as_string", None)  # psycopg.sql.Composable
    if as_string is not None:
        return str(as_string(connection))
    return None  # not a query: the driver refuses it itself


class _View:
    """What the connection and cursor views share: pass-through of attributes, and the check."""

    __slots__ = ("_target",)
    _refused_settings: frozenset[str] = frozenset()
    _dialect: str

    def __init__(self, target: Any) -> None:
        object.__setattr__(self, "_target", target)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._target, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in self._refused_settings:
            raise _refuse(f"setting {name}")
        setattr(self._target, name, value)

    def __delattr__(self, name: str) -> None:
        delattr(self._target, name)

    def __repr__(self) -> str:
        return f"<data step view of {self._target!r}>"

    def _check(self, query: object, connection: Any) -> None:
        text = _query_text(query, connection)
        if text is not None and (words := transaction_control(text, self._dialect)) is not None:
            raise _refuse(f"the statement {words}")


class _ConnectionView(_View):
    __slots__ = ()
    _refused_settings = frozenset({"autocommit", "isolation_level"})

    def _wrap(self, cursor: Any) -> Any:
        raise NotImplementedError

    def cursor(self, *args: Any, **kwargs: Any) -> Any:
        return self._wrap(self._target.cursor(*args, **kwargs))

    def commit(self) -> None:
        raise _refuse("commit()")

    def rollback(self) -> None:
        raise _refuse("rollback()")

    def close(self) -> None:
        raise _refuse("close()")

    def __enter__(self) -> Any:
        raise _refuse("'with connection:'", "it commits at the end of the block")

    def __exit__(self, *exc_info: object) -> None:
        return None


class SQLiteDataStepConnection(_ConnectionView):
    """The data step's view of a ``sqlite3`` connection."""

    __slots__ = ()
    _dialect = "sqlite"

    def _wrap(self, cursor: Any) -> DataStepCursor:
        return DataStepCursor(cursor, self)

    def execute(self, sql: object, *args: Any, **kwargs: Any) -> DataStepCursor:
        self._check(sql, self._target)
        return self._wrap(self._target.execute(sql, *args, **kwargs))

    def executemany(self, sql: object, *args: Any, **kwargs: Any) -> DataStepCursor:
        self._check(sql, self._target)
        return self._wrap(self._target.executemany(sql, *args, **kwargs))

    def executescript(self, *args: Any, **kwargs: Any) -> None:
        raise _refuse("executescript()", "it commits first")


class PostgresDataStepConnection(_ConnectionView):
    """The data step's view of a ``psycopg.Connection``."""

    __slots__ = ()
    _dialect = "postgresql"

    def _wrap(self, cursor: Any) -> DataStepCursor:
        return DataStepCursor(cursor, self)

    def execute(self, query: object, *args: Any, **kwargs: Any) -> DataStepCursor:
        self._check(query, self._target)
        return self._wrap(self._target.execute(query, *args, **kwargs))

    @property
    def connection(self) -> PostgresDataStepConnection:
        # psycopg's connection is its own adaptation context, and names itself so.
        return self

    def transaction(self, *args: Any, **kwargs: Any) -> None:
        raise _refuse("transaction()")

    def set_autocommit(self, value: object) -> None:
        raise _refuse("set_autocommit()")

    def tpc_begin(self, *args: Any, **kwargs: Any) -> None:
        raise _refuse("tpc_begin()")

    def tpc_prepare(self) -> None:
        raise _refuse("tpc_prepare()")

    def tpc_commit(self, *args: Any, **kwargs: Any) -> None:
        raise _refuse("tpc_commit()")

    def tpc_rollback(self, *args: Any, **kwargs: Any) -> None:
        raise _refuse("tpc_rollback()")


class AsyncPostgresDataStepConnection(PostgresDataStepConnection):
    """The data step's view of a ``psycopg.AsyncConnection``: ``execute`` is awaited."""

    __slots__ = ()

    def _wrap(self, cursor: Any) -> AsyncDataStepCursor:
        return AsyncDataStepCursor(cursor, self)

    async def execute(self, query: object, *args: Any, **kwargs: Any) -> AsyncDataStepCursor:  # type: ignore[override]
        self._check(query, self._target)
        return self._wrap(await self._target.execute(query, *args, **kwargs))

    async def __aenter__(self) -> Any:
        raise _refuse("'async with connection:'", "it commits at the end of the block")

    async def __aexit__(self, *exc_info: object) -> None:
        return None


class DataStepCursor(_View):
    """A cursor of the data step's connection view; its ``connection`` is the view."""

    __slots__ = ("_connection", "_dialect")

    def __init__(self, target: Any, connection: _ConnectionView) -> None:
        super().__init__(target)
        object.__setattr__(self, "_connection", connection)
        object.__setattr__(self, "_dialect", connection._dialect)

    @property
    def connection(self) -> _ConnectionView:
        return self._connection

    def _call(self, method: str, query: object, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        self._check(query, self._connection._target)
        return getattr(self._target, method)(query, *args, **kwargs)

    def _same(self, result: Any) -> Any:
        # sqlite3 and psycopg return the cursor itself (or None) so that calls chain.
        return self if result is self._target else result

    def execute(self, query: object, *args: Any, **kwargs: Any) -> Any:
        return self._same(self._call("execute", query, args, kwargs))

    def executemany(self, query: object, *args: Any, **kwargs: Any) -> Any:
        return self._same(self._call("executemany", query, args, kwargs))

    def stream(self, query: object, *args: Any, **kwargs: Any) -> Any:
        return self._call("stream", query, args, kwargs)

    def copy(self, statement: object, *args: Any, **kwargs: Any) -> Any:
        return self._call("copy", statement, args, kwargs)

    def executescript(self, *args: Any, **kwargs: Any) -> None:
        raise _refuse("executescript()", "it commits first")

    def __iter__(self) -> Iterator[Any]:
        return iter(self._target)

    def __next__(self) -> Any:
        return next(self._target)

    def __enter__(self) -> DataStepCursor:
        enter = getattr(type(self._target), "__enter__", None)
        if enter is None:
            raise TypeError(f"{type(self._target).__name__!r} object does not support the context manager protocol")
        enter(self._target)
        return self

    def __exit__(self, *exc_info: Any) -> Any:
        return type(self._target).__exit__(self._target, *exc_info)


class AsyncDataStepCursor(DataStepCursor):
    """An asynchronous cursor of the data step's connection view: its statements are awaited."""

    __slots__ = ()

    async def execute(self, query: object, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        return self._same(await self._call("execute", query, args, kwargs))

    async def executemany(self, query: object, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        return self._same(await self._call("executemany", query, args, kwargs))

    def __aiter__(self) -> Any:
        return self._target.__aiter__()

    async def __aenter__(self) -> AsyncDataStepCursor:
        await self._target.__aenter__()
        return self

    async def __aexit__(self, *exc_info: Any) -> Any:
        return await self._target.__aexit__(*exc_info)
