"""The SQLite executors keep class tables of the framework database in step with class schemas."""

import asyncio
import inspect
import sqlite3
from contextlib import closing
from pathlib import Path
from typing import Any

import pytest

from velmora.migration.base_migration_schemas import MigrationSchemas
from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.executors.sqlite_executor import AsyncSQLiteMigrationExecutor, SQLiteMigrationExecutor
from velmora.migration.file_migration_store import FileMigrationStore
from velmora_data.database import get_connection
from velmora_data.transactions import transaction_scope
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

EXECUTORS = pytest.mark.parametrize("executor_class", [SQLiteMigrationExecutor, AsyncSQLiteMigrationExecutor])
USER = SchemaTypes.USER


def schema(class_name: str = "Book", /, **properties: Any) -> ObjectSchema:
    return ObjectSchema(title=class_name, properties={name: {"type": kind} for name, kind in properties.items()})


BOOK = schema(title="string", pages="integer", price="number", in_print="boolean", tags="array", meta="object")


def run(result: Any) -> None:
    if inspect.isawaitable(result):
        asyncio.run(result)


def columns(database_path: Path, table: str) -> list[tuple[str, str, int]]:
    """(name, declared type, primary key) of each column, from a connection of its own."""
    with closing(sqlite3.connect(database_path)) as other:
        return [(name, kind, pk) for _, name, kind, _, _, pk in other.execute(f'PRAGMA table_info("{table}")')]


def rows(database_path: Path, query: str) -> list[tuple[Any, ...]]:
    with closing(sqlite3.connect(database_path)) as other:
        return other.execute(query).fetchall()


@EXECUTORS
def test_create_buffers_until_flush_then_makes_a_typed_table(executor_class: type, database_path: Path) -> None:
    executor = executor_class()
    assert isinstance(executor.schemas, MigrationSchemas)

    executor.create_class("Book", BOOK, USER)
    assert executor.schemas.state["Book"] == (USER, BOOK)  # the registry follows at once
    assert rows(database_path, "SELECT name FROM sqlite_master") == []  # the table waits for the flush

    run(executor.flush_buffer())
    assert columns(database_path, "Book") == [
        ("id", "INTEGER", 1),
        ("title", "TEXT", 0),
        ("pages", "INTEGER", 0),
        ("price", "REAL", 0),
        ("in_print", "INTEGER", 0),
        ("tags", "TEXT", 0),
        ("meta", "TEXT", 0),
    ]
    assert "Book" not in executor.schemas.compiled
    run(executor.register_schemas())
    assert executor.schemas.compiled["Book"] == (USER, BOOK)


@EXECUTORS
def test_update_adds_drops_and_retypes_columns_keeping_rows(executor_class: type, database_path: Path) -> None:
    old = schema(title="string", pages="string", note="string")
    executor = executor_class()
    executor.create_class("Book", old, USER)
    run(executor.flush_buffer())
    connection = executor.connection
    assert connection._target is get_connection()  # the run's own connection, behind the data step's view
    connection.executemany(
        'INSERT INTO "Book" (id, title, pages, note) VALUES (?, ?, ?, ?)',
        [(7, "Dune", "412", "x"), (9, "Emma", None, "y")],
    )

    # pages: TEXT -> INTEGER, note dropped, isbn added, title kept.
    new = ObjectSchema(
        title="Book",
        properties={"isbn": {"type": "string"}, "title": {"type": "string"}, "pages": {"type": ["integer", "null"]}},
    )
    executor.update_class("Book", old, new, USER)
    run(executor.flush_buffer())
    assert columns(database_path, "Book") == [
        ("id", "INTEGER", 1),
        ("isbn", "TEXT", 0),
        ("title", "TEXT", 0),
        ("pages", "INTEGER", 0),
    ]
    assert rows(database_path, 'SELECT id, isbn, title, pages, typeof(pages) FROM "Book" ORDER BY id') == [
        (7, None, "Dune", 412, "integer"),
        (9, None, "Emma", None, "null"),
    ]
    assert executor.schemas.state["Book"] == (USER, new)

    # Adding only: the column is added in place, the rows stay.
    newer = ObjectSchema(title="Book", properties={**new.properties, "year": {"type": "integer"}})
    executor.update_class("Book", new, newer, USER)
    run(executor.flush_buffer())
    assert [name for name, _, _ in columns(database_path, "Book")] == ["id", "isbn", "title", "pages", "year"]
    assert rows(database_path, 'SELECT id, title FROM "Book" ORDER BY id') == [(7, "Dune"), (9, "Emma")]


