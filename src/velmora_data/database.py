"""The framework database: a SQLite file by default, a PostgreSQL server when a URL is set.

``get_backend()`` returns the backend the settings choose: ``settings.database_url`` (a
``postgresql://`` URL) when it is set, else the SQLite file ``settings.database_path``. A
backend holds the connection, opened on first use, and what SQL differs between the two
databases: how the outermost transaction begins, how a savepoint is named, how a query
parameter is written (``?`` or ``%s``). Its connection runs in autocommit mode; transactions are
opened explicitly by ``velmora_data.transactions``, which keeps its nesting depth on the
backend.

``get_connection()`` is the backend's synchronous connection: a ``sqlite3`` connection, or a
``psycopg`` one. PostgreSQL also has an asynchronous connection of its own (a second session),
for the asynchronous stores and executors; on SQLite they use the synchronous one. psycopg is
imported only when a PostgreSQL URL is used.
"""

from __future__ import annotations

import functools
import os
from abc import ABC, abstractmethod
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Any, ClassVar

from velmora.configs import main as config

if TYPE_CHECKING:
    import sqlite3

    class Connection(sqlite3.Connection):
        path: Path
        transaction_depth: int


@functools.cache
def _connection_class() -> type[Connection]:
    # sqlite3 is loaded with the first SQLite connection (or the first use of ``Connection``), not
    # with this module: a run on PostgreSQL, and importing the migration modules, do without it.
    import sqlite3

    class Connection(sqlite3.Connection):
        """A connection that knows its database file and its open transaction scopes."""

        path: Path
        #: Number of transaction scopes currently open on this connection.
        transaction_depth: int = 0

    Connection.__qualname__ = "Connection"
    return Connection


class DatabaseFileReplacedError(OSError):
    """The SQLite file at the database path is no longer the one the connection opened (deleted,
    moved away or replaced): committing would write to a file nobody reaches any more."""

    def __init__(self, path: Path) -> None:
        problem = "the database file was deleted or replaced while the run was open; nothing was committed to it"
        super().__init__(None, problem, str(path))

    def __str__(self) -> str:
        return (
            f"the database file {self.filename} was deleted or replaced while the run was open; "
            "nothing was committed to it"
        )


#: A file's identity: its device and inode numbers.
FileIdentity = tuple[int, int]


def _identity(path: str) -> FileIdentity | None:
    try:
        found = os.stat(path)
    except FileNotFoundError:
        return None
    return (found.st_dev, found.st_ino)


def _identity_of_opened(path: str) -> FileIdentity | None:
    """The identity of the file at ``path`` as this process holds it open, where the system lists
    a process's open files (/proc/self/fd); else that of the file at ``path`` now.

    The file a connection opened may have been replaced at the path while it was opening: the
    open file is then listed under the path with " (deleted)" and no open file answers to the
    path, and the file at the path is not the connection's (None).
    """
    fds = "/proc/self/fd"
    try:
        listed = os.listdir(fds)
    except OSError:
        return _identity(path)
    wanted = os.path.realpath(path)
    for fd in listed:
        try:
            if os.readlink(f"{fds}/{fd}") == wanted:
                found = os.stat(f"{fds}/{fd}")
                return (found.st_dev, found.st_ino)
        except OSError:
            continue  # closed meanwhile (the listing's own descriptor among them)
    return None


def __getattr__(name: str) -> Any:
    if name == "Connection":
        return _connection_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


