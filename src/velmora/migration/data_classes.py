"""Records and enumerations exchanged by the migration components.

Kept free of heavy imports: the migration catalog loads this module on import.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from enum import StrEnum
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from velmora_utils.models.data_models.schema import ObjectSchema
    from velmora_utils.models.enums import SchemaTypes


class ModuleTypes(StrEnum):
    """Where a migration directory comes from."""

    CORE = "CORE"
    CONTRIB = "CONTRIB"
    APP = "APP"


class OperationTypes(StrEnum):
    """Kind of a schema operation; the lower-case value starts a generated migration name."""

    CREATE_CLASS = "CREATE_CLASS"
    UPDATE_CLASS = "UPDATE_CLASS"
    DELETE_CLASS = "DELETE_CLASS"


class MigrationDirection(StrEnum):
    """Whether a migration was applied or reverted."""

    FORWARD = "FORWARD"
    BACKWARD = "BACKWARD"


@dataclass(frozen=True, kw_only=True, slots=True)
class MigrationFile:
    """One migration file of a core, contrib or application migration directory.

    ``module`` names the contrib package the file belongs to; it is ``None`` for the core and
    the application. ``content_hash`` is what a store recorded of the file's content when it was
    applied (``None`` for a file read from a directory); records compare without it.
    """

    path: Path
    type: ModuleTypes
    number: int
    module: str | None = None
    content_hash: str | None = field(default=None, compare=False)

    @property
    def is_initial(self) -> bool:
        """Whether this is the first migration of its directory (number 0)."""
        return self.number == 0


@dataclass(frozen=True, kw_only=True, slots=True)
class MigrateOperation:
    """One schema change found by the generator, to be rendered into a migration file."""

    type: OperationTypes
    class_name: str
    schema_type: SchemaTypes
    old_schema: ObjectSchema | None = None
    new_schema: ObjectSchema | None = None


@dataclass(frozen=True, kw_only=True, slots=True)
class MigrationResult:
    """The outcome of applying or reverting one migration."""

    direction: MigrationDirection
    migration: MigrationFile
