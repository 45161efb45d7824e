"""Applied records against this checkout's migration files: which file each record is, before a run.

The store records each applied migration by module, number, file name and content hash. A record
is this checkout's file of the same module that has its name at its number; failing that, the one
file with its content (a file renumbered after a merge, which the record then follows). A record
whose number now holds a different migration, or whose file is nowhere, is refused: the command
would otherwise report a migration applied that is not, or revert one it has no file for. A
migration is only ever loaded from this checkout's files, never from a path the database holds.
"""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import TextIO

from velmora.cli.compiled_code import read_file
from velmora.cli.errors import CommandError
from velmora.cli.folders import MigrationFolder, migration_files, migration_folders, module_label
from velmora.cli.paths import show
from velmora.cli.records import applied_migrations, belongs
from velmora.migration.data_classes import MigrationFile
from velmora.migration.file_migration_store import FileMigrationStore, hash_content


@dataclass
class Reconciliation:
    """What the applied records are in this checkout."""

    #: The records, each with the path and number of its file here (records of modules that are
    #: not configured are kept as they are).
    records: list[MigrationFile] = field(default_factory=list)
    #: ``(stored record, its file)`` where the store is to follow: a renumbered or renamed file,
    #: or a record that has no content hash yet.
    moves: list[tuple[MigrationFile, MigrationFile]] = field(default_factory=list)
    #: Applied files whose content changed since they were applied.
    edited: list[Path] = field(default_factory=list)
    problems: list[CommandError] = field(default_factory=list)
    #: The records that are no file here (each has a problem); ``records`` leaves them out.
    unmatched: list[MigrationFile] = field(default_factory=list)
    #: The bytes read of each file a record has by its name and number, by the file's path text:
    #: what was hashed, for the replay of the records to load (``compiled_code.reading_from``).
    sources: dict[str, bytes] = field(default_factory=dict)

    @property
    def renumbered(self) -> list[tuple[MigrationFile, MigrationFile]]:
        return [(record, file) for record, file in self.moves if _name(record) != file.path.name]

    def check(self) -> None:
        """Refuse what cannot be run: the first problem, saying how many more there are."""
        if not self.problems:
            return
        first = self.problems[0]
        more = len(self.problems) - 1
        problem = first.problem + (f" (and {more} more such record{'s' if more > 1 else ''})" if more else "")
        raise CommandError(first.path, problem)


def _name(record: MigrationFile) -> str:
    # A store's record holds a path, whose name is worked out once and kept by it.
    path = record.path
    return path.name if isinstance(path, Path) else Path(path).name


def _number(path: Path) -> int:
    return int(path.stem.split("_", 1)[0])


def _label(name: str) -> str:
    """A file name without its number: what a renumbering keeps."""
    return name.split("_", 1)[1] if "_" in name else ""


def reconcile(
    records: list[MigrationFile], folders: list[MigrationFolder], listed: Mapping[Path, list[Path]] | None = None
) -> Reconciliation:
    """Match every applied record of the configured modules with this checkout's files.

    ``listed`` may give folders' files as ``migration_files`` listed them already in this run.
    """
    result = Reconciliation()
    matched: dict[int, MigrationFile] = {}
    for folder in folders:
        mine = [record for record in records if belongs(record, folder.module_type, folder.module)]
        if mine:
            files = listed.get(folder.path) if listed is not None else None
            if files is None:
                files = migration_files(folder.path)
            matched.update(_reconcile_folder(mine, folder, files, result))
    lost = {id(record) for record in result.unmatched}
    result.records = [matched.get(id(record), record) for record in records if id(record) not in lost]
    return result


def _reconcile_folder(
    records: list[MigrationFile], folder: MigrationFolder, listing: list[Path], result: Reconciliation
) -> dict[int, MigrationFile]:
    """Each record's file here, keyed by the record's identity; adds moves, edits and problems."""
    files = {_number(path): path for path in listing}
    hashes: dict[Path, str | None] = {}

    def hashed(path: Path) -> str | None:
        if path not in hashes:
            hashes[path] = _hash_of(path, None)
        return hashes[path]

    def as_file(record: MigrationFile, path: Path) -> MigrationFile:
        return replace(record, path=path, number=_number(path), content_hash=hashed(path))

    relocated: dict[int, MigrationFile] = {}
    unmatched = []
    for record in records:
        name = _name(record)
        path = files.get(record.number)
        if path is not None and path.name == name:
            # The file a record has by its name and number: hashed from the bytes the replay then
            # loads (its number is the record's).
            digest = hashes[path] = _hash_of(path, result.sources)
            relocated[id(record)] = file = replace(record, path=path, content_hash=digest)
            if not record.content_hash:
                result.moves.append((record, file))
            elif digest != record.content_hash:
                result.edited.append(path)
        else:
            unmatched.append(record)
    claimed = {file.number for file in relocated.values()}
    for record in unmatched:
        name = _name(record)
        candidates = [path for path in files.values() if _number(path) not in claimed]
        if record.content_hash:
            candidates = [path for path in candidates if hashed(path) == record.content_hash]
        # Files alike in content (two empty data migrations, say) are told apart by their names;
        # a record without a hash has only its name to go by.
        if len(candidates) > 1 or not record.content_hash:
            candidates = [path for path in candidates if _label(path.name) == _label(name)]
        if len(candidates) == 1:
            relocated[id(record)] = as_file(record, candidates[0])
            claimed.add(relocated[id(record)].number)
            result.moves.append((record, relocated[id(record)]))
            continue
        result.problems.append(_problem(record, folder, files.get(record.number)))
        result.unmatched.append(record)
    return relocated


def _hash_of(path: Path, sources: dict[str, bytes] | None) -> str | None:
    """The content hash of the file at ``path`` (``None`` when it cannot be read); its bytes are
    added to ``sources``, if given."""
    filename = os.fspath(path)
    try:
        content = read_file(filename)
    except OSError:
        return None
    if sources is not None:
        sources[filename] = content
    return hash_content(content)


def _problem(record: MigrationFile, folder: MigrationFolder, other: Path | None) -> CommandError:
    name = _name(record)
    label = module_label(folder.module_type, folder.module)
    if other is not None:
        return CommandError(
            other,
            f"the database has {label} migration {record.number} applied as {name}, but this file is a "
            f"different migration; restore {name}, or revert it from the checkout that has it, before migrating",
        )
    return CommandError(
        folder.path / name,
        f"the database has {label} migration {record.number} applied, but this checkout has no such file; "
        "migrate from the checkout that has it, or restore the file",
    )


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