@pytest.mark.parametrize(
    ("old_type", "new_type", "value"),
    [("string", "integer", "many"), ("number", "integer", 2.5), ("string", "number", "[1, 2]")],
)
def test_a_retype_that_would_lose_values_is_refused(
    database_path: Path, old_type: str, new_type: str, value: object
) -> None:
    executor = SQLiteMigrationExecutor()
    executor.create_class("Book", schema(pages=old_type), USER)
    executor.flush_buffer()
    executor.connection.execute('INSERT INTO "Book" (id, pages) VALUES (3, ?)', (value,))

    executor.update_class("Book", schema(pages=old_type), schema(pages=new_type), USER)
    with pytest.raises(ValueError, match=r"Book\.pages .* id 3 holds"):
        executor.flush_buffer()
    assert rows(database_path, 'SELECT id, pages FROM "Book"') == [(3, value)]
    assert columns(database_path, "Book")[1][1] == {"string": "TEXT", "number": "REAL"}[old_type]


@EXECUTORS
def test_delete_drops_the_table_and_forgets_the_class(executor_class: type, database_path: Path) -> None:
    executor = executor_class()
    executor.create_class("Book", BOOK, USER)
    executor.create_class("Author", schema("Author", name="string"), USER)
    run(executor.flush_buffer())

    tables = "SELECT name FROM sqlite_master WHERE type = 'table'"
    executor.delete_class("Book", BOOK, USER)
    assert "Book" not in executor.schemas.state
    # A data step reaching for the connection gets the buffered work done first: reverting
    # never flushes, and a data step's backward must see the schema the steps after it left.
    assert executor.connection.execute(tables).fetchall() == [("Author",)]

    # Reverting past the target may delete a class the registry never saw; the manager's
    # last call for a module, register_schemas, carries out what is still buffered.
    fresh = executor_class()
    fresh.delete_class("Author", schema("Author", name="string"), USER)
    run(fresh.register_schemas())
    assert rows(database_path, tables) == []


@pytest.mark.parametrize(
    ("class_name", "properties", "message"),
    [
        ("Bo\x00ok", {}, "class name 'Bo\\\\x00ok' holds a NUL character"),
        ("", {}, "class name is empty"),
        ("Bo\ud800k", {}, "lone surrogate"),
        ("sqlite_master", {}, "SQLite keeps the names starting with 'sqlite_'"),
        ("_Velmora_Rebuild_Book", {}, "kept for tables being rebuilt"),
        ("VELMORA_MIGRATIONS", {}, "would be the table velmora_migrations, where the applied migrations are recorded"),
        ("Book", {"pages\x00": {"type": "integer"}}, "property name 'pages\\\\x00' holds a NUL character"),
        ("Book", {"": {"type": "string"}}, "property name is empty"),
        ("Book", {"pa\ud800ges": {"type": "string"}}, "property name 'pa\\\\ud800ges' holds a lone surrogate"),
        ("Book", {"Äpfel": {"type": "string"}, "name": {"type": "string"}, "NAME": {"type": "string"}}, "same column"),
        ("Book", {"name": {"type": "string"}, "Name": {"type": "string"}}, "same column"),
        ("Book", {"pages": {"type": "integr"}}, "unknown JSON type 'integr'"),
    ],
)
def test_unusable_names_and_types_are_refused_before_anything_is_buffered(
    database_path: Path, class_name: str, properties: dict[str, Any], message: str
) -> None:
    executor = SQLiteMigrationExecutor()
    bad = ObjectSchema(title=class_name, properties=properties)
    for operation in (
        lambda: executor.create_class(class_name, bad, USER),
        lambda: executor.update_class(class_name, schema(class_name), bad, USER),
    ):
        with pytest.raises(ValueError, match=message):
            operation()
    if not properties:
        with pytest.raises(ValueError, match=message):
            executor.delete_class(class_name, bad, USER)
    assert executor.schemas.state == {}
    executor.flush_buffer()
    assert rows(database_path, "SELECT name FROM sqlite_master") == []


