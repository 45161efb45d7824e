"""Properties named ``id``, ``Id`` or ``ID``: ordinary columns beside a primary key named ``_id``
(``__id``, ...), through the command line on every back end, and tables keyed ``id`` left as
they were."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest
from support.app import App, lines
from support.backends import Database, quoted

#: The keys of the rows each test writes.
KEYS = [7, 9]


def model(class_name: str, /, **properties: str) -> dict[str, Any]:
    return {"title": class_name, "properties": {name: {"type": kind} for name, kind in properties.items()}}


@pytest.fixture
def app(tmp_path: Path, database: Database) -> App:
    return App(tmp_path / "library", database)


def make_and_migrate(app: App, *args: str) -> None:
    app.run("makemigrations", *args)
    assert app.run("makemigrations", "--check") == lines("No changes detected")
    app.run("migrate")


def insert(database: Database, table: str, key: str, columns: dict[str, list[object]]) -> None:
    """Write one row per ``KEYS`` entry, its key given, with the values ``columns`` list in turn."""
    names = ", ".join(quoted(name) for name in (key, *columns))
    marks = ", ".join([database.placeholder] * (len(columns) + 1))
    for index, row_key in enumerate(KEYS):
        values = (row_key, *(values[index] for values in columns.values()))
        database.query(f"INSERT INTO {quoted(table)} ({names}) VALUES ({marks})", values)


def assert_rows(database: Database, table: str, key: str, columns: dict[str, list[object]]) -> None:
    """The table is keyed by ``key``, and its rows (by key) hold ``columns``' values."""
    assert database.key(table) == key
    assert database.rows(table, key, *columns) == [tuple(row) for row in zip(KEYS, *columns.values(), strict=True)]


def test_properties_named_id_hold_their_values_through_make_change_and_revert(app: App, database: Database) -> None:
    app.model(model("Counter", id="integer", name="string"))
    app.model(model("Stack", Id="string", name="string"))
    app.model(model("Alias", ID="string", _id="integer"))
    app.model(model("Book", title="string"))
    make_and_migrate(app)
    written = {
        ("Counter", "_id"): {"id": [1965, -3], "name": ["a", "b"]},
        ("Stack", "_id"): {"Id": ["arn:aws:s3:::x", "7"], "name": ["c", None]},
        ("Alias", "__id"): {"ID": ["i-1", None], "_id": [42, 43]},
        ("Book", "id"): {"title": ["Dune", "Emma"]},
    }
    for (table, key), columns in written.items():
        insert(database, table, key, columns)
    for (table, key), columns in written.items():
        assert_rows(database, table, key, columns)
    # The key still fills itself in where an insert leaves it out, not from the property ``id``.
    database.query('INSERT INTO "Counter" ("id", "name") VALUES (1, \'c\')')
    ((filled,),) = database.query('SELECT "_id" FROM "Counter" WHERE "id" = 1')
    assert isinstance(filled, int) and filled not in KEYS
    database.query('DELETE FROM "Counter" WHERE "id" = 1')

    # Id added to a table keyed id that holds rows: the key becomes _id, its values kept.
    app.model(model("Book", title="string", Id="string"))
    make_and_migrate(app)
    assert_rows(database, "Book", "_id", {"title": ["Dune", "Emma"], "Id": [None, None]})
    database.query("UPDATE \"Book\" SET \"Id\" = 'bk-' || \"title\"")
    # ... and removed again: the key is id once more.
    app.model(model("Book", title="string"))
    make_and_migrate(app)
    assert_rows(database, "Book", "id", {"title": ["Dune", "Emma"]})

    assert app.run("migrate", "1").startswith("Reverting app 0002_")
    assert_rows(database, "Book", "_id", {"title": ["Dune", "Emma"], "Id": [None, None]})
    assert app.run("migrate", "0").startswith("Reverting app 0001_")
    assert_rows(database, "Book", "id", {"title": ["Dune", "Emma"]})
    for (table, key), columns in written.items():
        assert_rows(database, table, key, columns)
    app.run("migrate", "zero")
    assert not {"Counter", "Stack", "Alias", "Book"} & set(database.tables())
    assert app.run("makemigrations", "--check") == lines("No changes detected")
    app.run("migrate")
    assert database.key("Alias") == "__id" and database.key("Book") == "id"


