"""Class schemas as real JSON Schemas come: kept as they are, and columns from what they mean.

Each shape below is the kind of file found in published schema collections. Through the command
line, on every backend: the file is taken as it is, its migration holds it whole, its columns
follow the table in the guide, rows survive an update, reverting drops the table, and
``makemigrations --check`` finds nothing to do at each step.
"""

from __future__ import annotations

import ast
import json
from pathlib import Path
from typing import Any

import pytest
from support.app import App
from support.backends import Database

DRAFT_2020 = "https://json-schema.org/draft/2020-12/schema"

#: (schema, the kind of each property's column).
SHAPES: dict[str, tuple[dict[str, Any], dict[str, str]]] = {
    "standard and own keywords": (
        {
            "$schema": DRAFT_2020,
            "$id": "https://example.com/schemas/Order.json",
            "$comment": "hand-written",
            "typeName": "Shop::Sales::Order",
            "additionalProperties": False,
            "patternProperties": {"^x-": {"type": "string"}},
            "dependentRequired": {"Total": ["Currency"]},
            "readOnlyProperties": ["/properties/Total"],
            "primaryIdentifier": ["/properties/Total"],
            "handlers": {"create": {"permissions": ["shop:Create"]}},
            "$defs": {"Code": {"$anchor": "code", "type": "string"}, "Id": {"$id": "count.json", "type": "integer"}},
            "properties": {
                "Total": {"type": "number", "insertionOrder": False},
                "Currency": {"type": "string", "x-kubernetes-int-or-string": True},
                "Region": {"$ref": "#code"},
                "Lines": {"$ref": "count.json"},
            },
            "required": ["Total"],
        },
        {"Total": "number", "Currency": "string", "Region": "string", "Lines": "integer"},
    ),
    "references into the file": (
        {
            "$schema": "http://json-schema.org/draft-07/schema#",
            "definitions": {
                "Tag": {"type": "object", "properties": {"Key": {"type": "string"}}},
                "Code": {"type": "string", "pattern": "^[A-Z]+$"},
                "Alias": {"$ref": "#/definitions/Code"},
                "Loop": {"$ref": "#/definitions/Loop"},
            },
            "$defs": {"Count": {"type": ["integer", "null"]}},
            "properties": {
                "tag": {"$ref": "#/definitions/Tag"},
                "code": {"$ref": "#/definitions/Code", "description": "a code"},
                "alias": {"$ref": "#/definitions/Alias"},
                "count": {"$ref": "#/$defs/Count"},
                "loop": {"$ref": "#/definitions/Loop"},
                "missing": {"$ref": "#/definitions/Nothing"},
                "other_file": {"$ref": "Other.json"},
                "remote": {"$ref": "https://example.com/remote.json#/definitions/X"},
            },
        },
        {
            "tag": "object", "code": "string", "alias": "string", "count": "integer", "loop": "json",
            "missing": "json", "other_file": "json", "remote": "json",
        },
    ),
    "type lists in either order": (
        {
            "properties": {
                "object_or_text": {"type": ["object", "string"]},
                "text_or_object": {"type": ["string", "object"]},
                "number_or_text": {"type": ["integer", "string"]},
                "text_or_null": {"type": ["string", "null"]},
                "null_or_text": {"type": ["null", "integer"]},
                "only_null": {"type": "null"},
                "anything": {"description": "no type"},
            },
        },
        {
            "object_or_text": "json", "text_or_object": "json", "number_or_text": "json", "text_or_null": "string",
            "null_or_text": "integer", "only_null": "none", "anything": "none",
        },
    ),
    "combinators, enums and boolean schemas": (
        {
            "$schema": "http://json-schema.org/draft-04/schema#",
            "id": "http://example.com/Combined.json",
            "definitions": {"Name": {"type": "string"}},
            "properties": {
                "one_of_strings": {"oneOf": [{"type": "string"}, {"$ref": "#/definitions/Name"}]},
                "any_of_nullable": {"anyOf": [{"type": "integer"}, {"type": "null"}]},
                "all_of_narrowing": {"allOf": [{"$ref": "#/definitions/Name"}, {"maxLength": 9}]},
                "one_of_mixed": {"oneOf": [{"type": "integer"}, {"type": "string"}]},
                "any_of_open": {"anyOf": [{"type": "integer"}, {}]},
                "enum_of_text": {"enum": ["a", "b", None]},
                "enum_mixed": {"enum": [1, "a"]},
                "constant": {"enum": [True]},
            },
        },
        {
            "one_of_strings": "string", "any_of_nullable": "integer", "all_of_narrowing": "string",
            "one_of_mixed": "json", "any_of_open": "json", "enum_of_text": "string", "enum_mixed": "json",
            "constant": "boolean",
        },
    ),
    "boolean property schemas": (
        {"$schema": "http://json-schema.org/draft-06/schema#", "properties": {"any": True, "never": False,
                                                                             "const": {"const": 3}}},
        {"any": "json", "never": "json", "const": "integer"},
    ),
}

