"""The framework's SQLite database: one shared connection, opened on first use.

The connection runs in autocommit mode (``isolation_level=None``); transactions are opened
explicitly by ``velmora_data.transactions``, which keeps its nesting depth on the connection.
"""

from __future__ import annotations

import sqlite3
from pathlib import Path

from velmora.configs import main as config


class Connection(sqlite3.Connection):
    """A connection that knows its database file and its open transaction scopes."""

    path: Path
    #: Number of transaction scopes currently open on this connection.
    transaction_depth: int = 0


_connection: Connection | None = None


def get_connection() -> Connection:
    """Return the connection to ``settings.database_path``, opening it when needed.

    The connection is reopened when the setting has changed since it was opened; that is
    refused while a transaction is open on the old database, since the work would silently
    split over two files.
    """
    global _connection
    path = Path(config.settings.database_path)
    if _connection is not None:
        if _connection.path == path:
            return _connection
        if _connection.transaction_depth:
            raise RuntimeError(
                f"database_path changed to {str(path)!r} while a transaction is open "
                f"on {str(_connection.path)!r}"
            )
        close_connection()
    path.parent.mkdir(parents=True, exist_ok=True)
    connection = sqlite3.connect(
        path,
        timeout=float(config.settings.lock_timeout),
        isolation_level=None,
        factory=Connection,
    )
    connection.path = path
    _connection = connection
    return connection


def close_connection() -> None:
    """Close the shared connection, if open; an open transaction on it is rolled back."""
    global _connection
    connection, _connection = _connection, None
    if connection is not None:
        connection.close()
