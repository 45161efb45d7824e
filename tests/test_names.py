"""Class and property names as tables and columns, through the command line on SQLite and
PostgreSQL: any name either database can hold is used as it is, and a name that one cannot hold
is refused naming its schema file."""

from __future__ import annotations

import shlex
from pathlib import Path
from typing import Any

import pytest
from support.app import App
from support.backends import Database, quoted

#: Names real schemas use (CI configurations, compose files) and names that look like SQL; each
#: one is a property of ``Hostile`` and the name of a class of its own.
NAMES = [
    "title",
    "server-name",
    "runs-on",
    "a b",
    " padded ",
    "x.y",
    'O"Brien',
    "it's",
    "both\"'",
    "back\\slash",
    "%s",
    "100%",
    "%(name)s",
    "?",
    "a?b",
    "--",
    "x;y",
    "line\nbreak\ttab",
    "/* c */",
    'x"); DROP TABLE "Keep"; --',
    "'); DELETE FROM velmora_migrations; --",
    "ünïcode",
    "Ärger",
    "ärger",  # SQLite folds only A to Z, so this is another name than Ärger
    "日本語",
    "select",
    "order",
    "table",
    "MixedCase",
    "ß" * 31 + "x",  # 63 bytes in UTF-8: the longest name PostgreSQL keeps whole
]
#: A class is named after its schema file, whose name cannot hold a slash.
CLASS_NAMES = [name for name in NAMES if "/" not in name]
KINDS = ["string", "integer", "number", "boolean", "array", "object", None]


def property_spec(index: int) -> dict[str, Any]:
    kind = KINDS[index % len(KINDS)]
    return {} if kind is None else {"type": kind}


def value(index: int, dialect: str) -> object:
    """A value for the column of ``NAMES[index]``, as a parameter of the database's driver."""
    kind = KINDS[index % len(KINDS)]
    if kind == "integer":
        return index
    if kind == "number":
        return index + 0.5
    if kind == "boolean":
        return True if dialect == "postgresql" else 1
    if kind in ("array", "object"):
        return "[1, 2]" if kind == "array" else '{"k": "?%"}'
    return f"{NAMES[index]} ?%"


def read_back(index: int, dialect: str) -> object:
    kind = KINDS[index % len(KINDS)]
    if dialect == "postgresql" and kind in ("array", "object"):
        return [1, 2] if kind == "array" else {"k": "?%"}
    return value(index, dialect)


def insert(database: Database, table: str, values: dict[str, object]) -> None:
    """Insert one row, every name quoted by hand; psycopg reads each ``%`` of a statement with
    parameters, so on PostgreSQL the quoted names have theirs doubled."""
    postgres = database.dialect == "postgresql"

    def name(text: str) -> str:
        return quoted(text).replace("%", "%%") if postgres else quoted(text)

    names = ", ".join(name(column) for column in values)
    placeholders = ", ".join([database.placeholder] * len(values))
    database.query(f"INSERT INTO {name(table)} ({names}) VALUES ({placeholders})", tuple(values.values()))


def hostile_app(root: Path, database: Database) -> App:
    app = App(root, database)
    app.model({"title": "Keep", "properties": {"v": {"type": "string"}}})
    app.model({"title": "Hostile", "properties": {name: property_spec(index) for index, name in enumerate(NAMES)}})
    for name in CLASS_NAMES:
        app.model({"title": name, "properties": {name: {"type": "string"}, "value": {"type": "integer"}}})
    return app