# (old properties, rows, new properties, makemigrations options, the new key, the rows after the
# change, the rows after reverting it); each row list gives a column's values for the keys KEYS.
UPDATES = {
    "Id added": (
        {"title": "string"},
        {"title": ["Dune", "Emma"]},
        {"title": "string", "Id": "string"},
        (),
        "_id",
        {"title": ["Dune", "Emma"], "Id": [None, None]},
        {"title": ["Dune", "Emma"]},
    ),
    "Id removed": (
        {"Id": "string", "title": "string"},
        {"Id": ["D", "E"], "title": ["Dune", "Emma"]},
        {"title": "string"},
        (),
        "id",
        {"title": ["Dune", "Emma"]},
        {"Id": [None, None], "title": ["Dune", "Emma"]},
    ),
    "Id removed as _id comes": (
        {"Id": "string", "title": "string"},
        {"Id": ["D", "E"], "title": ["Dune", "Emma"]},
        {"_id": "integer", "title": "string"},
        (),
        "id",
        {"_id": [None, None], "title": ["Dune", "Emma"]},
        {"Id": [None, None], "title": ["Dune", "Emma"]},
    ),
    "Id renamed away": (
        {"Id": "string"},
        {"Id": ["D", "E"]},
        {"code": "string"},
        ("--rename", "Book.Id=code"),
        "id",
        {"code": ["D", "E"]},
        {"Id": ["D", "E"]},
    ),
    "renamed to ID": (
        {"code": "string", "title": "string"},
        {"code": ["D", "E"], "title": ["Dune", None]},
        {"ID": "string", "title": "string"},
        ("--rename", "Book.code=ID"),
        "_id",
        {"ID": ["D", "E"], "title": ["Dune", None]},
        {"code": ["D", "E"], "title": ["Dune", None]},
    ),
    "id retyped": (
        {"id": "integer"},
        {"id": [1965, None]},
        {"id": "string"},
        (),
        "_id",
        {"id": ["1965", None]},
        {"id": [1965, None]},
    ),
}


@pytest.mark.parametrize(
    ("old", "written", "new", "options", "key", "changed", "reverted"), list(UPDATES.values()), ids=list(UPDATES)
)
def test_an_update_renames_the_key_as_the_new_properties_name_it(
    app: App,
    database: Database,
    old: dict[str, str],
    written: dict[str, list[object]],
    new: dict[str, str],
    options: tuple[str, ...],
    key: str,
    changed: dict[str, list[object]],
    reverted: dict[str, list[object]],
) -> None:
    app.model(model("Book", **old))
    make_and_migrate(app)
    old_key = database.key("Book")
    insert(database, "Book", old_key, written)
    app.model(model("Book", **new))
    make_and_migrate(app, *options)
    assert_rows(database, "Book", key, changed)
    app.run("migrate", "0")
    assert_rows(database, "Book", old_key, reverted)


@pytest.mark.parametrize(
    ("old", "written", "by_hand", "new", "error"),
    [
        pytest.param(
            {"Id": "string"},
            {"Id": ["12", "many"]},
            None,
            {"Id": "integer"},
            "the row with _id 9 holds 'many', which would not survive the conversion exactly",
            id="a lossy retype names the row by its key",
        ),
        pytest.param(
            {"title": "string"},
            {"title": ["Dune", "Emma"]},
            'ALTER TABLE "Book" ADD COLUMN "_id" {integer}',
            {"title": "string", "Id": "string"},
            "class 'Book': cannot rename the primary key column 'id' of table 'Book' to '_id': the table already "
            "has a column '_id'",
            id="a column of the key's new name, which neither schema has",
        ),
    ],
)
def test_an_update_that_would_lose_a_value_or_a_column_is_refused_and_leaves_the_table(
    app: App,
    database: Database,
    old: dict[str, str],
    written: dict[str, list[object]],
    by_hand: str | None,
    new: dict[str, str],
    error: str,
) -> None:
    app.model(model("Book", **old))
    make_and_migrate(app)
    insert(database, "Book", database.key("Book"), written)
    if by_hand:
        database.query(by_hand.format(integer=database.typed(x="integer")["x"]))
    before = database.snapshot()
    app.model(model("Book", **new))
    app.run("makemigrations")
    assert error in app.fails("migrate")
    assert database.snapshot() == before


def definition(database: Database, table: str) -> object:
    """What the database says of the table's key and columns."""
    if database.dialect == "sqlite":
        return database.query("SELECT sql FROM sqlite_master WHERE name = ?", (table,))
    return database.query(
        "SELECT column_name, data_type, is_identity, identity_generation FROM information_schema.columns "
        "WHERE table_schema = current_schema() AND table_name = %s ORDER BY ordinal_position",
        (table,),
    )


def test_a_table_without_such_properties_keeps_its_id_key_as_before(app: App, database: Database) -> None:
    app.model(model("Book", title="string", year="string"))
    make_and_migrate(app)
    made = {
        "sqlite": [('CREATE TABLE "Book" ("id" INTEGER PRIMARY KEY, "title" TEXT, "year" TEXT)',)],
        "postgresql": [
            ("id", "bigint", "YES", "BY DEFAULT"),
            ("title", "text", "NO", None),
            ("year", "text", "NO", None),
        ],
    }
    assert definition(database, "Book") == made[database.dialect]
    insert(database, "Book", "id", {"title": ["Dune", "Emma"], "year": ["1965", None]})
    # Retyped (a rebuild on SQLite) and added to: the key is the same column, with the same ids.
    app.model(model("Book", title="string", year="integer", pages="integer"))
    make_and_migrate(app)
    assert_rows(database, "Book", "id", {"title": ["Dune", "Emma"], "year": [1965, None], "pages": [None, None]})
    app.run("migrate", "0")
    assert definition(database, "Book") == made[database.dialect]
    assert_rows(database, "Book", "id", {"title": ["Dune", "Emma"], "year": ["1965", None]})
