"""The command line's guards of the user's data: checked schema files and written files, namespaces,
targets, announced drops, renames."""

import json
import math
import os
import sqlite3
from contextlib import closing
from pathlib import Path

import pytest
from support.app import MIGRATION_HEADER, App, lines, migrate_output

from velmora.cli.errors import CommandError
from velmora.cli.generator import CheckedGenerator
from velmora.migration.schemas_loaders import StaticClassSchemaLoader
from velmora_utils.models.data_models.schema import ObjectSchema

ORDER = {"title": "Order", "properties": {"total": {"type": "integer"}}}


@pytest.fixture
def shop(tmp_path: Path) -> App:
    app = App(tmp_path / "shop", header=MIGRATION_HEADER)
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
        ({"title": "Order", "propertes": {"total": {}}}, "/propertes: unknown keyword; did you mean 'properties'?"),
        ({"title": "Order", "requird": ["total"]}, "/requird: unknown keyword; did you mean 'required'?"),
        ({"title": "Order", "properties": ["total"]}, "/properties: ['total'] is not of type 'object'"),
        ({"title": "Order", "properties": {"total": {"type": "int"}}}, "/properties/total/type: 'int' is not one of"),
        (
            {"title": "Ordr", "properties": {}},
            "title: 'Ordr' does not match the file's name; rename the file to Ordr.json",
        ),
        ({"title": "Order", "properties": {"total": {"default": math.nan}}}, "/properties/total/default: nan is"),
        ({"title": "Order", "properties": {"total": {"maximum": math.inf}}}, "/properties/total/maximum: inf is"),
        ({"title": "Order", "description": "\ud83d"}, "/description: holds a lone surrogate '\\ud83d'"),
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


EMPTY_PROPERTY_NAME = json.dumps({"title": "Order", "properties": {"": {"type": "integer"}}})


@pytest.mark.parametrize(
    ("arguments", "content", "problem"),
    [
        (["makemigrations"], "{bad", "invalid JSON"),
        (["makemigrations"], EMPTY_PROPERTY_NAME, "class 'Order': property name is empty"),
        (["makemigrations", "--check"], "{bad", "invalid JSON"),
        (["makemigrations", "--dry-run"], EMPTY_PROPERTY_NAME, "class 'Order': property name is empty"),
    ],
    ids=["bad-json", "bad-property-name", "check", "dry-run"],
)
def test_a_refused_makemigrations_makes_no_database(
    tmp_path: Path, arguments: list[str], content: str, problem: str
) -> None:
    app = App(tmp_path / "shop")
    app.model(content, "Order")
    error = app.run(*arguments, status=2)
    assert error.startswith("velmora: error: models/Order.json: ") and problem in error
    assert sorted(path.name for path in app.root.iterdir()) == ["models"]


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
    assert shop.run("migrate").endswith(lines("Applying app 0000_initial... done", "OK, committed: 2 applied"))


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
    assert error == (
        f"velmora: error: models/{long_name}.json: class name '{long_name}' is 64 bytes long in UTF-8; PostgreSQL "
        "keeps at most 63 bytes of a name and would cut it short\n"
    )
    assert not (shop.root / "migrations").exists()


def test_a_file_that_would_read_back_otherwise_is_not_written(tmp_path: Path) -> None:
    # Past the schema files' checks (a loader of the API's own), a NaN would be written as a
    # name the file cannot load; the generator of the command line refuses the file.
    schema = ObjectSchema(title="Order", properties={"total": {"default": math.nan}})
    generator = CheckedGenerator(StaticClassSchemaLoader([schema]), tmp_path / "migrations")
    with pytest.raises(CommandError, match="0000_initial.py: not written: "):
        generator.make_migrations()
    assert not (tmp_path / "migrations").exists() or not any((tmp_path / "migrations").iterdir())


def contrib_with_models(app: App, package: str, *schemas: dict[str, object]) -> Path:
    root = app.root / package
    (root / "models").mkdir(parents=True, exist_ok=True)
    (root / "__init__.py").write_text("")
    for schema in schemas:
        (root / "models" / f"{schema['title']}.json").write_text(json.dumps(schema))
    app.env["VELMORA_CONTRIBS"] = package
    return root


TAG = {"title": "Tag", "properties": {"label": {"type": "string"}}}