def test_any_name_is_a_table_or_column_as_it_is_through_cycle_and_revert(tmp_path: Path, database: Database) -> None:
    app = hostile_app(tmp_path / "app", database)
    app.run("makemigrations")
    app.run("migrate")
    core_tables = {"Setting", "velmora_migrations"}
    assert set(database.tables()) == {"Keep", "Hostile", *CLASS_NAMES} | core_tables
    assert set(database.columns("Hostile")) == {"id", *NAMES}
    for name in CLASS_NAMES:
        assert set(database.columns(name)) == {"id", name, "value"}

    dialect = database.dialect
    insert(database, "Keep", {"v": "kept"})
    insert(database, "Hostile", {name: value(index, dialect) for index, name in enumerate(NAMES)})
    for index, name in enumerate(CLASS_NAMES):
        insert(database, name, {name: name, "value": index})
    assert database.rows("Hostile", *NAMES) == [tuple(read_back(index, dialect) for index in range(len(NAMES)))]
    assert [database.rows(name, name, "value") for name in CLASS_NAMES] == [
        [(name, index)] for index, name in enumerate(CLASS_NAMES)
    ]
    assert app.run("makemigrations", "--check") == "No changes detected\n"

    # An update that renames, drops and adds such names keeps the rows; a rename option reads
    # names that hold dots and equals signs themselves.
    renamed, dropped, added = 'O"Brien', "x;y", "added-%s ?"
    properties = {name: property_spec(index) for index, name in enumerate(NAMES) if name != dropped}
    properties["O'Brien, renamed"] = properties.pop(renamed)
    properties[added] = {"type": "string"}
    retyped = {"server-name": "1", "100%": "[1, 2]"}  # integer and array become strings
    properties.update({name: {"type": "string"} for name in retyped})
    app.model({"title": "Hostile", "properties": properties})
    app.model({"title": "x.y", "properties": {"a=b.c": {"type": "string"}, "value": {"type": "integer"}}})
    app.run(
        "makemigrations",
        "--name",
        "change",
        "--rename",
        f"Hostile.{renamed}=O'Brien, renamed",
        "--rename",
        "x.y.x.y=a=b.c",
    )
    app.run("migrate")
    kept = [name for name in NAMES if name not in (renamed, dropped, *retyped)]
    assert set(database.columns("Hostile")) == {"id", *kept, *retyped, "O'Brien, renamed", added}
    assert database.rows("Hostile", "O'Brien, renamed", added, *retyped, *kept) == [
        (
            read_back(NAMES.index(renamed), dialect),
            None,
            *retyped.values(),
            *(read_back(NAMES.index(name), dialect) for name in kept),
        )
    ]
    assert database.rows("x.y", "a=b.c", "value") == [("x.y", CLASS_NAMES.index("x.y"))]
    assert app.run("makemigrations", "--check") == "No changes detected\n"

    # Back to the first migration: the renamed column has its name and values again, the dropped
    # one returns empty.
    app.run("migrate", "0")
    assert set(database.columns("Hostile")) == {"id", *NAMES}
    assert database.rows("Hostile", renamed, dropped, *retyped) == [
        (read_back(NAMES.index(renamed), dialect), None, *(read_back(NAMES.index(name), dialect) for name in retyped))
    ]

    # Reverted altogether and applied again: every table goes and comes back.
    app.run("migrate", "zero")
    assert set(database.tables()) == core_tables
    app.run("migrate")
    assert set(database.tables()) == {"Keep", "Hostile", *CLASS_NAMES} | core_tables
    assert set(database.columns("Hostile")) == {"id", *kept, *retyped, "O'Brien, renamed", added}
    assert app.run("makemigrations", "--check") == "No changes detected\n"


NUL_REFUSED = "holds a NUL character, which no table or column name can hold"