def test_a_failure_rolls_back_tables_rows_and_store_records_together(database_path: Path, tmp_path: Path) -> None:
    executor = SQLiteMigrationExecutor()
    store = FileMigrationStore()
    executor.create_class("Book", schema(title="string", pages="string"), USER)
    executor.flush_buffer()
    executor.connection.execute("INSERT INTO \"Book\" (title, pages) VALUES ('Dune', 'many')")
    before = rows(database_path, "SELECT sql FROM sqlite_master ORDER BY name")

    record = MigrationFile(path=tmp_path / "0001_x.py", type=ModuleTypes.APP, number=1)
    with pytest.raises(ValueError, match="would not survive"), transaction_scope():
        executor.create_class("Author", schema("Author", name="string"), USER)
        old, new = schema(title="string", pages="string"), schema(title="string", isbn="string")
        executor.update_class("Book", old, new, USER)
        executor.flush_buffer()  # carried out inside the outer transaction
        executor.connection.execute("INSERT INTO \"Author\" (name) VALUES ('Herbert')")
        store.save_migration(record)
        executor.update_class("Book", schema(title="string", isbn="string"), schema(title="integer"), USER)
        executor.flush_buffer()  # refused: 'Dune' is no integer

    assert rows(database_path, "SELECT sql FROM sqlite_master ORDER BY name") == before
    assert rows(database_path, 'SELECT title, pages FROM "Book"') == [("Dune", "many")]
    assert store.fetch_migrations() == []

    # Outside a migration run, one flush is atomic on its own.
    executor = SQLiteMigrationExecutor()
    executor.create_class("Author", schema("Author", name="string"), USER)
    executor.update_class("Book", schema(title="string", pages="string"), schema(title="integer"), USER)
    with pytest.raises(ValueError, match="would not survive"):
        executor.flush_buffer()
    tables = "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
    assert rows(database_path, tables) == [("Book",), ("velmora_migrations",)]


def test_a_failed_flush_of_one_table_inside_a_run_undoes_only_itself(database_path: Path) -> None:
    # A flush of one create or drop sets no savepoint inside a run: SQLite undoes the statement alone.
    executor = SQLiteMigrationExecutor()
    with transaction_scope():
        executor.connection.execute('CREATE TABLE "Author" (id INTEGER PRIMARY KEY)')
        executor.create_class("Book", BOOK, USER)
        executor.flush_buffer()
        executor.connection.execute("INSERT INTO \"Book\" (title) VALUES ('Dune')")
        executor.create_class("Author", schema("Author", name="string"), USER)
        with pytest.raises(sqlite3.OperationalError, match="already exists"):
            executor.flush_buffer()
        assert len(executor._buffer) == 1  # kept, as a failed flush keeps it
    tables = "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
    assert rows(database_path, tables) == [("Author",), ("Book",)]
    assert columns(database_path, "Author") == [("id", "INTEGER", 1)]
    assert rows(database_path, 'SELECT title FROM "Book"') == [("Dune",)]


BOOK_V1 = schema(title="string", isbn="string", year="string")


@pytest.mark.parametrize(
    ("setup", "new_schema", "renames", "kept"),
    [
        # A drop and a retype: the index, the trigger and a view over the table stay.
        (
            ["CREATE UNIQUE INDEX book_title ON Book (title)", "CREATE VIEW titles AS SELECT title FROM Book"],
            schema(title="string", year="integer"),
            None,
            ["index book_title", "view titles"],
        ),
        # A rename: the index follows the column.
        (
            ["CREATE INDEX book_isbn ON Book (isbn)"],
            schema(code="string", year="string", title="string"),
            {"isbn": "code"},
            ["index book_isbn"],
        ),
        (
            ["CREATE TRIGGER stamp AFTER INSERT ON Book BEGIN UPDATE Book SET year = '?' WHERE id = NEW.id; END"],
            schema(title="string"),
            None,
            ["trigger stamp"],
        ),
        # Rows of another table that refer to the rebuilt one keep their references.
        (
            [
                "CREATE TABLE Loan (id INTEGER PRIMARY KEY, book INTEGER REFERENCES Book (id))",
                "INSERT INTO Loan (book) VALUES (1)",
            ],
            schema(title="string"),
            None,
            ["table Loan"],
        ),
    ],
)
def test_a_rebuild_keeps_the_tables_indexes_triggers_and_views(
    database_path: Path, setup: list[str], new_schema: ObjectSchema, renames: dict[str, str] | None, kept: list[str]
) -> None:
    executor = SQLiteMigrationExecutor()
    executor.create_class("Book", BOOK_V1, USER)
    executor.flush_buffer()
    with transaction_scope() as connection:
        connection.execute("INSERT INTO Book (title, isbn, year) VALUES ('Dune', '0441013597', '1965')")
        for statement in setup:
            connection.execute(statement)
    executor.update_class("Book", BOOK_V1, new_schema, USER, **({"renames": renames} if renames else {}))
    executor.flush_buffer()
    found = rows(database_path, "SELECT type || ' ' || name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite%'")
    names = {name for name, _ in found}
    assert set(kept) <= names
    if renames:
        assert dict(found)["index book_isbn"] == 'CREATE INDEX book_isbn ON Book ("code")'
    assert rows(database_path, 'SELECT id, title FROM "Book"') == [(1, "Dune")]
    if "view titles" in kept:
        assert rows(database_path, "SELECT * FROM titles") == [("Dune",)]
    with closing(sqlite3.connect(database_path)) as other:
        assert other.execute("PRAGMA foreign_key_check").fetchall() == []


