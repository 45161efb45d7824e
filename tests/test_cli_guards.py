"""The command line's guards of the user's data: checked schema files and written files, namespaces,
targets, announced drops, renames."""

import json
import math
from pathlib import Path

import pytest
from test_cli import App, lines

from velmora.cli.errors import CommandError
from velmora.cli.generator import CheckedGenerator
from velmora.migration.schemas_loaders import StaticClassSchemaLoader
from velmora_utils.models.data_models.schema import ObjectSchema

ORDER = {"title": "Order", "properties": {"total": {"type": "integer"}}}


@pytest.fixture
def shop(tmp_path: Path) -> App:
    app = App(tmp_path / "shop")
    app.model(ORDER)
    return app


def deep(depth: int) -> object:
    """A default value that makes the Order schema ``depth`` objects and arrays deep."""
    value: object = []
    for _ in range(depth - 4):
        value = {"x": value}
    return value


@pytest.mark.parametrize(
    ("schema", "problem"),
    [
        ({"title": "Order", "propertes": {"total": {}}}, "propertes: unknown key; did you mean 'properties'?"),
        ({"title": "Order", "requird": ["total"]}, "requird: unknown key; did you mean 'required'?"),
        ({"title": "Order", "properties": ["total"]}, "properties: must be an object of properties, not an array"),
        ({"title": "Order", "properties": {"total": {"type": "int"}}}, "properties.total.type: 'int' is not a JSON"),
        (
            {"title": "Ordr", "properties": {}},
            "title: 'Ordr' does not match the file's name; rename the file to Ordr.json",
        ),
        ({"title": "Order", "properties": {"total": {"default": math.nan}}}, "properties.total.default: nan is"),
        ({"title": "Order", "properties": {"total": {"maximum": math.inf}}}, "properties.total.maximum: inf is"),
        ({"title": "Order", "description": "\ud83d"}, "description: holds a lone surrogate '\\ud83d'"),
        ({"title": "Order", "properties": {"total": {"default": deep(199)}}}, "nested 199 levels deep"),
    ],
    ids=[
        "typo-properties",
        "typo-required",
        "properties-list",
        "unknown-type",
        "title",
        "nan",
        "inf",
        "surrogate",
        "too-deep",
    ],
)
def test_a_schema_file_a_migration_cannot_hold_is_refused_and_nothing_written(
    shop: App, schema: dict[str, object], problem: str
) -> None:
    shop.run("makemigrations")
    before = sorted(path.name for path in (shop.root / "migrations").iterdir())
    # json.dumps writes NaN and Infinity, and a lone surrogate as its escape, as editors may.
    (shop.root / "models" / "Order.json").write_text(json.dumps(schema))
    for command in (["makemigrations"], ["makemigrations", "--check"], ["makemigrations", "--dry-run"]):
        error = shop.run(*command, status=2)
        assert error.startswith("velmora: error: models/Order.json: ") and problem in error
        assert error.count("\n") == 1
    assert sorted(path.name for path in (shop.root / "migrations").iterdir()) == before


def test_what_makemigrations_writes_reads_back_as_the_schema(shop: App) -> None:
    tricky = {
        "title": "Order",
        "description": "Bestellung \u00fc \U0001f600 'quoted' \"double\" \\ back",
        "properties": {
            "total": {"type": "number", "default": 0.1, "maximum": 1e308, "minimum": -5e-324},
            "big": {"type": "integer", "default": 123456789012345678901234567890},
            "tree": {"type": "object", "default": deep(198)},
        },
        "x-note": None,
    }
    (shop.root / "models" / "Order.json").write_text(json.dumps(tricky))
    assert shop.run("makemigrations") == lines("Created migrations/0000_initial.py", "  - Create class Order")
    assert shop.run("makemigrations", "--check") == lines("No changes detected")
    assert shop.run("migrate").endswith(lines("Applying app 0000_initial... OK"))


def test_classes_differing_only_in_case_are_refused(shop: App) -> None:
    shop.model({"title": "order"})
    assert shop.run("makemigrations", status=2) == lines(
        "velmora: error: models/order.json: class 'order' and class 'Order' of models/Order.json would be the "
        "same table (table names ignore case)"
    )
    assert not (shop.root / "migrations").exists()


def test_a_name_too_long_for_postgresql_is_refused_there(shop: App, postgres_database: str) -> None:
    long_name = "C" * 64
    shop.model({"title": long_name})
    # SQLite takes the name.
    assert shop.run("makemigrations", "--check", status=1).startswith("Changes detected")
    error = shop.run("--database-url", postgres_database, "makemigrations", status=2)
    assert error.startswith(f"velmora: error: models/{long_name}.json: class name '{long_name}' is longer than")
    assert not (shop.root / "migrations").exists()


def test_a_file_that_would_read_back_otherwise_is_not_written(tmp_path: Path) -> None:
    # Past the schema files' checks (a loader of the API's own), a NaN would be written as a
    # name the file cannot load; the generator of the command line refuses the file.
    schema = ObjectSchema(title="Order", properties={"total": {"default": math.nan}})
    generator = CheckedGenerator(StaticClassSchemaLoader([schema]), tmp_path / "migrations")
    with pytest.raises(CommandError, match="0000_initial.py: not written: "):
        generator.make_migrations()
    assert not (tmp_path / "migrations").exists() or not any((tmp_path / "migrations").iterdir())
