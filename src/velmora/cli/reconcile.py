"""Applied records against this checkout's migration files, for the commands: the framework's
matching (``velmora.migration.record_matching``) over the folders the commands list with their
stricter rules, its refusals as command errors, and the lines that tell moves and edits."""

from __future__ import annotations

import sys
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

from velmora.cli.errors import CommandError
from velmora.cli.folders import MigrationFolder, migration_files, migration_folders, module_label
from velmora.cli.paths import show
from velmora.cli.records import applied_migrations
from velmora.migration.data_classes import MigrationFile
from velmora.migration.file_migration_store import FileMigrationStore
from velmora.migration.record_matching import CheckoutFolder, Matching, RecordMismatchError, match_records, record_name


@dataclass
class Reconciliation(Matching):
    """What the applied records are in this checkout, as the commands report it."""

    @property
    def renumbered(self) -> list[tuple[MigrationFile, MigrationFile]]:
        return [(record, file) for record, file in self.moves if record_name(record) != file.path.name]

    def check(self) -> None:
        """Refuse what cannot be run: the first problem, saying how many more there are."""
        try:
            super().check()
        except RecordMismatchError as error:
            raise CommandError(error.path, error.problem) from None


def reconcile(
    records: list[MigrationFile], folders: list[MigrationFolder], listed: Mapping[Path, list[Path]] | None = None
) -> Reconciliation:
    """Match every applied record of the configured modules with this checkout's files.

    ``listed`` may give folders' files as ``migration_files`` listed them already in this run.
    """
    checkout = [CheckoutFolder(folder.module_type, folder.module, folder.path) for folder in folders]
    matching = match_records(records, checkout, listed, list_files=migration_files)
    return Reconciliation(**{name: getattr(matching, name) for name in Matching.__dataclass_fields__})


def describe_move(record: MigrationFile, file: MigrationFile) -> str:
    """The line that tells a record following its renumbered file."""
    label = module_label(record.type, record.module)
    return f"Renumbered: {label} {Path(record.path).stem} is now {file.path.stem} (its record follows the file)"


def warn_edited(reconciliation: Reconciliation) -> None:
    """A warning line for every applied file changed since it was applied."""
    from velmora.cli.parser import PROG

    for path in reconciliation.edited:
        print(
            f"{PROG}: warning: {show(path)}: changed since it was applied; the change is not applied "
            "(restore the file as it was applied, then make a new migration for the change)",
            file=sys.stderr,
        )


def follow_files(
    store: FileMigrationStore, out: TextIO, *, write: bool, listed: Mapping[Path, list[Path]] | None = None
) -> Reconciliation:
    """Reconcile the store's records with this checkout before a command uses them.

    Refuses records that are no file here; prints a line for every record that follows its
    renumbered file and a warning for every applied file changed since; with ``write``, the store
    follows the files (in a transaction of its own: the records then say what the files are,
    whatever the run does next). ``listed``: folders' files as this run listed them already.
    """
    from velmora_data.transactions import transaction_scope

    reconciliation = reconcile(applied_migrations(store), migration_folders(), listed)
    reconciliation.check()
    warn_edited(reconciliation)
    for record, file in reconciliation.renumbered:
        print(describe_move(record, file), file=out)
    if write and reconciliation.moves:
        with transaction_scope():
            for record, file in reconciliation.moves:
                store.update_migration(record, file)
    return reconciliation
