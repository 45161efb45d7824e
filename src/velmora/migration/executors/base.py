"""Executor interfaces: what migration operations drive to change the stored structure.

``create_class``, ``update_class`` and ``delete_class`` are plain calls in both variants; they
may buffer their work, which ``flush_buffer`` carries out. An executor may also offer
``register_schemas()`` (awaited in the asynchronous variant); the executor managers call it
only when the attribute exists, so these bases deliberately do not define it.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Mapping

from velmora.migration.base_migration_schemas import BaseMigrationSchemas
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


class _ClassOperations(ABC):
    """What both executor variants answer alike: a registry and the three plain class operations."""

    def __init__(self, schemas: BaseMigrationSchemas) -> None:
        self.schemas = schemas

    @abstractmethod
    def create_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        """Create the class ``class_name`` with ``schema`` (buffered until the next flush)."""

    @abstractmethod
    def update_class(
        self,
        class_name: str,
        old_schema: ObjectSchema,
        new_schema: ObjectSchema,
        schema_type: SchemaTypes,
        *,
        renames: Mapping[str, str] | None = None,
    ) -> None:
        """Make the change from ``old_schema`` to ``new_schema`` to the class ``class_name``.

        Only what differs between the two schemas changes; ``renames`` maps old property names
        to new ones that keep their values. Operations pass ``renames`` only when there are some.
        """

    @abstractmethod
    def delete_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        """Drop the class ``class_name``, whose current schema is ``schema``."""


class BaseMigrationExecutor(_ClassOperations):
    """Synchronous executor over a schema registry, kept as ``schemas``."""

    @abstractmethod
    def flush_buffer(self) -> None:
        """Carry out the work buffered by the class operations."""


class AsyncBaseMigrationExecutor(_ClassOperations):
    """Asynchronous executor: as ``BaseMigrationExecutor``, but ``flush_buffer`` is awaited."""

    @abstractmethod
    async def flush_buffer(self) -> None:
        """Carry out the work buffered by the class operations."""
