"""The migration generator of ``makemigrations``: the framework's generator, kept to the classes of
the module whose migrations it makes, and whose file writing checks the new file before it
replaces anything."""

from __future__ import annotations

import shlex
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path

from velmora.cli.class_owners import ClassOwner, foreign_classes
from velmora.cli.compiled_code import listing_cache_folders
from velmora.cli.errors import CommandError
from velmora.cli.file_evaluation import reusing_runs
from velmora.cli.migration_class import file_operations, load_migration_class
from velmora.cli.migration_writing import (
    check_reads_back,
    data_migration_text,
    new_file_path,
    schema_migration_text,
    write_checked_file,
    write_new_file,
)
from velmora.cli.renames import RenameAnswers, with_renames
from velmora.cli.schema_comparison import same_canonical_text
from velmora.configs.main import settings
from velmora.migration import migrations, revision_planner
from velmora.migration.data_classes import MigrateOperation, MigrationFile, ModuleTypes, OperationTypes
from velmora.migration.executors.names import fold
from velmora.migration.revision_planner import FileMigrationGenerator
from velmora.migration.revision_runner import FileMigrationExecutorManager
from velmora.migration.schemas_loaders import BaseClassSchemaLoader
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


class ReplayManager(FileMigrationExecutorManager):
    """The executor manager of the generator's replay, loading migration files as ``migrate`` does:
    through the compiled-code cache, with a file that defines no usable ``Migration`` named.

    A file without cached code (one this command wrote last time) is run from what the writer
    module's reader reads where it can be, as its code would run: a big file is compiled when a
    run first loads it, not for each replay before."""

    @staticmethod
    def get_migration_class(migration: MigrationFile) -> type[migrations.Migration]:
        return load_migration_class(migration, uncompiled=True)


@contextmanager
def _replaying_with_command_line_loading() -> Iterator[None]:
    # The framework generator makes its replay's manager from the class its module names at that
    # moment, so the replay runs its own algorithm with this manager in place of the plain one.
    plain = revision_planner.FileMigrationExecutorManager
    revision_planner.FileMigrationExecutorManager = ReplayManager  # type: ignore[misc]
    try:
        with reusing_runs(), listing_cache_folders():
            yield
    finally:
        revision_planner.FileMigrationExecutorManager = plain  # type: ignore[misc]


