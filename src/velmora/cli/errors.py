"""Error reporting: the error a command raises about a file, the tracker of the migration file a run
is working on, and the one line that reports an error."""

from __future__ import annotations

import sqlite3
from dataclasses import dataclass, field
from pathlib import Path
from types import TracebackType

from velmora.cli.paths import show
from velmora.configs.main import settings
from velmora.migration.data_classes import MigrationFile
from velmora.migration.schemas_loaders import SchemaFileError


class CommandError(Exception):
    """A problem with a file or folder the command was given; printed as ``<path>: <problem>``."""

    def __init__(self, path: Path, problem: str) -> None:
        super().__init__(f"{path}: {problem}")
        self.path = path
        self.problem = problem


@dataclass
class RunTracker:
    """Remembers which migration file a run is working on, to name it when something fails."""

    known_files: set[Path] = field(default_factory=set)
    current: MigrationFile | None = None
    #: The last migration applied or reverted in the module being migrated.
    done: MigrationFile | None = None

    def file_of(self, error: BaseException) -> Path | None:
        """The migration file that ``error`` came from, as far as can be told."""
        if isinstance(error, SyntaxError) and error.filename:
            return Path(error.filename)
        # The innermost frame of a migration file's own code (a data function, say).
        found = None
        trace: TracebackType | None = error.__traceback__
        known = {path.absolute() for path in self.known_files}
        while trace is not None:
            filename = Path(trace.tb_frame.f_code.co_filename)
            if filename.absolute() in known:
                found = filename
            trace = trace.tb_next
        if found is not None:
            return found
        return Path(self.current.path) if self.current is not None else None


def error_line(error: BaseException, tracker: RunTracker) -> str:
    """The one line that reports ``error``: ``<file>: <problem>`` when a file is to blame."""
    from velmora_data.locks import MigrationLockTimeout

    if isinstance(error, (CommandError, SchemaFileError)):
        return f"{show(error.path)}: {error.problem}"
    if isinstance(error, MigrationLockTimeout):
        return " ".join(str(error).split())
    if isinstance(error, SyntaxError) and error.filename:
        return f"{show(error.filename)}: line {error.lineno}: {error.msg}"
    if isinstance(error, OSError) and error.filename:
        return f"{show(error.filename)}: {error.strerror or error}"
    message = " ".join(str(error).split())
    if not isinstance(error, ValueError) or not message:
        message = f"{type(error).__name__}: {message}" if message else type(error).__name__
    path = tracker.file_of(error)
    if path is None and isinstance(error, sqlite3.DatabaseError):
        # Not a migration's doing (a file that is not a database, a full disk at the commit).
        return f"{show(settings.database_path)}: {' '.join(str(error).split()) or type(error).__name__}"
    return f"{show(path)}: {message}" if path is not None else message
