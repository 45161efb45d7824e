"""The migration folders the commands work with (the core's, the contrib packages', the application's)
and the migration files in them."""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

from velmora.cli.errors import CommandError
from velmora.cli.paths import show
from velmora.configs.constants import CORE_MIGRATIONS_PATH
from velmora.configs.main import settings
from velmora.migration.data_classes import ModuleTypes
from velmora.migration.utils import contrib_to_module_root_path
from velmora_utils.listing import ListedFileTypes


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
    by_number: dict[int, Path] = {}
    files = []
    for number, path in numbered_files(folder):
        if number in by_number:
            raise CommandError(
                path,
                f"migration number {number} is used by {show(by_number[number])} too (two branches merged?); "
                "renumber one of them: velmora makemigrations --merge does it",
            )
        by_number[number] = path
        files.append(path)
    return files


def numbered_files(folder: Path) -> list[tuple[int, Path]]:
    """The migration files of ``folder`` with their numbers, in name order; numbers may repeat.

    Refuses a file whose name does not start with a number.
    """
    if not folder.exists():
        return []
    if not folder.is_dir():
        raise CommandError(folder, "migrations folder is not a directory")
    files = []
    with os.scandir(folder) as listing:
        # In the order of the folder's paths: its children's paths differ only in their names,
        # which paths compare after normalising their case as the system does.
        entries = sorted(listing, key=lambda entry: os.path.normcase(entry.name))
    types = ListedFileTypes()
    for entry in entries:
        name = entry.name
        # The suffix of the entry's path, read off its name: what follows its last dot, unless the
        # name starts there (``.py`` alone is a stem without a suffix).
        python_file = len(name) > len(".py") and name[-3:].lower() == ".py"
        # Another entry is asked about only where that could fail, as asking each entry whether
        # it is a file would.
        if not python_file and types.answered_from_listing(entry):
            continue
        # The folder's child of that name, as listing the folder's paths gives it.
        path = folder.with_segments(entry.path)
        if not types.is_file(entry, path) or not python_file:
            continue
        try:
            number = int(name[: -len(".py")].split("_", 1)[0])
        except ValueError:
            raise CommandError(
                path, "not a migration file: its name must start with its number, as in 0001_name.py"
            ) from None
        files.append((number, path))
    return files
