"""Executors that change nothing but a schema registry.

They record what migrations do to class schemas, so that replaying migrations through one of
them rebuilds the schema state those migrations describe.
"""

from __future__ import annotations

import hashlib
import json
from collections.abc import Mapping, Sequence
from typing import Any

from velmora.migration.base_migration_schemas import BaseMigrationSchemas
from velmora.migration.class_rename import move_registration
from velmora.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from velmora.migration.schema_change import SchemaChange
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes, Versions


def schema_version(schema: ObjectSchema) -> str:
    """A version string that identifies the content of ``schema`` (equal content, equal version)."""
    canonical = json.dumps(schema.model_dump(), sort_keys=True, default=str)
    return hashlib.sha256(canonical.encode()).hexdigest()[:16]


class ContentVersion:
    """The content version of one registered schema, worked out when it is first read.

    A replay registers every class of every migration, and most registrations are replaced or
    never looked at, so the dump and the hash wait until the version's text is wanted (``str``,
    comparison, hashing). It compares equal to its text.
    """

    __slots__ = ("_schema", "_text")

    def __init__(self, schema: ObjectSchema) -> None:
        self._schema = schema
        self._text: str | None = None

    def __str__(self) -> str:
        if self._text is None:
            self._text = schema_version(self._schema)
        return self._text

    def __repr__(self) -> str:
        return f"ContentVersion({str(self)!r})"

    def __eq__(self, other: object) -> bool:
        if isinstance(other, ContentVersion | str):
            return str(self) == str(other)
        return NotImplemented

    def __hash__(self) -> int:
        return hash(str(self))


class _StateRecorder:
    """The recording shared by both state executors."""

    schemas: BaseMigrationSchemas
    do_fetch_latest_version: bool

    def _class_version(self, schema: ObjectSchema) -> str | ContentVersion:
        # A content version costs a full dump and a hash; only a registry that keeps versions
        # (one that says so with keeps_versions) is given one, and it is worked out when read.
        if self.do_fetch_latest_version or not getattr(self.schemas, "keeps_versions", False):
            return Versions.LATEST
        return ContentVersion(schema)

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
        *,
        renames: Mapping[str, str] | None = None,
    ) -> None:
        # The recorded change, made to the class as the registry has it: after a merge that keeps
        # the properties the other branch added.
        schema = self.schemas.updated_schema(class_name, SchemaChange.between(old_schema, new_schema, renames))
        self.schemas.register_model(class_name, schema, schema_type, class_version=self._class_version(schema))

    def delete_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        self.schemas.unregister_model(class_name)

    def rename_class(self, class_name: str, new_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        move_registration(self.schemas, class_name, new_name, schema, schema_type)

    def execute(self, sql: str, params: Sequence[object] = ()) -> list[tuple[Any, ...]]:
        """Refused: this executor keeps class schemas and no tables, so a data step's statements have
        nothing to run on. (The managers never hand it a data step: replaying a migration skips its
        data steps.) Raises ``RuntimeError`` saying so."""
        raise RuntimeError(
            f"{type(self).__name__} keeps class schemas only and has no database: a data step's SQL "
            "needs the SQLite or PostgreSQL executor"
        )


class StateMigrationExecutor(_StateRecorder, BaseMigrationExecutor):
    """Records class operations into its registry; ``flush_buffer`` compiles the registry.

    With ``do_fetch_latest_version`` true, classes are registered with ``Versions.LATEST``, so
    the registry resolves them to their newest version. With it false (the default), each
    registration into a registry that keeps versions (``keeps_versions`` true) is pinned to a
    version derived from the schema's content (a ``ContentVersion``, whose text is ``schema_version``
    of the schema, worked out when read), so the registry can tell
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
