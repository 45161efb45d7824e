"""The ``velmora`` command line: make migrations from class schemas and migrate the database.

Commands::

    velmora makemigrations [--name NAME] [--data] [--check] [--dry-run]
    velmora migrate [NUMBER | zero] [--module core|contrib|app] [--fake] [--skip-data] [--plan]
    velmora showmigrations

Settings come from the options ``--migrations``, ``--models``, ``--database``,
``--database-url`` and ``--contrib`` (given before or after the command), else from the
``VELMORA_*`` environment variables, else from the defaults (``migrations/``, ``models/`` and
``velmora.sqlite3`` in the working directory). A ``postgresql://`` database URL, when given,
is used instead of the SQLite file. The working directory is importable, as under
``python -m velmora``, so contrib packages of the application are found.

Exit status: 0 on success, 1 when ``makemigrations --check`` finds changes, 2 on an error, which
is printed as one line ``velmora: error: <file>: <problem>`` (``--traceback`` adds the trace).
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys
import traceback
import uuid
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, TextIO

from velmora.configs.constants import CORE_MIGRATIONS_PATH
from velmora.configs.main import settings
from velmora.migration import migrations
from velmora.migration.data_classes import (
    MigrateOperation,
    MigrationDirection,
    MigrationFile,
    MigrationResult,
    ModuleTypes,
    OperationTypes,
)
from velmora.migration.file_migration_store import BaseMigrationStore, FileMigrationStore, store_exists
from velmora.migration.schemas_loaders import JsonFolderSchemaLoader, SchemaFileError
from velmora.migration.utils import contrib_to_module_root_path
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

if TYPE_CHECKING:
    from velmora.migration.executors.base import BaseMigrationExecutor
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager

PROG = "velmora"
#: Runs longer than this many migrations get a ``[n/total]`` counter on each line.
PROGRESS_THRESHOLD = 20
NO_CHANGES = "No changes detected"


class CommandError(Exception):
    """A problem with a file or folder the command was given; printed as ``<path>: <problem>``."""

    def __init__(self, path: Path, problem: str) -> None:
        super().__init__(f"{path}: {problem}")
        self.path = path
        self.problem = problem


# --- Paths and migration folders -------------------------------------------------------------


def show(path: Path | str) -> str:
    """``path`` relative to the working directory when it lies below it, else as it is."""
    path = Path(path)
    try:
        return str(path.absolute().relative_to(Path.cwd()))
    except ValueError:
        return str(path)


@dataclass(frozen=True, slots=True)
class MigrationFolder:
    """One migration folder the commands work with: the core's, a contrib package's, the app's."""

    module_type: ModuleTypes
    module: str | None
    path: Path

    @property
    def label(self) -> str:
        return module_label(self.module_type, self.module)


def module_label(module_type: ModuleTypes, module: str | None) -> str:
    """``core``, ``app`` or ``contrib <package>``."""
    word = ModuleTypes(module_type).value.lower()
    return f"{word} {module}" if module_type == ModuleTypes.CONTRIB and module else word


def migration_folders() -> list[MigrationFolder]:
    """The core, contrib and application migration folders, in migration order."""
    folders = [MigrationFolder(ModuleTypes.CORE, None, CORE_MIGRATIONS_PATH)]
    for contrib in settings.CONTRIBS:
        root = contrib_to_module_root_path(contrib)
        folders.append(MigrationFolder(ModuleTypes.CONTRIB, contrib, root / settings.MIGRATIONS_DIRECTORY_NAME))
    folders.append(MigrationFolder(ModuleTypes.APP, None, Path(settings.migrations_root_path)))
    return folders


