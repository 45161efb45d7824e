"""One-line accounts of migration operations, as the commands print them."""

from __future__ import annotations

from velmora.cli.renames import ClassRename
from velmora.migration import migrations
from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora.migration.schema_change import SchemaChange
from velmora_utils.models.data_models.schema import ObjectSchema


def _property_changes(old: ObjectSchema | None, new: ObjectSchema | None, renames: dict[str, str]) -> str:
    if old is None or new is None:
        return ""
    change = SchemaChange.between(old, new, renames)
    renamed = [f"{source} to {target}" for source, target in change.renamed.items()]
    changed = [
        name for source, name in change.kept if source == name and old.properties[source] != new.properties[name]
    ]
    parts = []
    for verb, names in (("rename", renamed), ("add", change.added), ("remove", change.removed), ("change", changed)):
        if names:
            parts.append(f"{verb} {', '.join(names)}")
    return f" ({'; '.join(parts)})" if parts else ""


def describe_operation(operation: object, *, backward: bool = False) -> str:
    """A one-line account of a generated ``MigrateOperation`` or of a migration file's operation.

    With ``backward`` it tells what reverting the operation does.
    """
    renamed_to = getattr(operation, "new_name", None)
    if isinstance(operation, (migrations.RenameClass, ClassRename)) and renamed_to:
        old_name, new_name = (renamed_to, operation.class_name) if backward else (operation.class_name, renamed_to)
        return f"Rename class {old_name} to {new_name}"
    if isinstance(operation, migrations.MigrateData):
        function = operation.backward_func if backward else operation.forward_func
        if function is None:
            return "Nothing to undo for the data step"
        return f"Run data function {getattr(function, '__name__', 'function')}"
    kind = _schema_kind(operation)
    if kind is None:
        return repr(operation)
    old, new = operation.old_schema, operation.new_schema
    if backward:
        swapped = {
            OperationTypes.CREATE_CLASS: OperationTypes.DELETE_CLASS,
            OperationTypes.DELETE_CLASS: OperationTypes.CREATE_CLASS,
        }
        kind = swapped.get(kind, kind)
        old, new = new, old
    verb = {
        OperationTypes.CREATE_CLASS: "Create",
        OperationTypes.UPDATE_CLASS: "Update",
        OperationTypes.DELETE_CLASS: "Delete",
    }.get(kind)
    if verb is None:
        return repr(operation)
    renames = dict(getattr(operation, "renames", None) or {})
    if backward:
        renames = {target: source for source, target in renames.items()}
    details = _property_changes(old, new, renames) if kind == OperationTypes.UPDATE_CLASS else ""
    return f"{verb} class {operation.class_name}{details}"


def dropped_data(operation: object, *, backward: bool = False) -> list[str]:
    """What applying ``operation`` (reverting it, with ``backward``) drops with its data: one line
    per table and per column, such as ``column Book.notes``."""
    kind = _schema_kind(operation)
    if kind is None:
        return []
    name = operation.class_name
    if kind == (OperationTypes.CREATE_CLASS if backward else OperationTypes.DELETE_CLASS):
        return [f"table {name} and every row in it"]
    if kind != OperationTypes.UPDATE_CLASS or operation.old_schema is None or operation.new_schema is None:
        return []
    change = SchemaChange.between(operation.old_schema, operation.new_schema, getattr(operation, "renames", None))
    if backward:
        change = change.inverse()
    return [f"column {name}.{column} and every value in it" for column in change.removed]


def _schema_kind(operation: object) -> OperationTypes | None:
    """The kind of a generated ``MigrateOperation`` or of a migration file's schema operation."""
    if isinstance(operation, MigrateOperation):
        return operation.type
    for operation_class, kind in (
        (migrations.CreateClass, OperationTypes.CREATE_CLASS),
        (migrations.UpdateClass, OperationTypes.UPDATE_CLASS),
        (migrations.DeleteClass, OperationTypes.DELETE_CLASS),
    ):
        if isinstance(operation, operation_class):
            return kind
    return None
