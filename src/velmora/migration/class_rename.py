"""Renaming a class: its schema under the new name, and its registration moved there."""

from __future__ import annotations

from velmora.migration.base_migration_schemas import BaseMigrationSchemas
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


def renamed_schema(schema: ObjectSchema, new_name: str) -> ObjectSchema:
    """``schema`` with ``new_name`` as its title, everything else as it was."""
    return ObjectSchema.model_validate({**schema.model_dump(), "title": new_name})


def move_registration(
    schemas: BaseMigrationSchemas, class_name: str, new_name: str, schema: ObjectSchema, schema_type: SchemaTypes
) -> None:
    """Register under ``new_name`` what ``schemas`` holds for ``class_name`` (or, when it holds
    nothing there, ``schema``), and forget ``class_name``.

    A registry that holds ``new_name`` and not ``class_name`` was renamed already (a replay before
    ``forward_schema``): it stays as it is, so moving twice does what moving once did.
    """
    current = schemas.current_schema(class_name)
    if current is None and schemas.current_schema(new_name) is not None:
        return
    schemas.discard_model(class_name)
    schemas.register_model(new_name, renamed_schema(current or schema, new_name), schema_type)