@pytest.mark.parametrize(
    ("dialects", "models", "error"),
    [
        (
            ("sqlite", "postgresql"),
            {"Book": {"properties": {"a\x00b": {"type": "string"}}}},
            f"models/Book.json: class 'Book': property name 'a\\x00b' {NUL_REFUSED}",
        ),
        (
            ("sqlite", "postgresql"),
            {"Bad": {"title": "Bad\x00"}},
            f"models/Bad.json: class name 'Bad\\x00' {NUL_REFUSED}",
        ),
        (
            ("sqlite", "postgresql"),
            {"Book": {"properties": {"": {"type": "string"}}}},
            "models/Book.json: class 'Book': property name is empty; a table or column name needs at least one "
            "character",
        ),
        (
            ("sqlite", "postgresql"),
            {"Book": {"properties": {"Server-Name": {"type": "string"}, "server-name": {"type": "string"}}}},
            "models/Book.json: class 'Book': properties 'Server-Name' and 'server-name' would be the same column "
            "(column names ignore case)",
        ),
        (
            ("sqlite", "postgresql"),
            {"Velmora_Migrations": {}},
            "models/Velmora_Migrations.json: class name 'Velmora_Migrations' would be the table velmora_migrations, "
            "where the applied migrations are recorded (table names ignore case)",
        ),
        (
            ("sqlite", "postgresql"),
            {"sqlite_stat1": {}},
            "models/sqlite_stat1.json: class name 'sqlite_stat1': SQLite keeps the names starting with 'sqlite_' for "
            "itself",
        ),
        (
            ("sqlite", "postgresql"),
            {"pg_tables": {}},
            "models/pg_tables.json: class name 'pg_tables': PostgreSQL keeps the names starting with 'pg_' for its "
            "catalog, which statements naming such a table would reach instead",
        ),
        (
            ("sqlite", "postgresql"),
            {"a b": {}, "A B": {}},
            "models/a b.json: class 'a b' and class 'A B' of models/A B.json would be the same table (table names "
            "ignore case)",
        ),
        (
            ("postgresql",),
            {"Book": {"properties": {"é" * 32: {"type": "string"}}}},
            f"models/Book.json: class 'Book': property name '{'é' * 32}' is 64 bytes long in UTF-8; PostgreSQL keeps "
            "at most 63 bytes of a name and would cut it short",
        ),
        (
            ("postgresql",),
            {"x" * 63 + "-": {}},
            f"models/{'x' * 63}-.json: class name '{'x' * 63}-' is 64 bytes long in UTF-8; PostgreSQL keeps at most 63 "
            "bytes of a name and would cut it short",
        ),
    ],
)
def test_a_name_the_database_cannot_hold_is_refused_naming_its_file(
    tmp_path: Path, database: Database, dialects: tuple[str, ...], models: dict[str, dict[str, Any]], error: str
) -> None:
    if database.dialect not in dialects:
        pytest.skip(f"{database.dialect} holds the name")
    app = App(tmp_path / "app", database)
    app.model({"title": "Keep", "properties": {"v": {"type": "string"}}})
    for name, model in models.items():
        app.model({"title": name, **model}, name=name)
    assert app.fails("makemigrations") == error
    assert not app.migrations.exists()


@pytest.mark.parametrize(
    ("old", "new"), [('O"Brien', "back\\slash"), ("line\nbreak\ttab", 'x"); DROP TABLE "Keep"; --')]
)
def test_a_class_renamed_between_such_names_keeps_its_rows_both_ways(
    tmp_path: Path, database: Database, old: str, new: str
) -> None:
    app = App(tmp_path / "app", database)
    app.model({"title": "Keep", "properties": {"v": {"type": "string"}}})
    old_file = app.model({"title": old, "properties": {"v": {"type": "string"}}})
    app.run("makemigrations")
    app.run("migrate")
    insert(database, old, {"v": "kept"})
    old_file.unlink()
    app.model({"title": new, "properties": {"v": {"type": "string"}}})
    app.run("makemigrations", "--rename-class", f"{old}={new}")
    app.run("migrate")
    assert set(database.tables()) == {"Keep", new, "Setting", "velmora_migrations"}
    assert database.rows(new, "v") == [("kept",)]
    assert app.run("makemigrations", "--check") == "No changes detected\n"
    app.run("migrate", "0")
    assert database.rows(old, "v") == [("kept",)] and new not in database.tables()


def test_the_rename_option_a_warning_suggests_can_be_pasted_into_a_shell(tmp_path: Path) -> None:
    app = App(tmp_path / "app")
    app.model({"title": "Job", "properties": {"runs-on": {"type": "string"}}})
    app.run("makemigrations")
    new_name = "runs on; touch pasted"
    app.model({"title": "Job", "properties": {new_name: {"type": "string"}}})
    warning = next(line for line in app.run("makemigrations", "--dry-run").splitlines() if "(give " in line)
    suggested = shlex.split(warning.split("(give ", 1)[1].removesuffix(" to keep them)"))
    assert suggested == ["--rename", f"Job.runs-on={new_name}"]
    assert "rename runs-on to runs on; touch pasted" in app.run("makemigrations", *suggested)


@pytest.mark.parametrize(
    ("name", "folded"),
    [
        ("Server-Name", "server-name"),
        ("ÄRGER", "Ärger"),
        ("\u212aelvin", "\u212aelvin"),  # the Kelvin sign, which lower() would make a "k"
        ("İD", "İd"),  # a dotted capital I, which lower() would make two characters
        ("STRAẞE", "straẞe"),
    ],
)
def test_names_compare_as_sqlite_folds_them_a_to_z_only(name: str, folded: str) -> None:
    from velmora.migration.executors.names import fold

    assert fold(name) == folded
