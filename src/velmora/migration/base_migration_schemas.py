"""Schema registries: where executors keep the class schemas that migrations define."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import TYPE_CHECKING

from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes, Versions

if TYPE_CHECKING:
    from velmora.migration.schema_change import SchemaChange


class BaseMigrationSchemas(ABC):
    """A registry of class schemas, filled by executors as they apply migrations.

    Registrations may be buffered; ``compile_buffered_classes`` makes them take effect. The
    constructor takes no arguments.
    """

    @abstractmethod
    def register_model(
        self,
        class_name: str,
        object_schema: ObjectSchema,
        schema_type: SchemaTypes,
        class_version: str | Versions = Versions.LATEST,
    ) -> None:
        """Register ``object_schema`` under ``class_name``, replacing any earlier registration."""

    @abstractmethod
    def unregister_model(self, class_name: str) -> None:
        """Forget ``class_name``; raises ``KeyError`` when it is not registered."""

    @abstractmethod
    def compile_buffered_classes(self) -> None:
        """Carry out the registrations buffered since the last call."""

    def discard_model(self, class_name: str) -> None:
        """Forget ``class_name`` if it is registered; a name the registry does not hold is ignored.

        Replaying the schema effect of a delete must not fail when the class is already gone
        (see ``DeleteClass.forward_schema``). The default relies on ``unregister_model`` raising
        ``KeyError`` for an unknown name.
        """
        try:
            self.unregister_model(class_name)
        except KeyError:
            pass

    def current_schema(self, class_name: str) -> ObjectSchema | None:
        """The schema registered under ``class_name`` now, or ``None`` when it is not known.

        An update is applied as the change it records, on top of this schema. The default reads
        the ``state`` mapping (class name to ``(schema_type, schema)``) that the registries here
        keep; a registry without one answers ``None``, and an update then registers its new schema.
        """
        state = getattr(self, "state", None)
        entry = state.get(class_name) if isinstance(state, dict) else None
        return entry[1] if isinstance(entry, tuple) and len(entry) == 2 else None

    def updated_schema(self, class_name: str, change: SchemaChange) -> ObjectSchema:
        """What ``class_name`` becomes when ``change`` is made to its current schema."""
        current = self.current_schema(class_name)
        return change.new if current is None else change.apply_to(current)


class MigrationSchemas(BaseMigrationSchemas):
    """In-memory registry for real executors.

    ``state`` maps a class name to ``(schema_type, schema)`` and changes at once; ``versions``
    holds the class version of each registration. ``compiled`` is what the last
    ``compile_buffered_classes`` published: names changed since then are pending until the next
    compile.
    """

    #: Registrations carry a class version worth computing (state executors read this).
    keeps_versions = True

    def __init__(self) -> None:
        super().__init__()
        self.state: dict[str, tuple[SchemaTypes, ObjectSchema]] = {}
        # A class version as registered: its text is taken when ``versions`` is read, so that a
        # lazily worked out version (a content version) costs nothing until then.
        self._versions: dict[str, object] = {}
        self.compiled: dict[str, tuple[SchemaTypes, ObjectSchema]] = {}
        self._pending: dict[str, None] = {}

    def register_model(
        self,
        class_name: str,
        object_schema: ObjectSchema,
        schema_type: SchemaTypes,
        class_version: str | Versions = Versions.LATEST,
    ) -> None:
        self.state[class_name] = (schema_type, object_schema)
        self._versions[class_name] = class_version
        self._pending[class_name] = None

    def unregister_model(self, class_name: str) -> None:
        del self.state[class_name]
        self._versions.pop(class_name, None)
        self._pending[class_name] = None

    def discard_model(self, class_name: str) -> None:
        if class_name in self.state:
            self.unregister_model(class_name)

    def compile_buffered_classes(self) -> None:
        for class_name in self._pending:
            if class_name in self.state:
                self.compiled[class_name] = self.state[class_name]
            else:
                self.compiled.pop(class_name, None)
        self._pending.clear()

    @property
    def versions(self) -> dict[str, str]:
        """The class version of each registered name, as text."""
        return {class_name: str(version) for class_name, version in self._versions.items()}

    @property
    def pending(self) -> list[str]:
        """Names registered or unregistered since the last compile, in the order first changed."""
        return list(self._pending)