#: A value of each kind of column, as the application would write it.
VALUES: dict[str, Any] = {
    "string": "text", "integer": 7, "number": 1.5, "boolean": True, "object": '{"k": 1}', "json": '[1, "a"]',
    "none": "anything",
}


def _migration_schema(path: Path) -> dict[str, Any]:
    """The ``new_schema`` of the one operation of the migration file at ``path``."""
    tree = ast.parse(path.read_text())
    [call] = [node for node in ast.walk(tree) if isinstance(node, ast.Call) and any(
        keyword.arg == "new_schema" for keyword in node.keywords)]
    [schema] = [keyword.value for keyword in call.keywords if keyword.arg == "new_schema"]
    return ast.literal_eval(schema)


def _insert(database: Database, table: str, kinds: dict[str, str]) -> None:
    p = database.placeholder
    names = ", ".join(f'"{name}"' for name in kinds)
    casts = [f"{p}::jsonb" if database.dialect == "postgresql" and kind in ("object", "json") else p
             for kind in kinds.values()]
    database.query(
        f'INSERT INTO "{table}" ("id", {names}) VALUES ({p}, {", ".join(casts)})',
        (11, *(VALUES[kind] for kind in kinds.values())),
    )


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_real_world_schema_is_taken_as_it_is_and_its_columns_follow_its_meaning(
    tmp_path: Path, database: Database, shape: str
) -> None:
    schema, kinds = SHAPES[shape]
    app = App(tmp_path / "app", database)
    written = {"title": "Order", **schema}
    app.model(written)
    app.run("makemigrations")
    assert app.run("makemigrations", "--check") == "No changes detected\n"
    # Every keyword, at every level, is in the migration as the file has it.
    assert _migration_schema(app.root / "migrations" / "0000_initial.py") == written

    app.run("migrate")
    assert database.columns("Order") == database.typed(**kinds)
    _insert(database, "Order", kinds)
    before = database.rows("Order", "id", *kinds)

    # A change of a keyword of the file's own is an update that keeps the table as it is.
    app.model({**written, "x-owner": "sales"})
    app.run("makemigrations")
    app.run("migrate")
    assert database.rows("Order", "id", *kinds) == before
    assert app.run("makemigrations", "--check") == "No changes detected\n"

    app.run("migrate", "0")
    assert database.rows("Order", "id", *kinds) == before
    app.run("migrate", "zero")
    assert "Order" not in database.tables()
    app.model(written)
    app.run("makemigrations", "--check", status=1)


def test_a_file_as_a_collection_ships_it_makes_and_migrates(tmp_path: Path, database: Database) -> None:
    # Pretty-printed as published, keys in the publisher's order, no title: the file names the class.
    app = App(tmp_path / "app", database)
    schema = {
        "typeName": "Shop::Sales::Invoice",
        "description": "An invoice.",
        "definitions": {"Line": {"type": "object", "additionalProperties": False,
                                 "properties": {"Amount": {"type": "number"}}}},
        "properties": {"Lines": {"type": "array", "items": {"$ref": "#/definitions/Line"}},
                       "Note": {"type": "string"}},
        "additionalProperties": False,
    }
    (app.root / "models" / "Invoice.json").write_text(json.dumps(schema, indent=2))
    app.run("makemigrations")
    app.run("migrate")
    assert database.columns("Invoice") == database.typed(Lines="array", Note="string")
    assert app.run("makemigrations", "--check") == "No changes detected\n"


def test_a_boolean_schema_property_is_renamed_with_its_values(tmp_path: Path, database: Database) -> None:
    app = App(tmp_path / "app", database)
    app.model({"title": "Note", "properties": {"body": True}})
    app.run("makemigrations")
    app.run("migrate")
    p = database.placeholder
    cast = "::jsonb" if database.dialect == "postgresql" else ""
    database.query(f'INSERT INTO "Note" ("id", "body") VALUES ({p}, {p}{cast})', (1, '{"k": [1]}'))
    app.model({"title": "Note", "properties": {"text": True}})
    assert "may have been renamed to Note.text" in app.run("makemigrations", "--check", status=1)
    app.run("makemigrations", "--rename", "Note.body=text")
    app.run("migrate")
    [(stored,)] = database.rows("Note", "text")
    assert (json.loads(stored) if isinstance(stored, str) else stored) == {"k": [1]}
