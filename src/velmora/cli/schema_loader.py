"""The schema loader of ``makemigrations``: the application's schema files, checked against the database too."""

from __future__ import annotations

from pathlib import Path

from velmora.cli.paths import show
from velmora.migration.executors.names import fold
from velmora.migration.schemas_loaders import JsonFolderSchemaLoader, SchemaFileError
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


class CheckedSchemaLoader(JsonFolderSchemaLoader):
    """The application's schema files, each checked also against what the database accepts.

    A class or property name that the configured database's executor would refuse (one that no
    database can hold, or longer than PostgreSQL keeps) is refused here, naming its file, so that
    makemigrations writes no migration that cannot run. Each file is named after its class
    (``Order.json`` holds the class ``Order``). Two classes whose names differ only in
    case are refused on either database: SQLite's table names ignore case, and one set of
    migration files is meant to migrate both.
    """

    #: What the last ``load`` read: ``(path, schema)`` pairs.
    loaded: list[tuple[Path, ObjectSchema]] = []
    keeps_checked_schemas = True

    def load(self) -> list[tuple[Path, ObjectSchema]]:
        files = self._load_files()
        # Its class operations only check and buffer; nothing reaches the database.
        executor = _checking_executor()
        by_table: dict[str, tuple[Path, str]] = {}
        for path, stem, schema in files:
            try:
                executor.create_class(schema.title, schema, SchemaTypes.USER)
            except ValueError as error:
                raise SchemaFileError(path, str(error)) from error
            if schema.title != stem:
                # A class renamed in its file only would read as one class gone and another made.
                raise SchemaFileError(
                    path,
                    f"title: {schema.title!r} does not match the file's name; rename the file to "
                    f"{schema.title}.json, or give the class the title {stem!r}",
                )
            other = by_table.get(fold(schema.title))
            if other is not None:
                raise SchemaFileError(
                    path,
                    f"class {schema.title!r} and class {other[1]!r} of {show(other[0])} would be the same table "
                    "(table names ignore case)",
                )
            by_table[fold(schema.title)] = (path, schema.title)
        loaded = [(path, schema) for path, _, schema in files]
        self.loaded = loaded
        return loaded


def _checking_executor() -> object:
    from velmora.configs.main import settings

    # The database the settings choose; a URL means PostgreSQL.
    if settings.database_url:
        from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor

        return PostgresMigrationExecutor()
    from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor

    return SQLiteMigrationExecutor()
