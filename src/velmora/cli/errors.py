"""Error reporting: the error a command raises about a file, the tracker of the migration file a run
is working on, and the one line that reports an error."""

from __future__ import annotations

import re
import sqlite3
from dataclasses import dataclass, field
from pathlib import Path
from types import TracebackType
from typing import Any

from velmora.cli.paths import show
from velmora.configs.main import settings
from velmora.migration.data_classes import MigrationFile
from velmora.migration.schemas_loaders import SchemaFileError

#: SQLite's errors about the database file itself rather than about a statement: it is read-only,
#: unreadable, full, damaged, not a database, or held by another connection past the timeout.
_DATABASE_FILE_ERRORS = frozenset(
    {
        sqlite3.SQLITE_READONLY,
        sqlite3.SQLITE_IOERR,
        sqlite3.SQLITE_CORRUPT,
        sqlite3.SQLITE_FULL,
        sqlite3.SQLITE_CANTOPEN,
        sqlite3.SQLITE_NOTADB,
        sqlite3.SQLITE_PERM,
        sqlite3.SQLITE_BUSY,
        sqlite3.SQLITE_LOCKED,
        sqlite3.SQLITE_PROTOCOL,
    }
)

#: The SQLSTATE classes of PostgreSQL's errors about the server or the session rather than a
#: statement (a read-only transaction, a lost connection, insufficient resources, a shutdown, I/O),
#: and the read-only state itself.
_SERVER_ERROR_CLASSES = ("08", "53", "57", "58", "XX")
_READ_ONLY_STATE = "25006"

#: The temporary file the migration writer writes before renaming it to the migration's name.
_WRITER_TEMPORARY = re.compile(r"\.(?P<name>.+)\.\d+\.tmp")


class CommandError(Exception):
    """A problem with a file or folder the command was given; printed as ``<path>: <problem>``."""

    def __init__(self, path: Path, problem: str) -> None:
        super().__init__(f"{path}: {problem}")
        self.path = path
        self.problem = problem


@dataclass
class RunTracker:
    """Remembers which migration file a run is working on, to name it when something fails."""

    #: Migration files the run knows of besides those in ``listed`` (the file it wrote, say).
    known_files: set[Path] = field(default_factory=set)
    #: Each migration folder's files as the run listed them at its start, checked for numbers
    #: used twice (``folders.migration_files``); a command that lists a folder again before it
    #: writes anything may take them from here.
    listed: dict[Path, list[Path]] = field(default_factory=dict)
    current: MigrationFile | None = None
    #: The last migration applied or reverted in the module being migrated.
    done: MigrationFile | None = None
    #: The run's database executor, whose buffered class changes each keep the migration they
    #: come from (its ``change_origin`` when they were noted).
    executor: Any = None

    def all_known_files(self) -> list[Path]:
        """The migration files the run knows of: ``known_files`` and those it listed."""
        return [*self.known_files, *(path for files in self.listed.values() for path in files)]

    def file_of(self, error: BaseException) -> Path | None:
        """The migration file that ``error`` came from, as far as can be told."""
        if isinstance(error, SyntaxError) and error.filename:
            return Path(error.filename)
        # A buffered class change that failed when carried out: reverts are carried out together
        # after the module's last one, and a data step's statement first carries out the changes
        # of the migrations before it.
        failed_change = getattr(self.executor, "change_in_progress", None)
        origin = getattr(failed_change, "origin", None)
        if isinstance(origin, MigrationFile):
            return Path(origin.path)
        found = self.raised_in_migration_code(error)
        if found is not None:
            return found
        return Path(self.current.path) if self.current is not None else None

    def raised_in_migration_code(self, error: BaseException) -> Path | None:
        """The migration file whose own code (a data function, say) ``error`` passed through, the
        innermost one; None when it passed through none."""
        found = None
        trace: TracebackType | None = error.__traceback__
        known = {path.absolute() for path in self.all_known_files()}
        while trace is not None:
            filename = Path(trace.tb_frame.f_code.co_filename)
            if filename.absolute() in known:
                found = filename
            trace = trace.tb_next
        return found


def error_line(error: BaseException, tracker: RunTracker) -> str:
    """The one line that reports ``error``: ``<file>: <problem>`` when a file is to blame."""
    from velmora_data.data_step_connection import TransactionControlError
    from velmora_data.locks import MigrationLockTimeout, MigrationsFolderLockTimeout, TableLockTimeout

    if isinstance(error, (CommandError, SchemaFileError, MigrationsFolderLockTimeout)):
        # The working folder itself is named in full: "." would not say which it is.
        shown = show(error.path)
        return f"{shown if shown != '.' else Path(error.path).absolute()}: {error.problem}"
    if isinstance(error, TransactionControlError):
        path = tracker.file_of(error) or error.path
        return f"{show(path)}: {error.problem}" if path is not None else error.problem
    if isinstance(error, MigrationLockTimeout):
        return " ".join(str(error).split())
    if isinstance(error, SyntaxError) and error.filename:
        return f"{show(error.filename)}: line {error.lineno}: {error.msg}"
    if isinstance(error, OSError) and error.filename:
        return f"{show(_intended_file(error.filename))}: {error.strerror or error}"
    message = " ".join(str(error).split())
    # A refused value and a table lock not had in time are no fault of velmora's: no type name.
    if not isinstance(error, (ValueError, TableLockTimeout)) or not message:
        message = f"{type(error).__name__}: {message}" if message else type(error).__name__
    database = _database_to_blame(error)
    path = tracker.file_of(error) if database is None else None
    if path is None and database is None and isinstance(error, sqlite3.DatabaseError):
        # Not a migration's doing (a statement of the store, say).
        database = show(settings.database_path)
    if database is not None:
        return f"{database}: {' '.join(str(error).split()) or type(error).__name__}"
    return f"{show(path)}: {message}" if path is not None else message


def _intended_file(filename: Any) -> Any:
    # The migration writer writes a hidden temporary file beside the migration file and renames it
    # into place: an error about the temporary file is one about the migration file it stands for.
    if isinstance(filename, str):
        path = Path(filename)
        written = _WRITER_TEMPORARY.fullmatch(path.name)
        if written is not None:
            return str(path.with_name(written["name"]))
    return filename


def _database_to_blame(error: BaseException) -> str | None:
    """The database, as shown, when ``error`` is about the database rather than a migration's doing
    (a read-only or full database, a file that is not a database, a lost server)."""
    if isinstance(error, sqlite3.DatabaseError):
        code = getattr(error, "sqlite_errorcode", None)
        return show(settings.database_path) if code is not None and code & 0xFF in _DATABASE_FILE_ERRORS else None
    state = getattr(error, "sqlstate", None)
    if type(error).__module__.startswith("psycopg") and isinstance(state, str):
        if state == _READ_ONLY_STATE or state.startswith(_SERVER_ERROR_CLASSES):
            from velmora_data.database import get_backend

            return get_backend().label
    return None
