"""Migration operations drive the executor they are handed."""

from pathlib import Path
from typing import Any

import pytest

from velmora.migration import migrations
from velmora.migration.base_migration_schemas import BaseMigrationSchemas, MigrationSchemas
from velmora.migration.executors.state_executor import StateMigrationExecutor
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

OLD = ObjectSchema(title="Person", properties={"name": {"type": "string"}})
NEW = ObjectSchema(title="Person", properties={"name": {"type": "string"}, "age": {"type": "integer"}})
PET = ObjectSchema(title="Pet")


class RecordingExecutor:
    """Records the class operations called on it; its registry is a real one."""

    def __init__(self) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.schemas = MigrationSchemas()

    def create_class(self, *args: Any) -> None:
        self.calls.append(("create_class", *args))

    def update_class(self, *args: Any) -> None:
        self.calls.append(("update_class", *args))

    def delete_class(self, *args: Any) -> None:
        self.calls.append(("delete_class", *args))


USER = SchemaTypes.USER
CREATE = migrations.CreateClass(schema_type=USER, class_name="Person", new_schema=NEW)
UPDATE = migrations.UpdateClass(schema_type=USER, class_name="Person", old_schema=OLD, new_schema=NEW)
DELETE = migrations.DeleteClass(schema_type=USER, class_name="Person", old_schema=OLD)


@pytest.mark.parametrize(
    ("operation", "forward", "backward"),
    [
        (CREATE, ("create_class", "Person", NEW, USER), ("delete_class", "Person", NEW, USER)),
        (UPDATE, ("update_class", "Person", OLD, NEW, USER), ("update_class", "Person", NEW, OLD, USER)),
        (DELETE, ("delete_class", "Person", OLD, USER), ("create_class", "Person", OLD, USER)),
    ],
    ids=["create", "update", "delete"],
)
def test_schema_operations_drive_the_executor(
    operation: migrations.Operation, forward: tuple, backward: tuple
) -> None:
    executor = RecordingExecutor()
    operation.forward(executor)
    operation.backward(executor)
    assert executor.calls == [forward, backward]
    assert executor.schemas.state == {}


def test_schemas_given_as_dicts_become_object_schemas() -> None:
    operation = migrations.UpdateClass(
        schema_type="CONTRIB",
        class_name="Person",
        old_schema=OLD.model_dump(),
        new_schema={"title": "Person", "properties": {"age": {"type": "integer"}}},
    )
    assert operation.schema_type is SchemaTypes.CONTRIB
    assert operation.old_schema == OLD
    assert operation.new_schema == ObjectSchema(title="Person", properties={"age": {"type": "integer"}})


@pytest.mark.parametrize(
    ("operation_class", "schemas"),
    [
        (migrations.CreateClass, {"old_schema": OLD}),
        (migrations.UpdateClass, {"new_schema": NEW}),
        (migrations.DeleteClass, {"new_schema": NEW}),
    ],
)
def test_schema_operations_refuse_a_missing_schema(operation_class: type, schemas: dict) -> None:
    with pytest.raises(TypeError, match="needs"):
        operation_class(schema_type=USER, class_name="Person", **schemas)


def test_forward_schema_changes_only_the_registry() -> None:
    executor = RecordingExecutor()
    CREATE.forward_schema(executor)
    assert executor.schemas.state == {"Person": (USER, NEW)}
    UPDATE.forward_schema(executor)
    assert executor.schemas.state == {"Person": (USER, NEW)}
    DELETE.forward_schema(executor)
    assert executor.schemas.state == {}
    assert executor.calls == []


class DictSchemas(BaseMigrationSchemas):
    """A minimal registry that, like a plain dict, fails on an unknown name."""

    def __init__(self) -> None:
        self.state: dict[str, Any] = {}

    def register_model(
        self, class_name: str, object_schema: Any, schema_type: Any, class_version: Any = None
    ):
        self.state[class_name] = (schema_type, object_schema)

    def unregister_model(self, class_name: str) -> None:
        del self.state[class_name]

    def compile_buffered_classes(self) -> None:
        pass


@pytest.mark.parametrize("registry_class", [MigrationSchemas, DictSchemas])
@pytest.mark.parametrize(
    "applied",
    [
        # Deletes a class that an earlier module created: gone from the registry after the replay.
        [DELETE, migrations.CreateClass(schema_type=USER, class_name="Pet", new_schema=PET)],
        [
            CREATE,
            migrations.CreateClass(schema_type=USER, class_name="Pet", new_schema=PET),
            UPDATE,
            DELETE,
            migrations.MigrateData(lambda executor: None),
        ],
    ],
    ids=["delete-of-earlier-module", "create-update-delete"],
)
def test_forward_schema_repeats_an_applied_replay(registry_class: type, applied: list) -> None:
    """The managers replay a module's applied migrations into the registry, then call
    forward_schema of the same operations: the second pass must reach the same state."""
    registry = registry_class()
    registry.register_model("Person", OLD, SchemaTypes.CORE)
    replay = StateMigrationExecutor(registry, do_fetch_latest_version=True)
    for operation in applied:
        if not isinstance(operation, migrations.MigrateData):
            operation.forward(replay)
    assert registry.state == {"Pet": (USER, PET)}

    executor = RecordingExecutor()
    executor.schemas = registry
    for operation in applied:
        operation.forward_schema(executor)
    assert registry.state == {"Pet": (USER, PET)}
    assert executor.calls == []


def test_migrate_data_calls_its_functions_with_the_executor() -> None:
    seen: list[tuple[str, object]] = []
    executor = RecordingExecutor()
    operation = migrations.MigrateData(
        lambda e: seen.append(("forward", e)), backward_func=lambda e: seen.append(("backward", e))
    )
    operation.forward(executor)
    operation.backward(executor)
    operation.forward_schema(executor)
    assert seen == [("forward", executor), ("backward", executor)]

    forward_only = migrations.MigrateData(lambda e: seen.append(("again", e)))
    forward_only.backward(executor)
    forward_only.forward_schema(executor)
    assert seen[2:] == []
    assert executor.calls == [] and executor.schemas.state == {}


def test_a_generated_migration_file_loads_into_its_operations(tmp_path: Path) -> None:
    path = tmp_path / "0000_initial.py"
    path.write_text(
        "from velmora.migration import migrations\n"
        "from velmora_utils.models.enums import SchemaTypes\n"
        "\n\n"
        "class Migration(migrations.Migration):\n"
        "    operations = [\n"
        "        migrations.CreateClass(\n"
        "            schema_type=SchemaTypes.USER,\n"
        '            class_name="Person",\n'
        '            new_schema={"title": "Person", "properties": {"name": {"type": "string"}}},\n'
        "        ),\n"
        "    ]\n"
    )
    namespace: dict[str, Any] = {}
    eval(compile(path.read_text(), path, "exec"), namespace)
    migration = namespace["Migration"]()
    assert isinstance(migration, migrations.Migration)
    assert migration.operations == [
        migrations.CreateClass(schema_type=USER, class_name="Person", new_schema=OLD)
    ]
    assert migrations.Migration().operations == []