def migration_files(folder: Path) -> list[Path]:
    """The migration files of ``folder`` (the files the migrations loader takes), checked.

    Refuses a file whose name does not start with a number and two files with one number,
    naming the files: the loader would fail on the first and silently run both of the second.
    """
    if not folder.exists():
        return []
    if not folder.is_dir():
        raise CommandError(folder, "migrations folder is not a directory")
    by_number: dict[int, Path] = {}
    files = []
    for entry in sorted(folder.iterdir()):
        if not entry.is_file() or entry.suffix.lower() != ".py":
            continue
        try:
            number = int(entry.stem.split("_", 1)[0])
        except ValueError:
            raise CommandError(
                entry, "not a migration file: its name must start with its number, as in 0001_name.py"
            ) from None
        if number in by_number:
            raise CommandError(
                entry, f"migration number {number} is used by {show(by_number[number])} too; renumber one of them"
            )
        by_number[number] = entry
        files.append(entry)
    return files


# --- Describing operations -------------------------------------------------------------------


def _property_changes(old: ObjectSchema | None, new: ObjectSchema | None) -> str:
    old_properties = old.properties if old else {}
    new_properties = new.properties if new else {}
    parts = []
    added = [name for name in new_properties if name not in old_properties]
    removed = [name for name in old_properties if name not in new_properties]
    changed = [
        name for name in new_properties if name in old_properties and new_properties[name] != old_properties[name]
    ]
    for verb, names in (("add", added), ("remove", removed), ("change", changed)):
        if names:
            parts.append(f"{verb} {', '.join(names)}")
    return f" ({'; '.join(parts)})" if parts else ""


def describe_operation(operation: object, *, backward: bool = False) -> str:
    """A one-line account of a generated ``MigrateOperation`` or of a migration file's operation.

    With ``backward`` it tells what reverting the operation does.
    """
    if isinstance(operation, MigrateOperation):
        kind = operation.type
    elif isinstance(operation, migrations.CreateClass):
        kind = OperationTypes.CREATE_CLASS
    elif isinstance(operation, migrations.UpdateClass):
        kind = OperationTypes.UPDATE_CLASS
    elif isinstance(operation, migrations.DeleteClass):
        kind = OperationTypes.DELETE_CLASS
    elif isinstance(operation, migrations.MigrateData):
        function = operation.backward_func if backward else operation.forward_func
        if function is None:
            return "Nothing to undo for the data step"
        return f"Run data function {getattr(function, '__name__', 'function')}"
    else:
        return repr(operation)
    old, new = operation.old_schema, operation.new_schema
    if backward:
        swapped = {
            OperationTypes.CREATE_CLASS: OperationTypes.DELETE_CLASS,
            OperationTypes.DELETE_CLASS: OperationTypes.CREATE_CLASS,
        }
        kind = swapped.get(kind, kind)
        old, new = new, old
    verb = {
        OperationTypes.CREATE_CLASS: "Create",
        OperationTypes.UPDATE_CLASS: "Update",
        OperationTypes.DELETE_CLASS: "Delete",
    }.get(kind)
    if verb is None:
        return repr(operation)
    details = _property_changes(old, new) if kind == OperationTypes.UPDATE_CLASS else ""
    return f"{verb} class {operation.class_name}{details}"


def file_operations(record: MigrationFile) -> list[object]:
    """The operations a migration file lists (the file is loaded as a migration run loads it)."""
    migration_class = load_migration_class(record)
    return list(migration_class().operations)


def _raised_in(error: BaseException, path: Path) -> bool:
    trace: TracebackType | None = error.__traceback__
    while trace is not None:
        if Path(trace.tb_frame.f_code.co_filename).absolute() == path.absolute():
            return True
        trace = trace.tb_next
    return False


def load_migration_class(record: MigrationFile) -> type[migrations.Migration]:
    """The ``Migration`` class of a migration file, loaded as a run loads it, and checked.

    A file that defines no ``Migration`` class, or whose ``operations`` cannot be iterated, is
    refused with a ``CommandError`` naming the file instead of a bare ``KeyError`` or
    ``TypeError`` from the middle of the run.
    """
    from velmora.migration.revision_runner import FileMigrationExecutorManager

    path = Path(record.path)
    try:
        migration_class = FileMigrationExecutorManager.get_migration_class(record)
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


# --- Error reporting -------------------------------------------------------------------------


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


# --- Building the components -----------------------------------------------------------------


