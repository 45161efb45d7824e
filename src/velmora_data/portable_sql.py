"""One way for a data step to run a statement with parameters on SQLite and PostgreSQL alike.

Parameters are written ``?`` (positional) on both databases, as SQLite writes them; on
PostgreSQL the statement is given to psycopg in its own style. The statement is read as the
data-step guard reads statements (``sql_pieces``), so a ``?`` or ``%`` inside a string literal,
a quoted name, a dollar-quoted text or a comment stays what it is.
"""

from __future__ import annotations

from typing import Any

from velmora_data.data_step_connection import sql_pieces

Rows = list[tuple[Any, ...]]


def placeholders(text: str) -> list[int]:
    """The positions of the ``?`` placeholders of ``text`` read as PostgreSQL reads it."""
    return [start for start, _, kind in sql_pieces(text, postgres=True) if kind == "char" and text[start] == "?"]


def to_pyformat(text: str, positions: list[int]) -> str:
    """``text`` as psycopg takes a statement sent with parameters: each ``?`` placeholder (at
    ``positions``) becomes ``%s`` and every other ``%`` is doubled, since psycopg reads a ``%``
    anywhere in the text, inside literals and quoted names too, as the start of a placeholder."""
    pieces: list[str] = []
    last = 0
    for position in positions:
        pieces.append(text[last:position].replace("%", "%%"))
        pieces.append("%s")
        last = position + 1
    pieces.append(text[last:].replace("%", "%%"))
    return "".join(pieces)


def portable_statement(sql: object, params: object, dialect: str) -> tuple[str, tuple[object, ...] | None]:
    """The statement and parameters to give the driver of ``dialect`` for ``sql`` with ``?``
    placeholders and the positional ``params``.

    On PostgreSQL a statement with neither parameters nor placeholders goes as it is, without
    parameters, so that psycopg leaves its ``%`` alone.
    """
    if not isinstance(sql, str):
        raise TypeError(f"sql must be a str, not {type(sql).__name__}")
    if not isinstance(params, list | tuple):
        raise TypeError(
            f"params must be a list or a tuple of values for the ? placeholders, not {type(params).__name__}"
        )
    values = tuple(params)
    if dialect == "sqlite":
        return sql, values
    positions = placeholders(sql)
    if not values and not positions:
        return sql, None
    return to_pyformat(sql, positions), values


def fetched_rows(cursor: Any) -> Rows:
    """The rows ``cursor`` returned as tuples; none for a statement that returns no rows."""
    if cursor.description is None:
        return []
    return [tuple(row) for row in cursor.fetchall()]


async def async_fetched_rows(cursor: Any) -> Rows:
    """``fetched_rows`` of an asynchronous cursor."""
    if cursor.description is None:
        return []
    return [tuple(row) for row in await cursor.fetchall()]
