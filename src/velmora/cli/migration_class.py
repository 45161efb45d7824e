"""The ``Migration`` class of a migration file and its operations, loaded as a run loads them, and checked."""

from __future__ import annotations

from pathlib import Path
from types import TracebackType

from velmora.cli.compiled_code import migration_code
from velmora.cli.errors import CommandError
from velmora.cli.file_evaluation import run_migration_file
from velmora.migration import migrations
from velmora.migration.data_classes import MigrationFile


def file_operations(record: MigrationFile) -> list[object]:
    """The operations a migration file lists (the file is loaded as a migration run loads it)."""
    migration_class = load_migration_class(record)
    return list(migration_class().operations)


def _run_migration_file(path: Path, *, uncompiled: bool = False) -> object:
    """What the file binds to ``Migration``, loaded as the executor managers load it (read,
    compiled, executed in a fresh namespace), with its code compiled once per edit.

    With ``uncompiled``, a file without cached code that the writer module's reader reads is run
    from what it read instead (as its code would run), and compiled only when a run loads it.
    """
    if uncompiled:
        return run_migration_file(path)["Migration"]
    namespace: dict[str, object] = {}
    eval(migration_code(path), namespace)
    return namespace["Migration"]


def _raised_in(error: BaseException, path: Path) -> bool:
    trace: TracebackType | None = error.__traceback__
    while trace is not None:
        if Path(trace.tb_frame.f_code.co_filename).absolute() == path.absolute():
            return True
        trace = trace.tb_next
    return False


def load_migration_class(record: MigrationFile, *, uncompiled: bool = False) -> type[migrations.Migration]:
    """The ``Migration`` class of a migration file, loaded as a run loads it, and checked.

    A file that defines no ``Migration`` class, or whose ``operations`` cannot be iterated, is
    refused with a ``CommandError`` naming the file instead of a bare ``KeyError`` or
    ``TypeError`` from the middle of the run.
    """
    # A record's path is kept as it is: a new Path would parse its text again on each load.
    path = record.path if isinstance(record.path, Path) else Path(record.path)
    try:
        migration_class = _run_migration_file(path, uncompiled=True) if uncompiled else _run_migration_file(path)
    except KeyError as error:
        # A KeyError that the file's own code raises has a frame of the file in its traceback.
        if error.args != ("Migration",) or _raised_in(error, path):
            raise
        raise CommandError(path, "defines no Migration class") from None
    if not isinstance(migration_class, type):
        raise CommandError(path, f"Migration must be a class, not {type(migration_class).__name__}")
    # Only a class whose instances take its operations as they are is checked here; one with its
    # own __init__ may set them there.
    if migration_class.__init__ is object.__init__:
        if not hasattr(migration_class, "operations"):
            raise CommandError(path, "Migration has no operations")
        operations = migration_class.operations
        try:
            iter(operations)
        except TypeError:
            raise CommandError(
                path, f"Migration.operations must be a list of operations, not {type(operations).__name__}"
            ) from None
    return migration_class
