"""The PostgreSQL backend of the framework database, through psycopg 3.

Imported only when ``settings.database_url`` is a ``postgresql://`` URL. The backend keeps two
sessions with the server, each opened on first use, in autocommit mode (the transaction scopes
send ``BEGIN`` themselves) and without prepared statements (migrations change the tables that
statements would have been prepared against):

- the synchronous ``psycopg.Connection``, for the synchronous stores, executors and scopes;
- the ``psycopg.AsyncConnection``, for the asynchronous ones; it belongs to the event loop it
  was opened on and is opened anew on another loop.

The two are separate sessions, so a transaction on one does not see the other's uncommitted
work and may wait for its locks: an outermost scope is refused on one while a transaction is
open on the other.
"""

from __future__ import annotations

import asyncio
from typing import Any
from urllib.parse import unquote, urlsplit

try:
    import psycopg
    from psycopg import sql
    from psycopg.pq import TransactionStatus
except ImportError as error:  # pragma: no cover - depends on the installation
    raise ImportError(
        "a postgresql:// database URL needs psycopg 3: install velmora with its postgres extra "
        '(pip install "velmora[postgres]")'
    ) from error

from velmora.configs.main import mask_password
from velmora_data.database import Backend

SCHEMES = ("postgresql", "postgres")

_OPEN = (TransactionStatus.INTRANS, TransactionStatus.INERROR)


class DatabaseConnectionError(ConnectionError):
    """The server named by the database URL could not be reached."""


def check_url(url: str) -> str:
    """Return ``url`` if it is a PostgreSQL URL, else raise ``ValueError`` (password masked)."""
    try:
        scheme = urlsplit(url).scheme
    except ValueError:
        scheme = ""
    if scheme.lower() not in SCHEMES:
        raise ValueError(
            f"database URL {mask_password(url)!r} is not a PostgreSQL URL: it must start with "
            "postgresql:// (leave it unset to use the SQLite file database_path)"
        )
    return url