def test_a_contrib_package_makes_its_own_migrations(shop: App) -> None:
    root = contrib_with_models(shop, "lending", TAG)
    assert shop.run("makemigrations", "--contrib", "lending") == lines(
        "Created lending/migrations/0000_initial.py", "  - Create class Tag"
    )
    assert "schema_type=SchemaTypes.CONTRIB" in (root / "migrations" / "0000_initial.py").read_text()
    assert shop.run("makemigrations", "--contrib", "lending", "--check") == lines("No changes detected")
    # The application's migrations know nothing of Tag, and never delete it.
    assert shop.run("makemigrations") == lines("Created migrations/0000_initial.py", "  - Create class Order")
    assert shop.run("migrate") == migrate_output(
        "Applying core 0000_initial... done",
        "Applying contrib lending 0000_initial... done",
        "Applying app 0000_initial... done",
    )
    shop.query("INSERT INTO Tag (label) VALUES ('new')")
    assert shop.run("makemigrations", "--check") == lines("No changes detected")

    # The package's own classes come and go with its models folder.
    (root / "models" / "Tag.json").unlink()
    (root / "models" / "Shelf.json").write_text('{"title": "Shelf"}')
    assert shop.run("makemigrations", "--contrib", "lending") == lines(
        "Created lending/migrations/0001_create_class_shelf.py",
        "  - Create class Shelf",
        "  - Delete class Tag",
        "Warning: migrating drops table Tag and every row in it",
    )
    assert shop.run("makemigrations") == lines("No changes detected")


def test_a_contrib_class_made_by_the_application_command_is_not_deleted_by_it(shop: App) -> None:
    # What an earlier version wrote: a contrib's migration made with the application's kind.
    root = contrib_with_models(shop, "lending")
    shop.migration(
        "0000_initial",
        "\nclass Migration(migrations.Migration):\n    operations = [migrations.CreateClass("
        "schema_type=SchemaTypes.USER, class_name='Tag', new_schema={'title': 'Tag'})]\n",
        folder="lending/migrations",
    )
    assert shop.run("makemigrations") == lines("Created migrations/0000_initial.py", "  - Create class Order")
    assert shop.run("makemigrations", "--contrib", "lending") == lines(
        "Created lending/migrations/0001_delete_class_tag.py",
        "  - Delete class Tag",
        "Warning: migrating drops table Tag and every row in it",
    )
    assert "SchemaTypes.CONTRIB" in (root / "migrations" / "0001_delete_class_tag.py").read_text()


@pytest.mark.parametrize(
    ("title", "owner"),
    [
        ("Setting", "a class of core (made by "),
        ("setting", "a class of core (made by "),  # one table on SQLite
        ("Tag", "a class of contrib lending (made by lending/migrations/0000_initial.py)"),
    ],
)
def test_an_application_class_named_like_a_core_or_contrib_class_is_refused(shop: App, title: str, owner: str) -> None:
    contrib_with_models(shop, "lending", TAG)
    shop.run("makemigrations", "--contrib", "lending")
    shop.run("makemigrations")
    shop.run("migrate")
    before = shop.snapshot()
    shop.model({"title": title, "properties": {"other": {"type": "string"}}})
    for command in (["makemigrations"], ["makemigrations", "--check"]):
        error = shop.run(*command, status=2)
        assert error.startswith(f"velmora: error: models/{title}.json: class '{title}' of the application is also ")
        assert owner in error
    assert shop.snapshot() == before
    assert sorted(path.name for path in (shop.root / "migrations").iterdir()) == ["0000_initial.py"]


def test_makemigrations_for_a_package_not_configured_is_refused(shop: App) -> None:
    contrib_with_models(shop, "lending", TAG)
    assert shop.run("makemigrations", "--contrib", "reviews", status=2) == lines(
        "velmora: error: reviews: not a configured contrib package (configured: lending); give it with --contrib "
        "before the command, or in VELMORA_CONTRIBS"
    )


@pytest.fixture
def migrated(shop: App) -> App:
    shop.run("makemigrations")
    shop.run("makemigrations", "--data", "--name", "fill")
    shop.run("migrate")
    return shop


@pytest.mark.parametrize(
    ("target", "error"),
    [
        (["42"], "velmora: error: migrations: no app migration is numbered 42; the last is 1 (0001_fill), and zero"),
        (["7", "--module", "core"], "no core migration is numbered 7; the last is 0 (0000_initial)"),
        (["0", "--module", "contrib"], "velmora: error: no contrib package is configured, so no contrib migration"),
        (["-2"], "argument NUMBER: -2: a target is the number of the migration to stay at, or zero (-1)"),
        (["-10", "--plan"], "argument NUMBER: -10: a target is the number of the migration to stay at"),
    ],
)
def test_a_target_that_is_no_migration_is_refused(migrated: App, target: list[str], error: str) -> None:
    before = migrated.snapshot()
    for command in (["migrate", *target], ["migrate", *target, "--plan"]):
        assert error in migrated.run(*command, status=2)
    assert migrated.snapshot() == before