class TrackingStore(BaseMigrationStore):
    """The migration store, telling the tracker when a migration is done."""

    def __init__(self, store: BaseMigrationStore, tracker: RunTracker) -> None:
        self.store = store
        self.tracker = tracker

    def fetch_migrations(self) -> list[MigrationFile]:
        return self.store.fetch_migrations()

    def save_migration(self, migration: MigrationFile) -> None:
        self.store.save_migration(migration)
        self.tracker.current = None
        self.tracker.done = migration

    def delete_migration(self, migration: MigrationFile) -> None:
        self.store.delete_migration(migration)
        self.tracker.current = None
        self.tracker.done = migration


def build_manager(tracker: RunTracker) -> FileMigrationExecutorManager:
    """The executor manager over the application's migrations, the SQLite executor and the store."""
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager

    class Manager(FileMigrationExecutorManager):
        # Every migration is loaded right before it is replayed, applied or reverted.
        @staticmethod
        def get_migration_class(migration: MigrationFile) -> type[migrations.Migration]:
            tracker.current = migration
            return load_migration_class(migration)

        def _apply_migrations(
            self,
            loader: MigrationsLoader,
            module_type: ModuleTypes,
            migration_number: int | None = None,
            *,
            fake: bool = False,
            skip_data_migrations: bool = False,
        ) -> list[MigrationResult]:
            tracker.done = None
            return super()._apply_migrations(
                loader, module_type, migration_number, fake=fake, skip_data_migrations=skip_data_migrations
            )

        # Registering carries out the work that reverting buffered: a failure there belongs to
        # the module's last migration applied or reverted.
        def _register_schemas(self, executor: BaseMigrationExecutor) -> None:
            if tracker.done is not None:
                tracker.current = tracker.done
            super()._register_schemas(executor)
            tracker.current = None

    loader = MigrationsLoader(Path(settings.migrations_root_path), ModuleTypes.APP)
    return Manager(loader, database_executor(), TrackingStore(FileMigrationStore(), tracker))


def database_executor() -> BaseMigrationExecutor:
    """The executor of the database the settings choose: PostgreSQL's for a URL, else SQLite's."""
    from velmora_data.database import get_backend

    if get_backend().dialect == "postgresql":
        from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor

        return PostgresMigrationExecutor()
    from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor

    return SQLiteMigrationExecutor()


def applied_migrations(store: BaseMigrationStore) -> list[MigrationFile]:
    """The store's applied records; a database that holds none is neither created nor changed."""
    return store.fetch_migrations() if store_exists() else []


def manager_loaders(manager: FileMigrationExecutorManager) -> list[tuple[ModuleTypes, MigrationsLoader]]:
    loaders: list[tuple[ModuleTypes, MigrationsLoader]] = [(ModuleTypes.CORE, manager.core_loader)]
    loaders += [(ModuleTypes.CONTRIB, loader) for loader in manager.contrib_loaders]
    loaders.append((ModuleTypes.APP, manager.app_loader))
    return loaders


def loader_module(loader: MigrationsLoader) -> str | None:
    return loader._module_name


def module_records(
    applied: Iterable[MigrationFile], module_type: ModuleTypes, loader: MigrationsLoader
) -> list[MigrationFile]:
    """The applied records of one module, in store order: by type, and for a contrib package by
    package too (contrib packages share one type and their numbers overlap)."""
    module = loader_module(loader)
    return [
        entry
        for entry in applied
        if entry.type == module_type and (module_type != ModuleTypes.CONTRIB or entry.module == module)
    ]


def _is_applied(record: MigrationFile, records: Iterable[MigrationFile]) -> bool:
    return any(entry.number == record.number for entry in records)


# --- Commands ----------------------------------------------------------------------------------


class CheckedSchemaLoader(JsonFolderSchemaLoader):
    """The application's schema files, each checked also against what the database accepts.

    A class or property name that the executor would refuse (one that is not an SQL name, say) is
    refused here, naming its file, so that makemigrations writes no migration that cannot run.
    """

    def load(self) -> list[tuple[Path, ObjectSchema]]:
        from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor

        loaded = super().load()
        # Its class operations only check and buffer; nothing reaches the database.
        executor = SQLiteMigrationExecutor()
        for path, schema in loaded:
            try:
                executor.create_class(schema.title, schema, SchemaTypes.USER)
            except ValueError as error:
                raise SchemaFileError(path, str(error)) from error
        return loaded