class PostgresBackend(Backend):
    """The PostgreSQL database named by ``url``."""

    dialect = "postgresql"
    placeholder = "%s"
    asynchronous = True

    def __init__(self, url: str) -> None:
        self.url = check_url(url)
        self._label = mask_password(url)
        self._connection: psycopg.Connection[Any] | None = None
        self._depth = 0
        self._async_connection: psycopg.AsyncConnection[Any] | None = None
        self._async_loop: asyncio.AbstractEventLoop | None = None
        #: Number of transaction scopes open on the asynchronous connection.
        self.async_transaction_depth = 0
        #: ``rollbacks`` of the asynchronous connection.
        self.async_rollbacks = 0

    @property
    def key(self) -> tuple[str, object]:
        return ("postgresql", self.url)

    @property
    def label(self) -> str:
        return self._label

    def _connect_failed(self, error: psycopg.Error) -> DatabaseConnectionError:
        message = " ".join(str(error).split())
        for password in _password_of(self.url):
            message = message.replace(password, "***")
        return DatabaseConnectionError(f"{self._label}: cannot connect to the database: {message}")

    @property
    def connection(self) -> psycopg.Connection[Any]:
        connection = self._connection
        if connection is not None and (not connection.closed or self._depth):
            return connection
        # Not opened yet, or lost (a server restart, say) while no transaction was open.
        try:
            connection = psycopg.Connection.connect(self.url, autocommit=True, prepare_threshold=None)
        except psycopg.Error as error:
            raise self._connect_failed(error) from None
        self._connection = connection
        return connection

    async def async_connection(self) -> psycopg.AsyncConnection[Any]:
        """The asynchronous connection of the running event loop, opened when needed."""
        loop = asyncio.get_running_loop()
        connection = self._async_connection
        if connection is not None and self._async_loop is loop and not connection.closed:
            return connection
        if connection is not None and self.async_transaction_depth:
            raise RuntimeError(
                f"{self._label}: an asynchronous transaction is open on another event loop "
                "(or its connection was lost)"
            )
        self._drop_async_connection()
        try:
            connection = await psycopg.AsyncConnection.connect(self.url, autocommit=True, prepare_threshold=None)
        except psycopg.Error as error:
            raise self._connect_failed(error) from None
        self._async_connection, self._async_loop = connection, loop
        return connection

    def current_async_connection(self) -> psycopg.AsyncConnection[Any]:
        """The asynchronous connection of the running event loop, which must be open already."""
        connection = self._async_connection
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if connection is None or connection.closed or self._async_loop is not loop:
            raise RuntimeError(
                f"{self._label}: no asynchronous connection is open on this event loop yet; "
                "it opens with the first awaited store or executor operation"
            )
        return connection

    @property
    def transaction_depth(self) -> int:
        return self._depth

    @transaction_depth.setter
    def transaction_depth(self, depth: int) -> None:
        self._depth = depth

    @property
    def busy(self) -> bool:
        return bool(self._depth or self.async_transaction_depth)

    def check_begin(self, asynchronous: bool) -> None:
        """Refuse an outermost scope on one session while a transaction is open on the other."""
        other = self._depth if asynchronous else self.async_transaction_depth
        if other:
            this, that = ("an asynchronous", "a synchronous") if asynchronous else ("a synchronous", "an asynchronous")
            raise RuntimeError(
                f"{self._label}: cannot open {this} transaction while {that} one is open: they are "
                "separate sessions, so the work would split over two transactions (an asynchronous "
                "run takes the lock with async_migration_lock())"
            )

    def begin_statement(self) -> sql.SQL:
        return sql.SQL("BEGIN")

    def savepoint_statements(self, name: str) -> tuple[sql.Composed, sql.Composed, sql.Composed]:
        savepoint = sql.Identifier(name)
        return (
            sql.SQL("SAVEPOINT {}").format(savepoint),
            sql.SQL("ROLLBACK TO SAVEPOINT {}").format(savepoint),
            sql.SQL("RELEASE SAVEPOINT {}").format(savepoint),
        )

    def in_transaction(self, connection: psycopg.Connection[Any] | psycopg.AsyncConnection[Any]) -> bool:
        return not connection.closed and connection.info.transaction_status in _OPEN

    def check_commit(self, connection: psycopg.Connection[Any] | psycopg.AsyncConnection[Any]) -> None:
        # The server answers COMMIT of an aborted transaction with a rollback, not an error.
        if not connection.closed and connection.info.transaction_status == TransactionStatus.INERROR:
            raise RuntimeError(
                f"{self._label}: the transaction cannot commit: a statement in it failed and the "
                "error was caught inside it; its work is rolled back"
            )

    def has_table(self, name: str) -> bool:
        found = self.connection.execute(TABLE_EXISTS, (name,)).fetchone()
        return found is not None

    def _drop_async_connection(self) -> None:
        connection, self._async_connection, self._async_loop = self._async_connection, None, None
        self.async_transaction_depth = 0
        if connection is not None and not connection.closed:
            # Closing needs no round trip; this works whether or not its event loop still runs.
            connection.pgconn.finish()

    def close(self) -> None:
        connection, self._connection = self._connection, None
        self._depth = 0
        try:
            if connection is not None:
                connection.close()
        finally:
            self._drop_async_connection()


#: Whether a table of this name is in the session's current schema (the first of its
#: search_path that exists), where unqualified names are created.
TABLE_EXISTS = sql.SQL(
    "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relname = %s AND n.nspname = current_schema() AND c.relkind IN ('r', 'p')"
)


#: The key of the advisory lock that migration runs take ("velmora" in ASCII).
MIGRATION_LOCK_KEY = 0x76656C6D6F7261


def migration_lock_steps(timeout: float) -> list[tuple[sql.SQL, tuple[object, ...]]]:
    """The statements that take the migration lock, waiting up to ``timeout`` seconds.

    The last one returns one row: false when the lock was not free and no wait was allowed.
    The waiting time is the transaction's ``lock_timeout``, so the run's own statements wait no
    longer for the locks they need either. While waiting, the lock raises
    ``psycopg.errors.LockNotAvailable`` on expiry.
    """
    if timeout <= 0:
        return [(sql.SQL("SELECT pg_try_advisory_xact_lock(%s)"), (MIGRATION_LOCK_KEY,))]
    # lock_timeout 0 would mean waiting for ever, so the shortest wait is one millisecond.
    milliseconds = max(1, round(timeout * 1000))
    return [
        (sql.SQL("SELECT set_config('lock_timeout', %s, true)"), (f"{milliseconds}ms",)),
        (sql.SQL("SELECT true FROM pg_advisory_xact_lock(%s)"), (MIGRATION_LOCK_KEY,)),
    ]


def _password_of(url: str) -> list[str]:
    """The password of ``url`` as written in it and decoded, if it has one."""
    try:
        parts = urlsplit(url)
        found = [parts.password or ""]
    except ValueError:
        return []
    for entry in parts.query.split("&"):
        name, _, value = entry.partition("=")
        if name.lower() == "password":
            found.append(value)
    found += [unquote(value) for value in found]
    return sorted({value for value in found if value}, key=len, reverse=True)
