"""Migration classes and the operations a migration file lists.

A migration file defines ``class Migration(migrations.Migration)`` whose ``operations`` the
executor managers run, in order, against an executor:

- ``forward(executor)`` applies the operation, ``backward(executor)`` reverts it;
- ``forward_schema(executor)`` brings only the executor's schema registry (``executor.schemas``)
  forward, without touching storage. The managers call it for migrations that are already
  applied, after those migrations were replayed into the same registry, so it must be
  idempotent: creates and updates re-register the schema, deletes forget the class only if the
  registry still holds it (``BaseMigrationSchemas.discard_model``).

Schema operations take their schemas as ``ObjectSchema`` or as plain dicts (the form printed
into generated files), which are validated into ``ObjectSchema``.
"""

from __future__ import annotations

import inspect
from abc import ABC, abstractmethod
from collections.abc import Callable, Mapping
from typing import Any, ClassVar

from velmora.migration.class_rename import move_registration, renamed_schema
from velmora.migration.schema_change import SchemaChange
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

#: A data migration step: called with the executor the operation runs against.
DataFunction = Callable[[Any], object]

SchemaInput = ObjectSchema | Mapping[str, Any]


class Migration:
    """Base of the ``Migration`` class of every migration file."""

    operations: list = []


class Operation(ABC):
    """One step of a migration."""

    @abstractmethod
    def forward(self, executor: Any) -> None:
        """Apply the step through ``executor``."""

    @abstractmethod
    def backward(self, executor: Any) -> None:
        """Revert the step through ``executor``."""

    @abstractmethod
    def forward_schema(self, executor: Any) -> None:
        """Bring only ``executor.schemas`` forward past this step; must be idempotent."""


def _to_schema(value: SchemaInput | None, argument: str) -> ObjectSchema | None:
    if value is None or isinstance(value, ObjectSchema):
        return value
    if isinstance(value, Mapping):
        return ObjectSchema.model_validate(dict(value))
    raise TypeError(f"{argument} must be an ObjectSchema or a dict, not {type(value).__name__}")


class SchemaOperation(Operation):
    """A change to one class schema."""

    #: The schema arguments an operation of this kind cannot do without.
    required_schemas: ClassVar[tuple[str, ...]] = ()

    def __init__(
        self,
        *,
        schema_type: SchemaTypes | str,
        class_name: str,
        old_schema: SchemaInput | None = None,
        new_schema: SchemaInput | None = None,
    ) -> None:
        self.schema_type = SchemaTypes(schema_type)
        self.class_name = class_name
        self.old_schema = _to_schema(old_schema, "old_schema")
        self.new_schema = _to_schema(new_schema, "new_schema")
        missing = [name for name in self.required_schemas if getattr(self, name) is None]
        if missing:
            raise TypeError(f"{type(self).__name__} of {class_name!r} needs {' and '.join(missing)}")

    def __repr__(self) -> str:
        arguments = [f"schema_type={self.schema_type.name}", f"class_name={self.class_name!r}"]
        for name in ("old_schema", "new_schema"):
            schema = getattr(self, name)
            if schema is not None:
                arguments.append(f"{name}={schema!r}")
        return f"{type(self).__name__}({', '.join(arguments)})"

    def _key(self) -> tuple[object, ...]:
        return (self.schema_type, self.class_name, self.old_schema, self.new_schema)

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._key() == other._key()  # type: ignore[attr-defined]


class CreateClass(SchemaOperation):
    """Create a class with ``new_schema``."""

    required_schemas = ("new_schema",)
    new_schema: ObjectSchema

    def forward(self, executor: Any) -> None:
        executor.create_class(self.class_name, self.new_schema, self.schema_type)

    def backward(self, executor: Any) -> None:
        executor.delete_class(self.class_name, self.new_schema, self.schema_type)

    def forward_schema(self, executor: Any) -> None:
        executor.schemas.register_model(self.class_name, self.new_schema, self.schema_type)


class UpdateClass(SchemaOperation):
    """Change a class from ``old_schema`` to ``new_schema``.

    What is carried out is the change between the two schemas (properties added, removed,
    retyped), made to the class as it is: a property neither schema mentions stays. ``renames``
    maps old property names to new ones whose values are kept (the column is renamed in place);
    files without renames leave it out.
    """

    required_schemas = ("old_schema", "new_schema")
    old_schema: ObjectSchema
    new_schema: ObjectSchema

    def __init__(
        self,
        *,
        schema_type: SchemaTypes | str,
        class_name: str,
        old_schema: SchemaInput | None = None,
        new_schema: SchemaInput | None = None,
        renames: Mapping[str, str] | None = None,
    ) -> None:
        super().__init__(schema_type=schema_type, class_name=class_name, old_schema=old_schema, new_schema=new_schema)
        self.renames = dict(renames or {})
        # Checked now, so that a wrong rename names its file when the migration is loaded.
        self.change = SchemaChange.between(self.old_schema, self.new_schema, self.renames)

    def forward(self, executor: Any) -> None:
        _update(executor, self.class_name, self.old_schema, self.new_schema, self.schema_type, self.renames)

    def backward(self, executor: Any) -> None:
        inverse = {target: source for source, target in self.renames.items()}
        _update(executor, self.class_name, self.new_schema, self.old_schema, self.schema_type, inverse)

    def forward_schema(self, executor: Any) -> None:
        schemas = executor.schemas
        schemas.register_model(self.class_name, schemas.updated_schema(self.class_name, self.change), self.schema_type)

    def __repr__(self) -> str:
        text = super().__repr__()
        return f"{text[:-1]}, renames={self.renames!r})" if self.renames else text

    def _key(self) -> tuple[object, ...]:
        return (*super()._key(), self.renames)