def test_a_missing_number_between_two_is_refused(migrated: App) -> None:
    migrated.migration("0003_later", "\nclass Migration(migrations.Migration):\n    operations = []\n")
    assert "no app migration is numbered 2; the last is 3 (0003_later)" in migrated.run("migrate", "2", status=2)
    assert migrated.run("migrate", "zero") == migrate_output(
        "Reverting app 0001_fill... done", "Reverting app 0000_initial... done"
    )


def test_skipped_data_steps_and_fakes_are_said_in_the_plan_and_the_run(migrated: App) -> None:
    migrated.run("migrate", "0")
    assert migrated.run("migrate", "--plan", "--skip-data") == lines(
        "Planned operations:", "  Apply app 0001_fill", "      - Run data function forward (not run: --skip-data)"
    )
    assert migrated.run("migrate", "--skip-data") == migrate_output("Applying app 0001_fill... done, data step skipped")
    assert migrated.run("migrate", "zero", "--plan", "--fake") == lines(
        "Planned operations:",
        "  Revert app 0001_fill (faked: recorded as reverted, nothing runs)",
        "      - Run data function backward (not run: --fake)",
        "  Revert app 0000_initial (faked: recorded as reverted, nothing runs)",
        "      - Delete class Order (not run: --fake)",
    )
    assert migrated.run("migrate", "zero", "--fake") == migrate_output(
        "Reverting app 0001_fill... faked", "Reverting app 0000_initial... faked"
    )
    assert migrated.query("SELECT name FROM sqlite_master WHERE name = 'Order'") == [("Order",)]


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request: pytest.FixtureRequest, shop: App) -> App:
    """The shop, on SQLite or on a PostgreSQL schema of its own; ``shop.rows`` reads a table."""
    if request.param == "postgresql":
        # The fixture first: without a server (or without psycopg) it skips, saying why.
        url = request.getfixturevalue("postgres_database")
        import psycopg

        shop.env["VELMORA_DATABASE_URL"] = url

        def rows(sql: str) -> list[tuple[object, ...]]:
            with psycopg.connect(url) as connection:
                cursor = connection.execute(sql)
                return [tuple(row) for row in cursor.fetchall()] if cursor.description else []

    else:

        def rows(sql: str) -> list[tuple[object, ...]]:
            with closing(sqlite3.connect(shop.root / "velmora.sqlite3")) as connection, connection:
                return connection.execute(sql).fetchall()

    shop.rows = rows  # type: ignore[attr-defined]
    return shop


ORDER_V2 = {"title": "Order", "properties": {"note": {"type": "string"}}}
DROP_WARNINGS = (
    "Warning: migrating drops column Order.total and every value in it",
    "Warning: migrating drops table Customer and every row in it",
)


def test_every_drop_is_announced_before_it_happens(store: App) -> None:
    store.model({"title": "Customer"})
    store.run("makemigrations")
    store.run("migrate")
    store.rows('INSERT INTO "Order" (total) VALUES (12)')
    store.model(ORDER_V2)
    (store.root / "models" / "Customer.json").unlink()

    check = store.run("makemigrations", "--check", status=1)
    assert check.endswith(lines(*DROP_WARNINGS))
    assert store.run("makemigrations", "--dry-run").split("\n\n")[0] + "\n" == check.replace(
        "Changes detected; would create", "Would create"
    )
    assert store.run("makemigrations") == lines(
        "Created migrations/0001_update_class_order.py",
        "  - Update class Order (add note; remove total)",
        "  - Delete class Customer",
        *DROP_WARNINGS,
    )
    assert store.run("migrate", "--plan") == lines(
        "Planned operations:",
        "  Apply app 0001_update_class_order",
        "      - Update class Order (add note; remove total)",
        "        ! drops column Order.total and every value in it",
        "      - Delete class Customer",
        "        ! drops table Customer and every row in it",
    )
    store.run("migrate")
    # Going back drops what the migration added.
    assert "        ! drops column Order.note and every value in it\n" in store.run("migrate", "0", "--plan")
    assert store.rows('SELECT id FROM "Order"') == [(1,)]