class Backend(ABC):
    """One framework database, as the transactions, stores and executors see it."""

    #: ``"sqlite"`` or ``"postgresql"``.
    dialect: ClassVar[str]
    #: How a query parameter is written in this dialect's SQL.
    placeholder: ClassVar[str]
    #: Whether asynchronous work runs on a connection of its own, awaited (else it runs on the
    #: synchronous connection, inside the synchronous transaction scopes).
    asynchronous: ClassVar[bool] = False
    #: Whether a statement that fails inside a transaction undoes only its own work and leaves
    #: the transaction usable (SQLite), so that a scope of one statement needs no savepoint. On
    #: PostgreSQL a failed statement aborts the whole transaction unless a savepoint was set.
    failed_statement_keeps_transaction: ClassVar[bool] = False

    #: Number of transaction scopes on the synchronous connection that ended by undoing their
    #: work (or found it undone): what a session made sure of inside a transaction, such as a
    #: table it created, holds only while this number stays the same.
    rollbacks: int = 0
    #: Why the transaction open on the synchronous connection must not commit, if it must not.
    refused_commit: str | None = None

    @property
    @abstractmethod
    def key(self) -> tuple[str, object]:
        """What tells this database apart from another one."""

    @property
    @abstractmethod
    def label(self) -> str:
        """The database as messages name it (a URL with its password masked)."""

    @property
    @abstractmethod
    def connection(self) -> Any:
        """The synchronous connection, opened when needed."""

    @property
    @abstractmethod
    def transaction_depth(self) -> int:
        """Number of transaction scopes open on the synchronous connection."""

    @transaction_depth.setter
    @abstractmethod
    def transaction_depth(self, depth: int) -> None: ...

    @property
    def busy(self) -> bool:
        """Whether a transaction scope is open on one of the backend's connections."""
        return bool(self.transaction_depth)

    @abstractmethod
    def begin_statement(self) -> Any:
        """The statement that opens the outermost transaction."""

    @abstractmethod
    def savepoint_statements(self, name: str) -> tuple[Any, Any, Any]:
        """The statements that set, roll back to and release the savepoint ``name``."""

    @functools.cached_property
    def _scope_savepoints(self) -> dict[int, tuple[Any, Any, Any]]:
        return {}

    def scope_savepoint(self, depth: int) -> tuple[Any, Any, Any]:
        """The savepoint statements of a transaction scope nested at ``depth``, made once per depth."""
        statements = self._scope_savepoints.get(depth)
        if statements is None:
            statements = self._scope_savepoints[depth] = self.savepoint_statements(f"velmora_scope_{depth}")
        return statements

    @abstractmethod
    def in_transaction(self, connection: Any) -> bool:
        """Whether ``connection`` has a transaction open (also one that an error aborted)."""

    @abstractmethod
    def check_commit(self, connection: Any) -> None:
        """Raise if committing the transaction of ``connection`` would not commit its work."""

    @abstractmethod
    def has_table(self, name: str) -> bool:
        """Whether the table ``name`` exists; never creates the database."""

    @abstractmethod
    def close(self) -> None:
        """Close the backend's connections; an open transaction on them is rolled back."""


class SQLiteBackend(Backend):
    """The SQLite file ``path``; its transactions take the write lock when they begin."""

    dialect = "sqlite"
    placeholder = "?"
    failed_statement_keeps_transaction = True

    def __init__(self, path: Path) -> None:
        self.path = path
        self._connection: Connection | None = None
        #: Whether the connection is an empty database in memory that stands in for the missing file.
        self._stand_in = False
        #: The file the connection opened: its absolute path then, and its identity (None: the
        #: file at that path was not the one opened).
        self._opened: tuple[str, FileIdentity | None] | None = None

    @property
    def key(self) -> tuple[str, object]:
        return ("sqlite", self.path)

    @property
    def label(self) -> str:
        return str(self.path)

    @property
    def connection(self) -> Connection:
        if self._connection is None:
            if not self._stand_in:
                self.path.parent.mkdir(parents=True, exist_ok=True)
            import sqlite3

            connection = sqlite3.connect(
                ":memory:" if self._stand_in else self.path,
                timeout=float(config.settings.lock_timeout),
                isolation_level=None,
                factory=_connection_class(),
            )
            connection.path = self.path
            if not self._stand_in:
                # Noted as opened, absolute: a later change of the working folder moves nothing.
                opened = os.path.abspath(self.path)
                self._opened = (opened, _identity_of_opened(opened))
            self._connection = connection
        return self._connection

    @property
    def transaction_depth(self) -> int:
        return self._connection.transaction_depth if self._connection is not None else 0

    @transaction_depth.setter
    def transaction_depth(self, depth: int) -> None:
        self.connection.transaction_depth = depth

    def begin_statement(self) -> str:
        return "BEGIN IMMEDIATE"

    def savepoint_statements(self, name: str) -> tuple[str, str, str]:
        return f"SAVEPOINT {name}", f"ROLLBACK TO {name}", f"RELEASE {name}"

    def in_transaction(self, connection: Connection) -> bool:
        return connection.in_transaction

    def check_commit(self, connection: Connection) -> None:
        # SQLite's COMMIT commits the work or fails, but to the file the connection opened: one
        # deleted or replaced at the path meanwhile would take the work where no one finds it.
        if self._opened is not None and connection is self._connection:
            path, identity = self._opened
            if identity is None or _identity(path) != identity:
                raise DatabaseFileReplacedError(self.path)

    def has_table(self, name: str) -> bool:
        if self._connection is None and not self.path.exists():
            return False
        found = self.connection.execute(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", (name,)
        ).fetchone()
        return found is not None

    def close(self) -> None:
        connection, self._connection = self._connection, None
        self._opened = None
        if connection is not None:
            connection.close()

    def stand_in_for_missing_file(self) -> bool:
        """While the file does not exist and no connection is open, connect to an empty database in
        memory in its place, until ``end_stand_in``; tells whether it does."""
        if self._connection is not None or self.path.exists():
            return False
        self._stand_in = True
        return True

    def end_stand_in(self) -> None:
        """Close the database standing in for the file: the next connection opens the file."""
        if self._stand_in:
            self.close()
            self._stand_in = False


