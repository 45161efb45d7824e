"""Executors that change nothing but a schema registry.

They record what migrations do to class schemas, so that replaying migrations through one of
them rebuilds the schema state those migrations describe.
"""

from __future__ import annotations

import hashlib
import json

from velmora.migration.base_migration_schemas import BaseMigrationSchemas
from velmora.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes, Versions


def schema_version(schema: ObjectSchema) -> str:
    """A version string that identifies the content of ``schema`` (equal content, equal version)."""
    canonical = json.dumps(schema.model_dump(), sort_keys=True, default=str)
    return hashlib.sha256(canonical.encode()).hexdigest()[:16]


class _StateRecorder:
    """The recording shared by both state executors."""

    schemas: BaseMigrationSchemas
    do_fetch_latest_version: bool

    def _class_version(self, schema: ObjectSchema) -> str:
        # A content version costs a full dump and a hash; only a registry that keeps versions
        # (one that says so with keeps_versions) is given one.
        if self.do_fetch_latest_version or not getattr(self.schemas, "keeps_versions", False):
            return Versions.LATEST
        return schema_version(schema)

    def create_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        self.schemas.register_model(
            class_name, schema, schema_type, class_version=self._class_version(schema)
        )

    def update_class(
        self,
        class_name: str,
        old_schema: ObjectSchema,
        new_schema: ObjectSchema,
        schema_type: SchemaTypes,
    ) -> None:
        self.schemas.register_model(
            class_name, new_schema, schema_type, class_version=self._class_version(new_schema)
        )

    def delete_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        self.schemas.unregister_model(class_name)


class StateMigrationExecutor(_StateRecorder, BaseMigrationExecutor):
    """Records class operations into its registry; ``flush_buffer`` compiles the registry.

    With ``do_fetch_latest_version`` true, classes are registered with ``Versions.LATEST``, so
    the registry resolves them to their newest version. With it false (the default), each
    registration into a registry that keeps versions (``keeps_versions`` true) is pinned to a
    version derived from the schema's content (``schema_version``), so the registry can tell
    apart the successive schemas of one class; a registry that keeps none gets ``Versions.LATEST``.
    """

    def __init__(self, schemas: BaseMigrationSchemas, *, do_fetch_latest_version: bool = False) -> None:
        super().__init__(schemas)
        self.do_fetch_latest_version = do_fetch_latest_version

    def flush_buffer(self) -> None:
        self.schemas.compile_buffered_classes()


class AsyncStateMigrationExecutor(_StateRecorder, AsyncBaseMigrationExecutor):
    """The asynchronous twin of ``StateMigrationExecutor``; only ``flush_buffer`` is awaited."""

    def __init__(self, schemas: BaseMigrationSchemas, *, do_fetch_latest_version: bool = False) -> None:
        super().__init__(schemas)
        self.do_fetch_latest_version = do_fetch_latest_version

    async def flush_buffer(self) -> None:
        self.schemas.compile_buffered_classes()