INDEX_MIGRATION = """

def forward(executor):
    executor.connection.execute('CREATE UNIQUE INDEX order_code ON "Order" (code)')
    executor.connection.execute(
        '''CREATE TRIGGER order_stamp AFTER INSERT ON "Order" BEGIN
        UPDATE "Order" SET code = 'stamped' WHERE id = NEW.id AND code IS NULL; END'''
    )


def backward(executor):
    executor.connection.execute("DROP TRIGGER order_stamp")
    executor.connection.execute("DROP INDEX order_code")


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(forward, backward)]
"""


def write(app: App, sql: str) -> None:
    with closing(sqlite3.connect(app.root / "velmora.sqlite3")) as connection, connection:
        connection.execute(sql)


def test_a_rebuild_keeps_the_indexes_and_triggers_a_data_migration_made(shop: App) -> None:
    shop.model({"title": "Order", "properties": {p: {"type": "string"} for p in ("code", "note", "total")}})
    shop.run("makemigrations")
    shop.migration("0001_index", INDEX_MIGRATION)
    shop.run("migrate")
    write(shop, "INSERT INTO \"Order\" (code, total) VALUES ('A-1', '12')")
    dependents = "SELECT type, name FROM sqlite_master WHERE type IN ('index', 'trigger') ORDER BY name"
    before = shop.query(dependents)
    assert before == [("index", "order_code"), ("trigger", "order_stamp")]

    # A drop (note) and a retype (total) rebuild the table.
    shop.model({"title": "Order", "properties": {"code": {"type": "string"}, "total": {"type": "integer"}}})
    shop.run("makemigrations")
    assert shop.run("migrate") == migrate_output("Applying app 0002_update_class_order... done")
    assert shop.query(dependents) == before
    assert shop.query('SELECT id, code, total FROM "Order"') == [(1, "A-1", 12)]
    with pytest.raises(sqlite3.IntegrityError, match="UNIQUE constraint failed"):
        write(shop, "INSERT INTO \"Order\" (code) VALUES ('A-1')")

    # Reverting rebuilds again; then the data migration can drop what it made.
    assert shop.run("migrate", "1") == migrate_output("Reverting app 0002_update_class_order... done")
    assert shop.query(dependents) == before
    assert shop.run("migrate", "0") == migrate_output("Reverting app 0001_index... done")
    assert shop.query(dependents) == []


BOOK = {"title": "Book", "properties": {"title": {"type": "string"}, "year": {"type": "integer"}}}
BOOK_RENAMED = {"title": "Book", "properties": {"name": {"type": "string"}, "year": {"type": "integer"}}}
VOLUME = {"title": "Volume", "properties": BOOK["properties"]}


def rename_property(app: App) -> None:
    app.model(BOOK_RENAMED)


def rename_class(app: App) -> None:
    (app.root / "models" / "Book.json").unlink()
    app.model(VOLUME)


@pytest.mark.parametrize(
    ("change", "option", "described", "table", "columns"),
    [
        (rename_property, ["--rename", "Book.title=name"], "Update class Book (rename title to name)", "Book", "name"),
        (rename_class, ["--rename-class", "Book=Volume"], "Rename class Book to Volume", "Volume", "title"),
    ],
    ids=["property", "class"],
)
def test_a_confirmed_rename_keeps_the_rows_both_ways(
    store: App, change: object, option: list[str], described: str, table: str, columns: str
) -> None:
    (store.root / "models" / "Order.json").unlink()
    store.model(BOOK)
    store.run("makemigrations")
    store.run("migrate")
    store.rows("INSERT INTO \"Book\" (title, year) VALUES ('Dune', 1965)")
    change(store)  # type: ignore[operator]

    created = store.run("makemigrations", *option)
    assert created.startswith("Created migrations/0001_")
    assert created.splitlines()[1:] == [f"  - {described}"]  # nothing dropped, nothing warned
    assert store.run("makemigrations", "--check") == lines("No changes detected")
    store.run("migrate")
    assert store.rows(f'SELECT id, {columns}, year FROM "{table}"') == [(1, "Dune", 1965)]
    store.run("migrate", "0")
    assert store.rows('SELECT id, title, year FROM "Book"') == [(1, "Dune", 1965)]
    store.run("migrate")
    assert store.rows(f'SELECT id, {columns}, year FROM "{table}"') == [(1, "Dune", 1965)]


