"""Records, enumerations and small value types of the framework."""

import dataclasses
import json
import re
from pathlib import Path

import pytest

from velmora.migration.data_classes import (
    MigrateOperation,
    MigrationDirection,
    MigrationFile,
    MigrationResult,
    ModuleTypes,
    OperationTypes,
)
from velmora_utils.models.data_models.address import Address
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes, Versions

PERSON = ObjectSchema(title="Person", properties={"name": {"type": "string"}})
FILE = MigrationFile(path=Path("0000_initial.py"), type=ModuleTypes.APP, number=0)

RECORDS = [
    (MigrationFile, {"path": Path("0001_a.py"), "type": ModuleTypes.CORE, "number": 1, "module": None}),
    (
        MigrateOperation,
        {
            "type": OperationTypes.CREATE_CLASS,
            "class_name": "Person",
            "schema_type": SchemaTypes.USER,
            "old_schema": None,
            "new_schema": PERSON,
        },
    ),
    (MigrationResult, {"direction": MigrationDirection.FORWARD, "migration": FILE}),
]


@pytest.mark.parametrize(
    ("record_class", "fields"), RECORDS, ids=lambda value: getattr(value, "__name__", "")
)
def test_records_are_built_by_keyword_only_and_frozen(record_class: type, fields: dict) -> None:
    record = record_class(**fields)
    assert {name: getattr(record, name) for name in fields} == fields
    assert record == record_class(**fields)

    with pytest.raises(TypeError):
        record_class(*fields.values())
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(record, next(iter(fields)), None)


def test_migration_file_defaults_and_derived_initial_flag() -> None:
    record = MigrationFile(path=Path("0003_x.py"), type=ModuleTypes.CONTRIB, number=3)
    assert record.module is None
    assert [
        MigrationFile(path=Path("x.py"), type=ModuleTypes.APP, number=n).is_initial for n in (0, 1, 7)
    ] == [True, False, False]
    # The flag is derived, never passed in.
    with pytest.raises(TypeError):
        MigrationFile(path=Path("x.py"), type=ModuleTypes.APP, number=1, is_initial=True)  # type: ignore[call-arg]


@pytest.mark.parametrize(
    "enum_class", [ModuleTypes, OperationTypes, MigrationDirection, SchemaTypes], ids=lambda e: e.__name__
)
def test_enum_members_are_strings_equal_to_their_names(enum_class: type) -> None:
    for member in enum_class:
        assert isinstance(member, str)
        assert member == member.name
        assert enum_class(member.name) is member
        # Members and their plain string values are interchangeable as dictionary keys.
        assert {member: 1}[member.name] == 1


def test_enum_string_forms_used_by_callers() -> None:
    assert OperationTypes.CREATE_CLASS.lower() == "create_class"
    assert f"{OperationTypes.DELETE_CLASS.lower()}_person" == "delete_class_person"
    assert str(ModuleTypes.APP) == "APP"
    assert SchemaTypes["CONTRIB"] is SchemaTypes.CONTRIB
    assert Versions.LATEST == "latest"


@pytest.mark.parametrize(
    "schema",
    [
        ObjectSchema(title="Empty"),
        PERSON,
        ObjectSchema(
            title="Order",
            type="object",
            description="An order: 'quoted' \"text\" and ünïcode",
            properties={
                "total": {"type": "number", "minimum": 0},
                "paid": {"type": "boolean", "default": False},
                "lines": {
                    "type": "array",
                    "items": {"type": "object", "properties": {"n": {"type": "integer"}}},
                },
                "note": {"type": "string", "default": None},
            },
            required=["total", "lines"],
            examples=[{"total": 1.5}],
        ),
    ],
    ids=["minimal", "person", "nested-with-extras"],
)
def test_object_schema_round_trips_through_its_migration_file_literal(schema: ObjectSchema) -> None:
    dumped = json.loads(schema.model_dump_json(exclude_defaults=True, exclude_unset=True))
    assert ObjectSchema.model_validate(dumped).model_dump() == schema.model_dump()


def test_object_schema_keeps_unknown_keys() -> None:
    schema = ObjectSchema.model_validate({"title": "T", "$defs": {"x": {"type": "string"}}})
    assert schema.model_dump()["$defs"] == {"x": {"type": "string"}}


def test_address_parses_resource_and_name() -> None:
    address = Address.from_string("resource#Migration")
    assert (address.resource, address.name) == ("resource", "Migration")
    assert str(address) == "resource#Migration"
    assert address == Address.from_string("resource#Migration")


@pytest.mark.parametrize("text", ["resource", "a#b#c", "#Migration", "resource#", ""])
def test_address_refuses_text_without_a_single_separator(text: str) -> None:
    with pytest.raises(ValueError, match=re.escape(repr(text))):
        Address.from_string(text)
