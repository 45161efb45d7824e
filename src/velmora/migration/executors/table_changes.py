"""Buffered class changes as table changes: what the SQL executors share.

The class operations only note what a table is to become and keep the registry in step at once;
the executor's ``flush_buffer`` carries the noted changes out in one transaction scope.
"""

from __future__ import annotations

from dataclasses import dataclass

from velmora.migration.base_migration_schemas import BaseMigrationSchemas
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


@dataclass(frozen=True, slots=True)
class TableChange:
    """One buffered class change: the table and the columns it is to have (None: drop it)."""

    kind: str
    table: str
    columns: dict[str, str] | None


class TableChangeBuffer:
    """Notes create, update and delete of classes as table changes.

    A back end says how a class name becomes a checked table name and which columns a schema
    gives; its executors carry ``_buffer`` out when they flush.
    """

    schemas: BaseMigrationSchemas
    _buffer: list[TableChange]

    def _table_name(self, class_name: str) -> str:
        raise NotImplementedError

    def _table_columns(self, table: str, schema: ObjectSchema) -> dict[str, str]:
        raise NotImplementedError

    def create_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        table = self._table_name(class_name)
        self._buffer.append(TableChange("create", table, self._table_columns(table, schema)))
        self.schemas.register_model(class_name, schema, schema_type)

    def update_class(
        self,
        class_name: str,
        old_schema: ObjectSchema,
        new_schema: ObjectSchema,
        schema_type: SchemaTypes,
    ) -> None:
        table = self._table_name(class_name)
        self._buffer.append(TableChange("update", table, self._table_columns(table, new_schema)))
        self.schemas.register_model(class_name, new_schema, schema_type)

    def delete_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        table = self._table_name(class_name)
        self._buffer.append(TableChange("delete", table, None))
        # Reverting a migration past the target starts from a registry that holds only the
        # migrations up to the target, so the class may not be registered.
        self.schemas.discard_model(class_name)