@pytest.mark.parametrize(("change", "kind"), [(rename_property, "property"), (rename_class, "class")])
def test_an_unconfirmed_rename_keeps_todays_file_and_warns(
    shop: App, tmp_path: Path, change: object, kind: str
) -> None:
    from velmora.migration.revision_planner import FileMigrationGenerator
    from velmora.migration.schemas_loaders import JsonFolderSchemaLoader

    shop.model(BOOK)
    shop.run("makemigrations")
    change(shop)  # type: ignore[operator]
    output = shop.run("makemigrations")
    hint = "--rename Book.title=name" if kind == "property" else "--rename-class Book=Volume"
    assert f"(give {hint} to keep them)\n" in output
    # The file is the framework generator's, byte for byte.
    (written,) = (shop.root / "migrations").glob("0001_*.py")
    plain = tmp_path / "plain"
    plain.mkdir()
    (plain / "0000_initial.py").write_bytes((shop.root / "migrations" / "0000_initial.py").read_bytes())
    record = FileMigrationGenerator(JsonFolderSchemaLoader(shop.root / "models"), plain).make_migrations()
    assert Path(record.path).name == written.name
    assert Path(record.path).read_bytes() == written.read_bytes()


def test_the_terminal_is_asked_about_each_possible_rename(shop: App) -> None:
    import pty
    import subprocess
    import sys

    shop.model(BOOK)
    shop.run("makemigrations")
    rename_class(shop)
    shop.model({"title": "Volume", "properties": {"name": {"type": "string"}, "year": {"type": "integer"}}})

    def ask(answers: bytes) -> str:
        primary, secondary = pty.openpty()
        os.write(primary, answers)
        completed = subprocess.run(
            [sys.executable, "-m", "velmora", "makemigrations", "--dry-run"],
            cwd=shop.root,
            env=shop.env,
            stdin=secondary,
            capture_output=True,
            text=True,
            timeout=120,
        )
        os.close(primary)
        os.close(secondary)
        assert completed.returncode == 0, completed.stderr
        return completed.stdout

    # Volume's properties differ from Book's: no class question, and a create and a delete.
    output = ask(b"")
    assert not output.startswith("Was ") and "  - Create class Volume\n" in output
    shop.model(VOLUME)
    assert ask(b"y\n").startswith("Was Book renamed to Volume? [y/N] Would create migrations/0001_rename_class_book.py")
    assert "  - Create class Volume\n  - Delete class Book\n" in ask(b"n\n")


def test_a_class_renamed_and_changed_becomes_a_rename_and_an_update(shop: App) -> None:
    shop.model(BOOK)
    shop.run("makemigrations")
    rename_class(shop)
    shop.model({"title": "Volume", "properties": {"title": {"type": "string"}, "pages": {"type": "integer"}}})
    assert shop.run("makemigrations", "--rename-class", "Book=Volume", "--rename", "Volume.year=pages") == lines(
        "Created migrations/0001_rename_class_book.py",
        "  - Rename class Book to Volume",
        "  - Update class Volume (rename year to pages)",
    )
    assert shop.run("makemigrations", "--check") == lines("No changes detected")


@pytest.mark.parametrize(
    "option",
    [
        ["--rename", "Book.isbn=name"],
        ["--rename", "Book.title=label"],
        ["--rename", "Shelf.title=name"],
        ["--rename-class", "Shelf=Volume"],
    ],
)
def test_a_rename_option_that_matches_nothing_is_refused(shop: App, option: list[str]) -> None:
    shop.model(BOOK)
    shop.run("makemigrations")
    rename_property(shop)
    error = shop.run("makemigrations", *option, status=2)
    assert error == lines(
        f"velmora: error: models: {' '.join(option)}: no such property or class was removed while one of that name "
        "was added"
    )
    assert sorted(path.name for path in (shop.root / "migrations").iterdir()) == ["0000_initial.py"]


def test_a_class_renamed_only_in_case_needs_the_rename(shop: App) -> None:
    shop.run("makemigrations")
    shop.run("migrate")
    write(shop, 'INSERT INTO "Order" (total) VALUES (3)')
    (shop.root / "models" / "Order.json").unlink()
    shop.model({**ORDER, "title": "order"})
    assert shop.run("makemigrations", status=2) == lines(
        "velmora: error: models/order.json: class 'order' would be the same table as the class 'Order' the "
        "migrations made (table names ignore case); if Order was renamed, give --rename-class Order=order"
    )
    assert shop.run("makemigrations", "--rename-class", "Order=order") == lines(
        "Created migrations/0001_rename_class_order.py", "  - Rename class Order to order"
    )
    shop.run("migrate")
    assert shop.query("SELECT name FROM sqlite_master WHERE name LIKE 'order'") == [("order",)]
    assert shop.query('SELECT id, total FROM "order"') == [(1, 3)]
    shop.run("migrate", "0")
    assert shop.query('SELECT id, total FROM "Order"') == [(1, 3)]
