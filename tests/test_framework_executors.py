"""State executors and the schema registry they record into."""

import asyncio
import inspect
from typing import Any

import pytest

from velmora.migration.base_migration_schemas import BaseMigrationSchemas, MigrationSchemas
from velmora.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from velmora.migration.executors.state_executor import (
    AsyncStateMigrationExecutor,
    StateMigrationExecutor,
    schema_version,
)
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes, Versions

OLD = ObjectSchema(title="Person", properties={"name": {"type": "string"}})
NEW = ObjectSchema(title="Person", properties={"name": {"type": "string"}, "age": {"type": "integer"}})


class RecordingSchemas(BaseMigrationSchemas):
    keeps_versions = True

    def __init__(self) -> None:
        super().__init__()
        self.calls: list[tuple[Any, ...]] = []

    def register_model(self, class_name, object_schema, schema_type, class_version=Versions.LATEST):
        self.calls.append(("register_model", class_name, object_schema, schema_type, class_version))

    def unregister_model(self, class_name):
        self.calls.append(("unregister_model", class_name))

    def compile_buffered_classes(self):
        self.calls.append(("compile_buffered_classes",))


def flush(executor: BaseMigrationExecutor | AsyncBaseMigrationExecutor) -> None:
    result = executor.flush_buffer()
    if inspect.isawaitable(result):
        asyncio.run(result)


@pytest.mark.parametrize("executor_class", [StateMigrationExecutor, AsyncStateMigrationExecutor])
@pytest.mark.parametrize("latest", [True, False])
def test_state_executor_records_into_its_registry(executor_class: type, latest: bool) -> None:
    schemas = RecordingSchemas()
    executor = executor_class(schemas, do_fetch_latest_version=latest)
    assert executor.schemas is schemas

    executor.create_class("Person", OLD, SchemaTypes.USER)
    executor.update_class("Person", OLD, NEW, SchemaTypes.USER)
    executor.delete_class("Person", NEW, SchemaTypes.USER)
    assert [call[0] for call in schemas.calls] == ["register_model", "register_model", "unregister_model"]
    flush(executor)

    def version(schema: ObjectSchema) -> str:
        return Versions.LATEST if latest else schema_version(schema)

    assert schemas.calls == [
        ("register_model", "Person", OLD, SchemaTypes.USER, version(OLD)),
        ("register_model", "Person", NEW, SchemaTypes.USER, version(NEW)),
        ("unregister_model", "Person"),
        ("compile_buffered_classes",),
    ]


def test_state_executor_defaults_to_content_versions() -> None:
    schemas = MigrationSchemas()
    StateMigrationExecutor(schemas).create_class("Person", OLD, SchemaTypes.USER)
    assert schemas.versions == {"Person": schema_version(OLD)}


def test_a_registry_that_keeps_no_versions_is_not_given_content_versions() -> None:
    schemas = RecordingSchemas()
    schemas.keeps_versions = False
    StateMigrationExecutor(schemas).create_class("Person", OLD, SchemaTypes.USER)
    assert schemas.calls == [("register_model", "Person", OLD, SchemaTypes.USER, Versions.LATEST)]


def test_schema_version_follows_content_only() -> None:
    reordered = ObjectSchema(
        title="Person", properties={"age": {"type": "integer"}, "name": {"type": "string"}}
    )
    assert schema_version(NEW) == schema_version(reordered) == schema_version(NEW.model_copy(deep=True))
    assert schema_version(NEW) != schema_version(OLD)
    assert schema_version(NEW) != Versions.LATEST


def test_async_executors_await_only_flush_and_offer_no_register_schemas() -> None:
    assert inspect.iscoroutinefunction(AsyncStateMigrationExecutor.flush_buffer)
    assert inspect.iscoroutinefunction(AsyncBaseMigrationExecutor.flush_buffer)
    for name in ("create_class", "update_class", "delete_class"):
        assert not inspect.iscoroutinefunction(getattr(AsyncStateMigrationExecutor, name))
    # Managers call register_schemas only on executors that define it.
    for executor_class in (StateMigrationExecutor, AsyncStateMigrationExecutor):
        assert not hasattr(executor_class(MigrationSchemas()), "register_schemas")


def test_registry_publishes_changes_when_compiled() -> None:
    schemas = MigrationSchemas()
    schemas.register_model("Person", OLD, SchemaTypes.USER)
    schemas.register_model("Pet", ObjectSchema(title="Pet"), SchemaTypes.CORE, class_version="3")
    schemas.register_model("Person", NEW, SchemaTypes.CONTRIB)
    assert schemas.state == {
        "Person": (SchemaTypes.CONTRIB, NEW),
        "Pet": (SchemaTypes.CORE, ObjectSchema(title="Pet")),
    }
    assert schemas.versions == {"Person": "latest", "Pet": "3"}
    assert (schemas.compiled, schemas.pending) == ({}, ["Person", "Pet"])

    schemas.compile_buffered_classes()
    assert schemas.compiled == schemas.state and schemas.pending == []

    schemas.unregister_model("Pet")
    assert "Pet" in schemas.compiled
    schemas.compile_buffered_classes()
    assert list(schemas.compiled) == ["Person"]


def test_registry_unregister_is_strict_and_discard_is_tolerant() -> None:
    schemas = MigrationSchemas()
    with pytest.raises(KeyError, match="Ghost"):
        schemas.unregister_model("Ghost")
    schemas.discard_model("Ghost")
    assert schemas.state == {} and schemas.pending == []
