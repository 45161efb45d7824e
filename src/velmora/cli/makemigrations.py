"""The ``makemigrations`` command: write a migration for the changed class schemas."""

from __future__ import annotations

import argparse
import uuid
from pathlib import Path
from typing import TextIO

from velmora.cli.describe import describe_operation
from velmora.cli.errors import CommandError, RunTracker
from velmora.cli.folders import migration_folders
from velmora.cli.merge import merge_numbers
from velmora.cli.migration_class import file_operations
from velmora.cli.paths import show
from velmora.cli.reconcile import follow_files
from velmora.cli.schema_loader import CheckedSchemaLoader
from velmora.configs.main import settings
from velmora.migration.data_classes import ModuleTypes
from velmora.migration.file_migration_store import FileMigrationStore
from velmora_utils.models.enums import SchemaTypes

NO_CHANGES = "No changes detected"


def command_makemigrations(args: argparse.Namespace, out: TextIO, tracker: RunTracker) -> int:
    from velmora.migration.revision_planner import FileMigrationGenerator
    from velmora.migration.revision_scribe import FileMigrationWriter
    from velmora_data.locks import makemigrations_lock

    if args.data and args.check:
        raise CommandError(Path(settings.migrations_root_path), "--check cannot be combined with --data")
    if args.merge:
        return _merge(args, out)

    def new_generator() -> FileMigrationGenerator:
        # Built under the lock: the generator lists the migrations folder when it is made, and the
        # next number must come from the files a run that held the lock before this one wrote.
        return FileMigrationGenerator(CheckedSchemaLoader(settings.models_path), Path(settings.migrations_root_path))

    if args.check:
        # A database whose records are no files here is refused, as migrate refuses it.
        follow_files(FileMigrationStore(), out, write=False)
    if args.check or args.dry_run:
        with makemigrations_lock(Path(settings.migrations_root_path)):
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
        with makemigrations_lock(Path(settings.migrations_root_path)):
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


def _merge(args: argparse.Namespace, out: TextIO) -> int:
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