def _update(
    executor: Any,
    class_name: str,
    old_schema: ObjectSchema,
    new_schema: ObjectSchema,
    schema_type: SchemaTypes,
    renames: Mapping[str, str],
) -> None:
    # Executors that know nothing of renames are called as they always were.
    if renames:
        executor.update_class(class_name, old_schema, new_schema, schema_type, renames=renames)
    else:
        executor.update_class(class_name, old_schema, new_schema, schema_type)


class DeleteClass(SchemaOperation):
    """Drop a class whose schema was ``old_schema``."""

    required_schemas = ("old_schema",)
    old_schema: ObjectSchema

    def forward(self, executor: Any) -> None:
        executor.delete_class(self.class_name, self.old_schema, self.schema_type)

    def backward(self, executor: Any) -> None:
        executor.create_class(self.class_name, self.old_schema, self.schema_type)

    def forward_schema(self, executor: Any) -> None:
        # The replay that precedes this call may already have removed the class.
        executor.schemas.discard_model(self.class_name)


class RenameClass(SchemaOperation):
    """Rename the class ``class_name``, whose schema was ``old_schema``, to ``new_name``.

    The table is renamed in place, rows kept; reverting renames it back. Its schema stays as it
    was but for the title (an update that follows may change it).
    """

    required_schemas = ("old_schema",)
    old_schema: ObjectSchema

    def __init__(
        self,
        *,
        schema_type: SchemaTypes | str,
        class_name: str,
        new_name: str,
        old_schema: SchemaInput | None = None,
        new_schema: SchemaInput | None = None,
    ) -> None:
        super().__init__(schema_type=schema_type, class_name=class_name, old_schema=old_schema, new_schema=new_schema)
        if not isinstance(new_name, str) or not new_name:
            raise TypeError(f"RenameClass of {class_name!r} needs a new_name")
        self.new_name = new_name
        if self.new_schema is None:
            self.new_schema = renamed_schema(self.old_schema, new_name)

    def forward(self, executor: Any) -> None:
        executor.rename_class(self.class_name, self.new_name, self.old_schema, self.schema_type)

    def backward(self, executor: Any) -> None:
        executor.rename_class(self.new_name, self.class_name, self.new_schema, self.schema_type)

    def forward_schema(self, executor: Any) -> None:
        move_registration(executor.schemas, self.class_name, self.new_name, self.old_schema, self.schema_type)

    def __repr__(self) -> str:
        text = super().__repr__()
        return f"{text[:-1]}, new_name={self.new_name!r})"

    def _key(self) -> tuple[object, ...]:
        return (*super()._key(), self.new_name)


def _run_data_function(function: DataFunction, executor: Any) -> None:
    """Call a data function, then make sure it ran and left the run's transaction open.

    An ``async def`` or generator function returns without running its body, and nothing awaits
    or iterates what a data step returns: the step would be recorded as applied having done
    nothing. One that committed would have the rest of the run, and its records, written outside
    any transaction.
    """
    from velmora_data.transactions import check_transaction_kept

    name = getattr(function, "__qualname__", None) or repr(function)
    result = function(executor)
    if inspect.isawaitable(result) or inspect.isgenerator(result) or inspect.isasyncgen(result):
        kind = "a generator" if inspect.isgenerator(result) or inspect.isasyncgen(result) else "asynchronous"
        close = getattr(result, "close", None)
        if callable(close) and not inspect.isasyncgen(result):
            close()  # its body never runs, and no warning says it was never awaited
        raise TypeError(
            f"the data step {name} is {kind}: it returned {type(result).__name__} without running, and data "
            "steps are called without awaiting or iterating what they return; make it a plain function"
        )
    check_transaction_kept(f"by the data step {name}")


class MigrateData(Operation):
    """A data step: user functions called with the executor.

    Data steps leave the schema registry alone, so ``forward_schema`` does nothing; without a
    ``backward_func`` reverting does nothing either.
    """

    def __init__(self, forward_func: DataFunction, backward_func: DataFunction | None = None) -> None:
        if not callable(forward_func):
            raise TypeError("forward_func must be callable")
        if backward_func is not None and not callable(backward_func):
            raise TypeError("backward_func must be callable or None")
        self.forward_func = forward_func
        self.backward_func = backward_func

    def forward(self, executor: Any) -> None:
        _run_data_function(self.forward_func, executor)

    def backward(self, executor: Any) -> None:
        if self.backward_func is not None:
            _run_data_function(self.backward_func, executor)

    def forward_schema(self, executor: Any) -> None:
        pass

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.forward_func!r}, {self.backward_func!r})"
