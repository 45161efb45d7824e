"""The schema loader of ``makemigrations``: the application's schema files, checked against the database too."""

from __future__ import annotations

from pathlib import Path

from velmora.migration.schemas_loaders import JsonFolderSchemaLoader, SchemaFileError
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


class CheckedSchemaLoader(JsonFolderSchemaLoader):
    """The application's schema files, each checked also against what the database accepts.

    A class or property name that the executor would refuse (one that is not an SQL name, say) is
    refused here, naming its file, so that makemigrations writes no migration that cannot run.
    """

    def load(self) -> list[tuple[Path, ObjectSchema]]:
        from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor

        loaded = super().load()
        # Its class operations only check and buffer; nothing reaches the database.
        executor = SQLiteMigrationExecutor()
        for path, schema in loaded:
            try:
                executor.create_class(schema.title, schema, SchemaTypes.USER)
            except ValueError as error:
                raise SchemaFileError(path, str(error)) from error
        return loaded
