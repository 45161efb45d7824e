"""Which module owns a class: the core's and the contrib packages' migration files say which
classes they made, so that an application (or another contrib package) neither takes their
names nor deletes their tables."""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from velmora.cli.folders import MigrationFolder, migration_files, migration_folders
from velmora.cli.migration_class import file_operations
from velmora.cli.paths import show
from velmora.migration import migrations
from velmora.migration.data_classes import MigrationFile, ModuleTypes


@dataclass(frozen=True, slots=True)
class ClassOwner:
    """The module that made a class, and the migration file that made it."""

    label: str
    path: Path

    def describe(self) -> str:
        return f"a class of {self.label} (made by {show(self.path)})"


def owned_classes(folders: list[MigrationFolder]) -> dict[str, ClassOwner]:
    """The classes that the migration files of ``folders`` leave, each with its owner.

    The files are read in migration order; a class a later file deletes (or renames) is no
    longer owned under its old name.
    """
    owners: dict[str, ClassOwner] = {}
    for folder in folders:
        for path in migration_files(folder.path):
            number = int(path.stem.split("_", 1)[0])
            record = MigrationFile(path=path, type=folder.module_type, number=number, module=folder.module)
            for operation in file_operations(record):
                if isinstance(operation, migrations.CreateClass):
                    owners[operation.class_name] = ClassOwner(folder.label, path)
                elif isinstance(operation, migrations.DeleteClass):
                    owners.pop(operation.class_name, None)
                elif isinstance(operation, migrations.RenameClass):
                    owner = owners.pop(operation.class_name, None)
                    if owner is not None:
                        owners[operation.new_name] = owner
    return owners


def foreign_classes(contrib: str | None) -> dict[str, ClassOwner]:
    """The classes of the modules that migrate before the one whose migrations are made: the core
    and every contrib package for the application; the core and the contrib packages configured
    before it for the contrib package ``contrib``."""
    before: list[MigrationFolder] = []
    for folder in migration_folders():
        if folder.module_type == ModuleTypes.APP or (contrib is not None and folder.module == contrib):
            break
        before.append(folder)
    return owned_classes(before)