@contextmanager
def without_making_the_database() -> Iterator[None]:
    """For the body, a SQLite database file that does not exist is not made.

    Its connection is an empty database in memory, thrown away when the body ends: the store's
    records read as none, a transaction (the migration lock's too) holds nothing, and no file is
    left behind, also when the body fails. A database that exists, and a PostgreSQL one, are used
    as always. For work that only reads the database or rolls back what it does in it.
    """
    backend = get_backend()
    if not isinstance(backend, SQLiteBackend) or not backend.stand_in_for_missing_file():
        yield
        return
    try:
        yield
    finally:
        backend.end_stand_in()


_backend: Backend | None = None
# The setting objects the backend was chosen from: while the settings still hold these very
# objects (paths and strings do not change), the choice stands without comparing paths again.
_chosen_from: tuple[object, object] | None = None


def _wanted() -> tuple[str, object]:
    url = config.settings.database_url
    if url:
        return ("postgresql", str(url))
    return ("sqlite", Path(config.settings.database_path))


def get_backend() -> Backend:
    """Return the backend of the database the settings choose, opening it when needed.

    The backend is replaced when the settings have changed since it was made; that is refused
    while a transaction is open on the old database, since the work would silently split over
    two databases.
    """
    global _backend, _chosen_from
    settings = config.settings
    if (
        _backend is not None
        and _chosen_from is not None
        and settings.database_url is _chosen_from[0]
        and settings.database_path is _chosen_from[1]
    ):
        return _backend
    kind, where = _wanted()
    if _backend is not None:
        if _backend.key == (kind, where):
            _chosen_from = (settings.database_url, settings.database_path)
            return _backend
        if _backend.busy:
            setting = "database_path" if kind == "sqlite" and _backend.dialect == "sqlite" else "the database"
            shown = str(where) if kind == "sqlite" else config.mask_password(str(where))
            raise RuntimeError(
                f"{setting} changed to {shown!r} while a transaction is open on {_backend.label!r}"
            )
        close_connection()
    if kind == "sqlite":
        assert isinstance(where, Path)
        _backend = SQLiteBackend(where)
    else:
        from velmora_data.postgres import PostgresBackend

        _backend = PostgresBackend(str(where))
    _chosen_from = (settings.database_url, settings.database_path)
    return _backend


def current_backend() -> Backend | None:
    """The backend made last, or None when none is; opens nothing."""
    return _backend


def get_connection() -> Any:
    """Return the synchronous connection to the framework database, opening it when needed.

    On SQLite it is the ``Connection`` to ``settings.database_path``; with a database URL it is
    a ``psycopg.Connection``.
    """
    return get_backend().connection


def close_connection() -> None:
    """Close the framework database's connections, if open; an open transaction is rolled back."""
    global _backend, _chosen_from
    backend, _backend = _backend, None
    _chosen_from = None
    if backend is not None:
        backend.close()
