"""The migration generator of ``makemigrations``: the framework's generator, whose file writing
checks the new file before it replaces anything."""

from __future__ import annotations

from pathlib import Path

from velmora.cli.migration_writing import (
    check_reads_back,
    data_migration_text,
    new_file_path,
    schema_migration_text,
    write_new_file,
)
from velmora.migration.data_classes import MigrateOperation, MigrationFile, ModuleTypes
from velmora.migration.revision_planner import FileMigrationGenerator


class CheckedGenerator(FileMigrationGenerator):
    """Writes a migration file only once its text loads and lists the operations it was made from.

    The file is named and numbered as the framework's generator does it; its text is the
    writer's, formatted. Before it is written it is compiled and loaded as a migration run loads
    it, and each operation is compared with the one it was made from (kind, class, schemas as
    the generator compares them): a file that would not load, or that would read back as
    another schema (so that the next ``makemigrations`` would find a change again), is refused
    and nothing is written.
    """

    def write_migration_file(self, operations: list[MigrateOperation], name: str | None = None) -> MigrationFile:
        path, number = new_file_path(self, operations, name, data=False)
        text = self.migration_text(operations)
        check_reads_back(path, text, operations)
        write_new_file(path, text)
        return MigrationFile(path=path, type=ModuleTypes.APP, number=number)

    def write_data_migration_file(self, name: str | None = None) -> MigrationFile:
        path, number = new_file_path(self, [], name, data=True)
        write_new_file(path, data_migration_text())
        return MigrationFile(path=path, type=ModuleTypes.APP, number=number)

    def migration_text(self, operations: list[MigrateOperation]) -> str:
        """The formatted text of the schema migration file listing ``operations``."""
        return schema_migration_text(operations)

    def planned_file(self, operations: list[MigrateOperation], name: str | None, *, data: bool) -> Path:
        """The path the next file would get (for ``--check`` and ``--dry-run``)."""
        return new_file_path(self, operations, name, data=data)[0]