@pytest.mark.parametrize(
    ("setup", "message"),
    [
        (["CREATE INDEX book_isbn ON Book (year, isbn)"], r"cannot drop column Book\.isbn: the index 'book_isbn' uses"),
        (
            ["CREATE TABLE Loan (id INTEGER PRIMARY KEY, isbn TEXT REFERENCES Book (isbn))"],
            "a foreign key no longer fits",
        ),
        (["PRAGMA foreign_keys = ON"], "while foreign keys are enforced on the connection"),
    ],
)
def test_a_rebuild_that_would_break_what_depends_on_the_table_is_refused(
    database_path: Path, setup: list[str], message: str
) -> None:
    executor = SQLiteMigrationExecutor()
    executor.create_class("Book", BOOK_V1, USER)
    executor.flush_buffer()
    connection = get_connection()
    for statement in setup:
        connection.execute(statement)
    before = rows(database_path, "SELECT name, sql FROM sqlite_master ORDER BY name")
    executor.update_class("Book", BOOK_V1, schema(title="string", year="integer"), USER)
    with pytest.raises(ValueError, match=message):
        executor.flush_buffer()
    connection.execute("PRAGMA foreign_keys = OFF")
    assert rows(database_path, "SELECT name, sql FROM sqlite_master ORDER BY name") == before


def _changed_book(
    setup: list[str], new_schema: ObjectSchema, renames: dict[str, str] | None = None, by_hand: list[str] | None = None
) -> dict[str, Any]:
    """Make Book (BOOK_V1) with two rows, run ``setup``, update Book to ``new_schema`` (or run the
    statements ``by_hand`` instead); returns the schema's entries (in any order), Book's columns
    and rows, and each view's rows."""
    executor = SQLiteMigrationExecutor()
    executor.create_class("Book", BOOK_V1, USER)
    executor.flush_buffer()
    with transaction_scope() as connection:
        connection.execute("INSERT INTO Book (id, title, isbn, year) VALUES (3, 'Dune', '0441013597', '1965')")
        connection.execute("INSERT INTO Book (id, title, isbn, year) VALUES (8, 'Emma', NULL, '1815')")
        for statement in setup:
            connection.execute(statement)
    if by_hand is None:
        executor.update_class("Book", BOOK_V1, new_schema, USER, renames=renames)
        executor.flush_buffer()
    else:
        for statement in by_hand:
            get_connection().execute(statement)
    connection = get_connection()
    entries = connection.execute("SELECT type, name, tbl_name, sql FROM sqlite_master").fetchall()
    views = [name for kind, name, _, _ in entries if kind == "view"]
    return {
        "entries": sorted(entries, key=repr),
        "columns": connection.execute("PRAGMA table_info(Book)").fetchall(),
        "rows": connection.execute("SELECT * FROM Book ORDER BY id").fetchall(),
        "views": {name: connection.execute(f"SELECT * FROM {name}").fetchall() for name in views},
    }


