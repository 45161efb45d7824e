"""The ``makemigrations`` command: write a migration for the changed class schemas."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from pathlib import Path
from typing import TextIO

from velmora.cli.describe import describe_operation, dropped_data
from velmora.cli.errors import CommandError, RunTracker
from velmora.cli.folders import migration_folders
from velmora.cli.migration_writing import check_reads_back, data_migration_text
from velmora.cli.paths import show
from velmora.cli.renames import RenameAnswers
from velmora.cli.schema_loader import CheckedSchemaLoader
from velmora.cli.working_folder import check_working_folder
from velmora.configs.main import settings
from velmora.migration.data_classes import ModuleTypes
from velmora.migration.file_migration_store import FileMigrationStore
from velmora.migration.utils import contrib_to_module_root_path
from velmora_utils.models.enums import SchemaTypes

NO_CHANGES = "No changes detected"

#: The folder of a contrib package that holds its class schemas, beside its migrations folder.
CONTRIB_MODELS_DIRECTORY_NAME = "models"


def command_makemigrations(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    from velmora.cli.generator import CheckedGenerator
    from velmora_data.locks import makemigrations_lock

    if args.data and args.check:
        raise CommandError(Path(settings.migrations_root_path), "--check cannot be combined with --data")
    if args.merge:
        return _merge(args, out)
    # Run in a folder that holds no application it would make a migrations folder there.
    check_working_folder()

    contrib = args.contrib_package
    models, migrations_path = module_folders(contrib)
    schema_type = SchemaTypes.USER if contrib is None else SchemaTypes.CONTRIB

    answers = RenameAnswers.from_options(
        args.rename, args.rename_class, ask=None if args.check else terminal_question(out)
    )

    def new_generator() -> CheckedGenerator:
        # Built under the lock: the generator lists the migrations folder when it is made, and the
        # next number must come from the files a run that held the lock before this one wrote.
        generator = CheckedGenerator(CheckedSchemaLoader(models), migrations_path, contrib=contrib)
        generator.rename_answers = answers
        return generator

    if args.check:
        from velmora.cli.reconcile import follow_files

        # A database whose records are no files here is refused, as migrate refuses it.
        follow_files(FileMigrationStore(), out, write=False)
    if args.check or args.dry_run:
        with makemigrations_lock(migrations_path):
            generator = new_generator()
            operations = [] if args.data else generator.generate_operations(schema_type)
        if not operations and not args.data:
            print(NO_CHANGES, file=out)
            return 0
        path = generator.planned_file(operations, args.name or None, data=args.data)
        content = data_migration_text() if args.data else generator.migration_text(operations)
        if not args.data:
            check_reads_back(path, content, operations)
        print(f"{'Changes detected; would create' if args.check else 'Would create'} {show(path)}", file=out)
        print_operations(operations, out, answers.warnings)
        if args.dry_run:
            print(file=out)
            out.write(content)
        return 1 if args.check else 0

    try:
        with makemigrations_lock(migrations_path):
            generator = new_generator()
            record = generator.make_migrations(args.name or None, is_data=args.data, schema_type=schema_type)
    except UserWarning as warning:
        if str(warning) != NO_CHANGES:
            raise
        print(NO_CHANGES, file=out)
        return 0
    except OSError as error:
        # A write that fails part-way (a full disk) names no file: it was the migrations folder's.
        if error.filename is None:
            error.filename = str(migrations_path)
        raise
    tracker.known_files.add(Path(record.path))
    print(f"Created {show(record.path)}", file=out)
    print_operations(generator.written_operations(record), out, answers.warnings)
    return 0


def print_operations(operations: list[object], out: TextIO, rename_warnings: list[str]) -> None:
    """One line per operation, then a warning for every rename nobody confirmed and for every table
    and column whose data migrating drops."""
    for operation in operations:
        print(f"  - {describe_operation(operation)}", file=out)
    for warning in rename_warnings:
        print(warning, file=out)
    for operation in operations:
        for dropped in dropped_data(operation):
            print(f"Warning: migrating drops {dropped}", file=out)


def terminal_question(out: TextIO) -> Callable[[str], bool] | None:
    """Asks a yes-or-no question on the terminal; ``None`` when the input is not one."""
    if not sys.stdin.isatty():
        return None

    def ask(question: str) -> bool:
        out.write(f"{question} [y/N] ")
        out.flush()
        return sys.stdin.readline().strip().lower() in ("y", "yes")

    return ask


def module_folders(contrib: str | None) -> tuple[Path, Path]:
    """The models folder and the migrations folder of the application, or of the configured
    contrib package ``contrib``: ``<package>/models/`` and ``<package>/migrations/``."""
    if contrib is None:
        return Path(settings.models_path), Path(settings.migrations_root_path)
    if contrib not in settings.CONTRIBS:
        configured = ", ".join(settings.CONTRIBS) or "none"
        raise CommandError(
            Path(contrib),
            f"not a configured contrib package (configured: {configured}); give it with --contrib before the "
            "command, or in VELMORA_CONTRIBS",
        )
    root = contrib_to_module_root_path(contrib)
    return root / CONTRIB_MODELS_DIRECTORY_NAME, root / settings.MIGRATIONS_DIRECTORY_NAME


def _merge(args: argparse.Namespace, out: TextIO) -> int:
    from velmora.cli.merge import merge_numbers
    from velmora_data.locks import migrations_folder_lock

    if args.data or args.check or args.dry_run or args.name:
        raise CommandError(Path(settings.migrations_root_path), "--merge is used on its own")
    renames = []
    # Held as makemigrations holds it, so no migration is written while files are renumbered.
    with migrations_folder_lock(Path(settings.migrations_root_path)):
        # The application's folder and those of the contrib packages: the core's ships as it is.
        for folder in migration_folders():
            if folder.module_type != ModuleTypes.CORE:
                renames += merge_numbers(folder.path, out)
    if not renames:
        print("No migrations share a number.", file=out)
    return 0