def command_makemigrations(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    from velmora.migration.revision_planner import FileMigrationGenerator
    from velmora.migration.revision_scribe import FileMigrationWriter
    from velmora_data.locks import migration_lock

    if args.data and args.check:
        raise CommandError(Path(settings.migrations_root_path), "--check cannot be combined with --data")

    def new_generator() -> FileMigrationGenerator:
        # Built under the lock: the generator lists the migrations folder when it is made, and the
        # next number must come from the files a run that held the lock before this one wrote.
        return FileMigrationGenerator(CheckedSchemaLoader(settings.models_path), Path(settings.migrations_root_path))

    if args.check or args.dry_run:
        with migration_lock():
            generator = new_generator()
            operations = [] if args.data else generator.generate_operations(SchemaTypes.USER)
        if not operations and not args.data:
            print(NO_CHANGES, file=out)
            return 0
        catalog = generator._app_revision_catalog
        number = catalog.last_migration_number + 1
        if args.data:
            label = args.name or uuid.uuid4().hex
            content = FileMigrationWriter.reformat(FileMigrationWriter.data_template_path.read_text())
        else:
            fallback = (
                generator.generate_name_from_operations(operations) if catalog.has_initial_migration else "initial"
            )
            label = args.name or fallback
            content = FileMigrationWriter.reformat(FileMigrationWriter.render(operations))
        path = generator._app_migrations_path / generator._get_migration_file_name(number=number, name=label)
        print(f"{'Changes detected; would create' if args.check else 'Would create'} {show(path)}", file=out)
        for operation in operations:
            print(f"  - {describe_operation(operation)}", file=out)
        if args.dry_run:
            print(file=out)
            out.write(content)
        return 1 if args.check else 0

    try:
        with migration_lock():
            record = new_generator().make_migrations(args.name or None, is_data=args.data)
    except UserWarning as warning:
        if str(warning) != NO_CHANGES:
            raise
        print(NO_CHANGES, file=out)
        return 0
    except OSError as error:
        # A write that fails part-way (a full disk) names no file: it was the migrations folder's.
        if error.filename is None:
            error.filename = str(settings.migrations_root_path)
        raise
    tracker.known_files.add(Path(record.path))
    print(f"Created {show(record.path)}", file=out)
    for written in file_operations(record):
        print(f"  - {describe_operation(written)}", file=out)
    return 0


def parse_target(text: str) -> int:
    """A migration number; ``zero`` (revert every migration of the module) is -1."""
    if text.lower() == "zero":
        return -1
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a migration number: {text!r} (give a number, or zero)") from None


@dataclass(frozen=True, slots=True)
class PlannedStep:
    direction: MigrationDirection
    migration: MigrationFile


def plan_module(
    loader: MigrationsLoader, module_type: ModuleTypes, target: int | None, applied: list[MigrationFile]
) -> list[PlannedStep]:
    """What a run does to one module: the reverts, newest first, then the applies in order.

    The same selection as the executor manager's: the files up to the target; the applied
    records above the last selected number (or above a non-zero target) are reverted; the
    selected files not applied yet are applied. Records count for a module by type and, for a
    contrib package, by package.
    """
    records = module_records(applied, module_type, loader)
    selected = [record for record in loader if target is None or record.number <= target]
    last_number = target if target else (selected[-1].number if selected else None)
    backward = [] if last_number is None else [entry for entry in records if entry.number > last_number]
    # Newest first; records sharing a number in reverse store order.
    backward.reverse()
    backward.sort(key=lambda entry: entry.number, reverse=True)
    forward = [record for record in selected if not _is_applied(record, records)]
    return [PlannedStep(MigrationDirection.BACKWARD, entry) for entry in backward] + [
        PlannedStep(MigrationDirection.FORWARD, record) for record in forward
    ]


def plan(
    manager: FileMigrationExecutorManager, target: int | None, module_type: ModuleTypes | None
) -> list[PlannedStep]:
    """The steps of ``execute(target, module_type)``, computed from the store without running any."""
    applied = applied_migrations(manager.store)
    steps = plan_module(
        manager.core_loader, ModuleTypes.CORE, target if module_type == ModuleTypes.CORE else None, applied
    )
    if module_type == ModuleTypes.CORE:
        return steps
    contrib_target = target if module_type == ModuleTypes.CONTRIB else None
    for loader in manager.contrib_loaders:
        steps += plan_module(loader, ModuleTypes.CONTRIB, contrib_target, applied)
    if module_type == ModuleTypes.CONTRIB:
        return steps
    return steps + plan_module(manager.app_loader, ModuleTypes.APP, target, applied)


def _numbered(lines: Sequence[str]) -> Iterator[str]:
    if len(lines) <= PROGRESS_THRESHOLD:
        yield from lines
        return
    width = len(str(len(lines)))
    for index, line in enumerate(lines, start=1):
        yield f"[{index:>{width}}/{len(lines)}] {line}"


def _migration_name(record: MigrationFile) -> str:
    return f"{module_label(record.type, record.module)} {Path(record.path).stem}"


def command_migrate(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    from velmora_data.locks import migration_lock

    module_type = ModuleTypes[args.module.upper()] if args.module else None
    manager = build_manager(tracker)
    if args.plan:
        steps = plan(manager, args.number, module_type)
        if not steps:
            print("No planned migration operations.", file=out)
            return 0
        print("Planned operations:", file=out)
        for step in steps:
            verb = "Apply" if step.direction == MigrationDirection.FORWARD else "Revert"
            print(f"  {verb} {_migration_name(step.migration)}", file=out)
            backward = step.direction == MigrationDirection.BACKWARD
            operations = file_operations(step.migration)
            for operation in reversed(operations) if backward else operations:
                print(f"      - {describe_operation(operation, backward=backward)}", file=out)
        return 0

    with migration_lock():
        results: list[MigrationResult] = manager.execute(
            args.number, module_type, fake=args.fake, skip_data_migrations=args.skip_data
        )
    if not results:
        print("No migrations to apply.", file=out)
        return 0
    faked_type = module_type if module_type in (ModuleTypes.CORE, ModuleTypes.CONTRIB) else ModuleTypes.APP
    lines = []
    for result in results:
        verb = "Applying" if result.direction == MigrationDirection.FORWARD else "Reverting"
        outcome = "FAKED" if args.fake and result.migration.type == faked_type else "OK"
        lines.append(f"{verb} {_migration_name(result.migration)}... {outcome}")
    for line in _numbered(lines):
        print(line, file=out)
    return 0


def command_showmigrations(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    manager = build_manager(tracker)
    applied = applied_migrations(manager.store)
    for module_type, loader in manager_loaders(manager):
        print(module_label(module_type, loader_module(loader)), file=out)
        records = module_records(applied, module_type, loader)
        listed = list(loader)
        for record in listed:
            mark = "X" if _is_applied(record, records) else " "
            print(f" [{mark}] {Path(record.path).stem}", file=out)
        numbers = {record.number for record in listed}
        for entry in records:
            if entry.number not in numbers:
                print(f" [X] {Path(entry.path).stem} (applied, but its file is gone)", file=out)
        if not listed and not records:
            print(" (no migrations)", file=out)
    return 0


# --- Entry point -------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    group = common.add_argument_group("settings")
    suppress = argparse.SUPPRESS
    group.add_argument(
        "--migrations",
        type=Path,
        metavar="PATH",
        default=suppress,
        help="the application's migrations folder (VELMORA_MIGRATIONS_ROOT_PATH; ./migrations)",
    )
    group.add_argument(
        "--models",
        type=Path,
        metavar="PATH",
        default=suppress,
        help="the folder of JSON class schemas, one file per class (VELMORA_MODELS_PATH; ./models)",
    )
    group.add_argument(
        "--database",
        type=Path,
        metavar="PATH",
        default=suppress,
        help="the SQLite database file (VELMORA_DATABASE; ./velmora.sqlite3)",
    )
    group.add_argument(
        "--database-url",
        metavar="URL",
        default=suppress,
        help="a postgresql:// URL of the database, used instead of the SQLite file (VELMORA_DATABASE_URL)",
    )
    group.add_argument(
        "--contrib",
        action="append",
        metavar="NAME",
        default=suppress,
        help="a contrib package, in migration order; repeat for several (VELMORA_CONTRIBS)",
    )
    group.add_argument("--traceback", action="store_true", default=suppress, help="print the traceback of an error")

    parser = argparse.ArgumentParser(
        prog=PROG,
        parents=[common],
        # Abbreviated options are for the commands' parsers: here, the commands' own --data would
        # be taken for an abbreviation of --database or --database-url.
        allow_abbrev=False,
        description="Make migrations from the application's class schemas and migrate its database.",
    )
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    make = commands.add_parser(
        "makemigrations",
        parents=[common],
        help="write a migration for the changed class schemas",
        description="Compare the class schemas with what the migrations describe and write one new migration.",
    )
    make.add_argument("--name", help="the name of the migration (default: derived from its first operation)")
    make.add_argument("--data", action="store_true", help="write an empty data migration to fill in")
    make.add_argument(
        "--check", action="store_true", help="write nothing; exit with status 1 when a migration is needed"
    )
    make.add_argument("--dry-run", action="store_true", help="print the migration instead of writing it")
    make.set_defaults(handler=command_makemigrations)

    migrate = commands.add_parser(
        "migrate",
        parents=[common],
        help="apply and revert migrations",
        description="Apply the core, contrib and application migrations up to NUMBER and revert applied "
        "ones above it, in one transaction. NUMBER applies to the module chosen with --module (the "
        "application by default); the modules before it are brought fully up to date. Migration NUMBER "
        "itself stays applied: 'zero' (or -1) reverts every migration of the module.",
    )
    migrate.add_argument(
        "number",
        nargs="?",
        type=parse_target,
        metavar="NUMBER",
        help="the last migration to have applied; zero reverts them all (default: the newest)",
    )
    migrate.add_argument(
        "--module", choices=["core", "contrib", "app"], help="the module NUMBER refers to (default: app)"
    )
    migrate.add_argument(
        "--fake",
        action="store_true",
        help="record the chosen module's migrations as applied or reverted without running them",
    )
    migrate.add_argument("--skip-data", action="store_true", help="do not run data migrations")
    migrate.add_argument("--plan", action="store_true", help="print what would be reverted and applied; run nothing")
    migrate.set_defaults(handler=command_migrate)

    show_parser = commands.add_parser(
        "showmigrations",
        parents=[common],
        help="list the migrations and whether they are applied",
        description="List every core, contrib and application migration, [X] when applied.",
    )
    show_parser.set_defaults(handler=command_showmigrations)
    return parser


def apply_settings(args: argparse.Namespace) -> None:
    """Set the settings given as options, before anything reads them."""
    if "migrations" in args:
        settings.migrations_root_path = args.migrations
    if "models" in args:
        settings.models_path = args.models
    if "database" in args:
        settings.database_path = args.database
    if "database_url" in args:
        settings.database_url = args.database_url or None
    if "contrib" in args:
        settings.CONTRIBS = list(args.contrib)


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    """Run the command line; returns the exit status."""
    out = out or sys.stdout
    args = build_parser().parse_args(argv)
    tracker = RunTracker()
    handler: Callable[[argparse.Namespace, TextIO, RunTracker], int] = args.handler
    try:
        cwd = os.getcwd()
        if cwd not in sys.path:
            sys.path.insert(0, cwd)
        apply_settings(args)
        for folder in migration_folders():
            tracker.known_files.update(migration_files(folder.path))
        return handler(args, out, tracker)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as error:
        if getattr(args, "traceback", False):
            traceback.print_exc()
        print(f"{PROG}: error: {error_line(error, tracker)}", file=sys.stderr)
        return 2