@pytest.mark.parametrize(
    "setup",
    [
        [],
        [
            "CREATE INDEX book_title ON Book (title)",
            "CREATE TRIGGER book_touch AFTER UPDATE ON Book BEGIN SELECT 1; END",
            "CREATE VIEW titles AS SELECT title FROM Book",
        ],
        ["ALTER TABLE Book ADD COLUMN shelf TEXT NOT NULL DEFAULT 'A'"],
        [
            "CREATE TABLE Loan (id INTEGER PRIMARY KEY, book INTEGER REFERENCES Book (id))",
            "INSERT INTO Loan VALUES (1, 8)",
        ],
        # A view names the key (renaming the key rewrites it), bare and in another case.
        ["CREATE VIEW book_keys AS SELECT id FROM book"],
        ["CREATE TABLE BookShelf (id INTEGER PRIMARY KEY)", "CREATE VIEW shelves AS SELECT id FROM BookShelf"],
    ],
    ids=["plain", "index-trigger-view", "column-by-hand", "referred-to", "named-by-a-view", "a-longer-name"],
)
@pytest.mark.parametrize(
    "new_schema",
    [
        schema(title="string", isbn="string", year="string", pages="integer", note="string"),
        schema(title="string", year="integer"),
        schema(year="string", title="string", isbn="integer"),
        # A property named Id moves the key to _id first.
        schema(title="string", isbn="string", year="string", Id="string"),
    ],
    ids=["add", "drop-retype", "reorder-retype", "add-Id"],
)
def test_a_small_table_changed_through_a_copy_ends_as_renaming_and_adding_in_place_leave_it(
    database_path: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, setup: list[str], new_schema: ObjectSchema
) -> None:
    from velmora.configs.main import settings
    from velmora.migration.executors import sqlite_executor
    from velmora_data.database import close_connection

    try:
        through_copy = _changed_book(setup, new_schema)
    except ValueError as error:
        through_copy = {"refused": str(error)}
    close_connection()
    monkeypatch.setattr(settings, "database_path", tmp_path / "in-place.sqlite3")
    monkeypatch.setattr(sqlite_executor, "_COPY_ROWS", -1)  # no table is small: rename and ADD COLUMN
    try:
        in_place = _changed_book(setup, new_schema)
    except ValueError as error:
        in_place = {"refused": str(error)}
    assert through_copy == in_place
    assert "refused" in through_copy or through_copy["rows"][0][0] == 3


@pytest.mark.parametrize(
    "setup",
    [
        [],
        [
            "CREATE INDEX book_isbn ON Book (isbn, title)",
            "CREATE TRIGGER book_touch AFTER UPDATE OF isbn ON Book BEGIN SELECT NEW.isbn; END",
            "CREATE VIEW codes AS SELECT isbn, title FROM Book WHERE isbn IS NOT NULL",
        ],
        [
            "CREATE TABLE Loan (id INTEGER PRIMARY KEY, isbn TEXT REFERENCES Book (isbn))",
            "INSERT INTO Loan VALUES (1, '0441013597')",
        ],
    ],
    ids=["plain", "index-trigger-view", "referred-to"],
)
@pytest.mark.parametrize(
    ("new_schema", "renames", "by_hand"),
    [
        (
            schema(title="string", code="string", year="string"),
            {"isbn": "code"},
            ['ALTER TABLE Book RENAME COLUMN isbn TO "code"'],
        ),
        # A rename in case only, and two renames at once.
        (
            schema(Title="string", code="string", year="string"),
            {"title": "Title", "isbn": "code"},
            ['ALTER TABLE Book RENAME COLUMN title TO "Title"', 'ALTER TABLE Book RENAME COLUMN isbn TO "code"'],
        ),
        (
            schema(title="string", code="string", year="string", pages="integer"),
            {"isbn": "code"},
            ['ALTER TABLE Book RENAME COLUMN isbn TO "code"', 'ALTER TABLE Book ADD COLUMN "pages" INTEGER'],
        ),
    ],
    ids=["rename", "rename-two", "rename-add"],
)
@pytest.mark.parametrize("small", [True, False], ids=["small", "large"])
def test_a_rename_leaves_the_table_as_renaming_in_place_does_without_rebuilding_it(
    database_path: Path,
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    setup: list[str],
    new_schema: ObjectSchema,
    renames: dict[str, str],
    by_hand: list[str],
    small: bool,
) -> None:
    from velmora.configs.main import settings
    from velmora.migration.executors import sqlite_executor
    from velmora_data.database import close_connection

    if not small:
        monkeypatch.setattr(sqlite_executor, "_COPY_ROWS", -1)
    statements: list[str] = []
    get_connection().set_trace_callback(statements.append)
    changed = _changed_book(setup, new_schema, renames)
    if not small:
        # Renamed where it is, not made again: no table dropped, none made beside it.
        assert not [statement for statement in statements if "DROP TABLE" in statement or "_velmora_" in statement]
    close_connection()
    monkeypatch.setattr(settings, "database_path", tmp_path / "by-hand.sqlite3")
    assert changed == _changed_book(setup, new_schema, by_hand=by_hand)
    assert changed["rows"][0][:3] == (3, "Dune", "0441013597")
