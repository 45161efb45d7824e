"""Applied records against this checkout's migration files: which file each record is, before a run.

The store records each applied migration by module, number, file name and content hash. A record
is this checkout's file of the same module that has its name at its number; failing that, the one
file with its content (a file renumbered after a merge, which the record then follows). A record
whose number now holds a different migration, or whose file is nowhere, is refused: a run would
otherwise report a migration applied that is not, or revert one it has no file for. A migration is
only ever loaded from this checkout's files, never from a path the database holds.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field, replace
from pathlib import Path

from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.utils import read_file


@dataclass(frozen=True, slots=True)
class CheckoutFolder:
    """One migration folder of this checkout: the core's, a contrib package's, the application's."""

    module_type: ModuleTypes
    module: str | None
    path: Path


class RecordMismatchError(Exception):
    """An applied record that is no file of this checkout: its number holds another migration, or
    it has no file here. ``path`` is the file to blame, ``record`` the stored record."""

    def __init__(self, path: Path, problem: str, record: MigrationFile, more: int = 0) -> None:
        suffix = f" (and {more} more such record{'s' if more > 1 else ''})" if more else ""
        super().__init__(f"{path}: {problem}{suffix}")
        self.path = path
        self.problem = problem + suffix
        self.record = record


@dataclass
class Matching:
    """What the applied records are in this checkout."""

    #: The records, each with the path and number of its file here (records of modules that are
    #: not configured are kept as they are).
    records: list[MigrationFile] = field(default_factory=list)
    #: ``(stored record, its file)`` where the store is to follow: a renumbered or renamed file,
    #: or a record that has no content hash yet.
    moves: list[tuple[MigrationFile, MigrationFile]] = field(default_factory=list)
    #: Applied files whose content changed since they were applied.
    edited: list[Path] = field(default_factory=list)
    #: One error for each record that is no file here (``records`` leaves those out).
    problems: list[RecordMismatchError] = field(default_factory=list)
    unmatched: list[MigrationFile] = field(default_factory=list)
    #: The bytes read of each file a record has by its name and number, by the file's path text:
    #: what was hashed, so a run that loads the file can load the bytes it matched.
    sources: dict[str, bytes] = field(default_factory=dict)

    def check(self) -> None:
        """Refuse what cannot be run: the first problem, saying how many more there are."""
        if self.problems:
            first = self.problems[0]
            raise RecordMismatchError(first.path, first.problem, first.record, len(self.problems) - 1)


def numbered_files(folder: Path) -> list[Path]:
    """The files of ``folder`` named as migrations (``<digits>_name.py`` or ``<digits>.py``), in name
    order; a folder that is not there has none."""
    try:
        with os.scandir(folder) as listing:
            names = sorted(entry.name for entry in listing if entry.is_file())
    except FileNotFoundError:
        return []
    return [folder / name for name in names if name.endswith(".py") and _stem_number(name) is not None]


def _stem_number(name: str) -> int | None:
    head = name[: -len(".py")].split("_", 1)[0]
    return int(head) if head.isascii() and head.isdigit() else None


def belongs(record: MigrationFile, module_type: ModuleTypes, module: str | None) -> bool:
    """Whether an applied record is one of a module's: by type, and for a contrib package by package
    too (contrib packages share one type and their numbers overlap)."""
    return record.type == module_type and (module_type != ModuleTypes.CONTRIB or record.module == module)


def record_name(record: MigrationFile) -> str:
    # A store's record holds a path, whose name is worked out once and kept by it.
    path = record.path
    return path.name if isinstance(path, Path) else Path(path).name


def _number(path: Path) -> int:
    return int(path.stem.split("_", 1)[0])


def _label(name: str) -> str:
    """A file name without its number: what a renumbering keeps."""
    return name.split("_", 1)[1] if "_" in name else ""


def module_label(module_type: ModuleTypes, module: str | None) -> str:
    """``core``, ``app`` or ``contrib <package>``."""
    word = ModuleTypes(module_type).value.lower()
    return f"{word} {module}" if module_type == ModuleTypes.CONTRIB and module else word


def match_records(
    records: list[MigrationFile],
    folders: Iterable[CheckoutFolder],
    listed: Mapping[Path, list[Path]] | None = None,
    list_files: Callable[[Path], list[Path]] = numbered_files,
) -> Matching:
    """Match every applied record of the given modules with this checkout's files.

    ``listed`` may give folders' files as a run listed them already; other folders are listed with
    ``list_files`` (a caller with stricter listing rules passes its own). Each folder is listed, and
    each file hashed, at most once.
    """
    result = Matching()
    matched: dict[int, MigrationFile] = {}
    for folder in folders:
        mine = [record for record in records if belongs(record, folder.module_type, folder.module)]
        if mine:
            files = listed.get(folder.path) if listed is not None else None
            if files is None:
                files = list_files(folder.path)
            matched.update(_match_folder(mine, folder, files, result))
    lost = {id(record) for record in result.unmatched}
    result.records = [matched.get(id(record), record) for record in records if id(record) not in lost]
    return result


def _match_folder(
    records: list[MigrationFile], folder: CheckoutFolder, listing: list[Path], result: Matching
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
        name = record_name(record)
        path = files.get(record.number)
        if path is not None and path.name == name:
            # The file a record has by its name and number: hashed from the bytes a run then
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
        name = record_name(record)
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
    from velmora.migration.file_migration_store import hash_content

    filename = os.fspath(path)
    try:
        content = read_file(filename)
    except OSError:
        return None
    if sources is not None:
        sources[filename] = content
    return hash_content(content)


def _problem(record: MigrationFile, folder: CheckoutFolder, other: Path | None) -> RecordMismatchError:
    name = record_name(record)
    label = module_label(folder.module_type, folder.module)
    if other is not None:
        return RecordMismatchError(
            other,
            f"the database has {label} migration {record.number} applied as {name}, but this file is a "
            f"different migration; restore {name}, or revert it from the checkout that has it, before migrating",
            record,
        )
    return RecordMismatchError(
        folder.path / name,
        f"the database has {label} migration {record.number} applied, but this checkout has no such file; "
        "migrate from the checkout that has it, or restore the file",
        record,
    )