class CheckedGenerator(FileMigrationGenerator):
    """Writes a migration file only once its text loads and lists the operations it was made from.

    The file is named and numbered as the framework's generator does it; its text is the
    writer's, formatted. Before it is written it is loaded as a migration run loads it (text of
    the writer's subset read without compiling it, as its code would run), and each operation
    is compared with the one it was made from (kind, class, schemas as the generator compares
    them): a file that would not load, or that would read back as
    another schema (so that the next ``makemigrations`` would find a change again), is refused
    and nothing is written.
    """

    def __init__(
        self, schema_loader: BaseClassSchemaLoader, migrations_path: Path, *, contrib: str | None = None
    ) -> None:
        super().__init__(schema_loader, migrations_path)
        #: The contrib package whose migrations are made, or None for the application's.
        self.contrib = contrib
        #: Who confirms renames; without one, none are made (the framework generator's output).
        self.rename_answers: RenameAnswers | None = None
        #: The path of the schema migration file it wrote, and the operations its text loads as.
        self.written: tuple[Path, list[object]] | None = None

    @contextmanager
    def _replaying_own_module(self) -> Iterator[None]:
        # The replay runs the core, the contrib packages and then this generator's own folder
        # as the last module: for a contrib package, that is the packages configured before it,
        # then its own migrations (which must not run a second time as a contrib's).
        if self.contrib is None:
            yield
            return
        configured = settings.CONTRIBS
        settings.CONTRIBS = configured[: configured.index(self.contrib)]
        try:
            yield
        finally:
            settings.CONTRIBS = configured

    def _init_state(self) -> None:
        with self._replaying_own_module(), _replaying_with_command_line_loading():
            super()._init_state()

    @classmethod
    def build_operations(
        cls, schema_type: SchemaTypes, class_schema: ObjectSchema, old_class_schema: ObjectSchema | None
    ) -> list[MigrateOperation]:
        """The framework's operations for one class; schemas whose fields tell whether they are the
        same (``schema_comparison``) are compared without dumping them."""
        if old_class_schema is not None:
            same = same_canonical_text(class_schema, old_class_schema)
            if same is True:
                return []
            if same is False:
                update = cls._operations[OperationTypes.UPDATE_CLASS]
                return [update(old_class_schema, class_schema, schema_type)]
        return super().build_operations(schema_type, class_schema, old_class_schema)

    def generate_operations(self, schema_type: SchemaTypes) -> list[MigrateOperation]:
        """The framework's operations, kept to the classes this module owns.

        A class of the core or of a contrib package that migrates before this module is never
        created, changed or deleted here: a schema file that names one is refused, naming both.
        A contrib package's classes (kind ``CONTRIB``, or ``USER`` in files that an earlier
        version made with the application's command) that its models folder no longer has are
        deleted. With ``rename_answers``, a removed and an added property (or a deleted and a
        created class) that the answers confirm as renamed become a rename.
        """
        operations = super().generate_operations(schema_type)
        delete = OperationTypes.DELETE_CLASS
        foreign = foreign_classes(self.contrib)
        self._refuse_foreign_names(foreign)
        kept = [operation for operation in operations if operation.type != delete]
        if self.contrib is None:
            deletes = [operation for operation in operations if operation.type == delete]
        else:
            defined = {schema.title for _, schema in self._loaded_schemas()}
            deletes = [
                self._operations[delete](schema, schema_type)
                for name, (kind, schema) in self._state.items()
                if kind in (SchemaTypes.USER, SchemaTypes.CONTRIB) and name not in defined
            ]
        operations = kept + [operation for operation in deletes if operation.class_name not in foreign]
        answers = self.rename_answers
        if answers is not None:
            operations = with_renames(operations, answers)
            unmatched = answers.unmatched()
            if unmatched:
                raise CommandError(
                    getattr(self._schema_loader, "folder", Path(".")),
                    f"{unmatched[0]}: no such property or class was removed while one of that name was added",
                )
        self._refuse_case_clashes(operations)
        return operations

    def _refuse_case_clashes(self, operations: list[MigrateOperation]) -> None:
        # SQLite's table names ignore case: a class made while one whose name differs only in case
        # is still there (or goes only later in the same migration) cannot get its table.
        files = {schema.title: path for path, schema in self._loaded_schemas()}
        # The state's names by the form they are compared in, each form once: a map, not a scan
        # of the state per class made.
        by_table: dict[str, list[str]] = {}
        for known in self._state:
            by_table.setdefault(fold(known), []).append(known)
        for operation in operations:
            if operation.type != OperationTypes.CREATE_CLASS:
                continue
            name = operation.class_name
            other = next((known for known in by_table.get(fold(name), ()) if known != name), None)
            if other is None:
                continue
            raise CommandError(
                files.get(name, Path(name)),
                f"class {name!r} would be the same table as the class {other!r} the migrations made (table names "
                f"ignore case); if {other} was renamed, give --rename-class {shlex.quote(f'{other}={name}')}",
            )

    def _loaded_schemas(self) -> list[tuple[Path, ObjectSchema]]:
        """The schemas the generation compared, with their files (a loader without files: the title)."""
        loaded = getattr(self._schema_loader, "loaded", None)
        if loaded is not None:
            return loaded
        return [(Path(item.object_schema.title), item.object_schema) for item in self._schema_loader.iter_app_schemas()]

    def _refuse_foreign_names(self, foreign: dict[str, ClassOwner]) -> None:
        by_key = {fold(name): owner for name, owner in foreign.items()}
        for path, schema in self._loaded_schemas():
            owner = by_key.get(fold(schema.title))
            if owner is not None:
                module = f"contrib {self.contrib}" if self.contrib else "the application"
                raise CommandError(
                    path,
                    f"class {schema.title!r} of {module} is also {owner.describe()}; give the class of {module} "
                    "another name",
                )

    def write_migration_file(self, operations: list[MigrateOperation], name: str | None = None) -> MigrationFile:
        path, number = new_file_path(self, operations, name, data=False)
        text = self.migration_text(operations)
        read_back = check_reads_back(path, text, operations)
        write_checked_file(path, text, read_back.code, read_back.statements)
        self.written = (path, read_back.operations)
        return MigrationFile(path=path, type=ModuleTypes.APP, number=number)

    def written_operations(self, record: MigrationFile) -> list[object]:
        """The operations of the file this generator just wrote, as its text was proven to load
        before it was written (a big file is not loaded a second time); any other file is loaded."""
        if self.written is not None and self.written[0] == Path(record.path):
            return list(self.written[1])
        return file_operations(record)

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
