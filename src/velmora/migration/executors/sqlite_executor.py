"""Executors that keep application classes as tables of the framework's SQLite database.

A class becomes a table named after the class, with an ``INTEGER PRIMARY KEY`` column (``id``,
or ``_id``, ``__id``, ... where a property takes that name, see ``names.key_column``) and one
column per schema property, typed after the property's JSON type:

=================  ==============================
JSON type          column
=================  ==============================
string             TEXT
integer            INTEGER
number             REAL
boolean            INTEGER (0 or 1)
object, array      TEXT holding the JSON text
no type, null      TEXT
=================  ==============================

A property may list several types (``["integer", "null"]``); the first one that is not
``"null"`` decides. Columns are nullable: ``required`` is not enforced by the table, so a
column can be added to a table that already holds rows.

``create_class``, ``update_class`` and ``delete_class`` check their class and property names at
once and buffer the change; ``flush_buffer`` carries the buffered changes out, in order, inside
one ``transaction_scope`` (joining the migration run's transaction when there is one), and so do
``register_schemas`` and reading ``connection``. An update makes the change between its old
and new schema: it adds new columns in place and rebuilds the table (rename renamed columns in
place, create a new table, copy the kept columns, drop the old one, rename the new one, make its
indexes and triggers again, check the foreign keys) when columns are dropped, renamed or
change type; a column neither schema names stays as it is. A table of at most ``_COPY_ROWS``
rows is copied to a temporary table and made again under its own name instead of renamed, and
columns are added to such a table, when it has no index or trigger and is as this executor made
it, the same way: each ``ALTER TABLE`` makes SQLite parse its whole schema again, which costs
milliseconds a statement with a few thousand tables; the table ends the same. A table that does not have what
the old schema says of a property the update touches (the column to add is there already, the
one to drop or retype is not) is refused. Rows and their ids survive; a type change that some stored
value would not survive exactly (the text ``'many'``, ``'007'`` or a 30-digit number into an
INTEGER column, ``2.5`` into INTEGER) is refused rather than silently turned into something
else: a value is converted only when converting it back gives it again.

Class and property names are table and column names as they are, always quoted (see
``names``); values reach SQL only as parameters. A data step runs its own statements with
``execute`` (``?`` placeholders, the same on PostgreSQL) or on ``connection``.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from typing import Any

from velmora.migration.base_migration_schemas import BaseMigrationSchemas, MigrationSchemas
from velmora.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from velmora.migration.executors.column_kinds import (
    JSON,
    UNTYPED,
    ClassReferences,
    UnknownType,
    property_kind,
    schema_references,
)
from velmora.migration.executors.names import (
    KEY_COLUMN,
    REBUILD_PREFIX,
    check_name,
    check_table_name,
    fold,
    key_column,
    quote,
)
from velmora.migration.executors.table_changes import ColumnChange, TableChangeBuffer
from velmora_data.data_step_connection import SQLiteDataStepConnection, relays_data_step_calls
from velmora_data.database import Connection, get_connection
from velmora_data.portable_sql import fetched_rows, portable_statement
from velmora_data.transactions import transaction_scope
from velmora_utils.models.data_models.schema import ObjectSchema

# A statement a data step runs through ``execute`` is refused naming the data step's file.
relays_data_step_calls(__file__)

#: The column type of each kind of property (see ``column_kinds``).
COLUMN_TYPES: Mapping[str, str] = {
    "string": "TEXT",
    "integer": "INTEGER",
    "number": "REAL",
    "boolean": "INTEGER",
    "object": "TEXT",
    "array": "TEXT",
    JSON: "TEXT",
    UNTYPED: "TEXT",
}


def _table_name(class_name: object) -> str:
    return check_table_name(class_name)


def table_columns(class_name: str, schema: ObjectSchema, types: Mapping[str, str] = COLUMN_TYPES) -> dict[str, str]:
    """The columns (name to type, in property order) of the table for ``schema``, the primary key
    excluded; ``types`` gives the column type of each kind of property."""
    columns: dict[str, str] = {}
    seen: dict[str, str] = {}
    references: ClassReferences | None = None
    for property_name, spec in schema.properties.items():
        # A non-empty ASCII name without a NUL passes every check of check_name, and folds as
        # ``lower`` does: makemigrations checks every property of every class it reads.
        if type(property_name) is str and property_name and property_name.isascii() and "\x00" not in property_name:
            lowered = property_name.lower()
        else:
            check_name(property_name, f"class {class_name!r}: property name")
            lowered = fold(property_name)
        if lowered in seen:
            raise ValueError(
                f"class {class_name!r}: properties {seen[lowered]!r} and {property_name!r} would be "
                "the same column (column names ignore case)"
            )
        seen[lowered] = property_name
        declared = spec.get("type") if type(spec) is dict else None
        if type(declared) is not str and references is None:
            # Only a property without a single type can need the class's own file read.
            references = schema_references(schema)
        try:
            columns[property_name] = types[property_kind(spec, references)]
        except UnknownType as error:
            raise ValueError(f"class {class_name!r}, property {property_name!r}: {error}") from None
    return columns


class SQLiteSchemaWork(TableChangeBuffer):
    """The SQL shared by both SQLite executors: buffering, and carrying the buffer out."""

    def _table_name(self, class_name: str) -> str:
        return _table_name(class_name)

    def _table_columns(self, table: str, schema: ObjectSchema) -> dict[str, str]:
        return table_columns(table, schema)

    @property
    def connection(self) -> SQLiteDataStepConnection:
        """The framework database connection, for data migrations to run their statements on.

        Buffered class changes are carried out first, so a data step sees the tables as the
        steps before it left them. The executor managers flush before every data step they
        apply, but not while they revert, where this is what keeps a data step's ``backward``
        in step with the reverted schema. It is a view that refuses to begin or end a
        transaction: the run's work commits or rolls back as a whole.
        """
        self._flush()
        return SQLiteDataStepConnection(get_connection())

    def execute(self, sql: str, params: Sequence[object] = ()) -> list[tuple[Any, ...]]:
        """Run one statement of a data step; returns the rows it gives as tuples (an empty list for
        a statement that gives none).

        Each ``?`` of ``sql`` stands for one value of ``params`` (a list or a tuple), in order, on
        SQLite and PostgreSQL alike, so a data step written with it runs on either database. It
        runs on ``connection``: buffered class changes are carried out first, and a statement that
        would begin or end a transaction is refused.
        """
        statement, parameters = portable_statement(sql, params, "sqlite")
        return fetched_rows(self.connection.execute(statement, parameters))

    def _flush(self) -> None:
        if not self._buffer:
            return
        # A flush of one table created or dropped is one statement: inside the run's transaction
        # SQLite undoes it alone if it fails, so it needs no savepoint (the runs flush so after
        # each migration that creates a class).
        one_statement = len(self._buffer) == 1 and self._buffer[0].kind in _ONE_STATEMENT_KINDS
        with transaction_scope(one_statement=one_statement) as connection:
            for change in self._buffer:
                self.change_in_progress = change
                if change.kind == "create":
                    assert change.columns is not None
                    _create_table(connection, change.table, change.columns, key_column(change.columns))
                elif change.kind == "update":
                    assert change.change is not None
                    _update_keyed_table(connection, change.table, change.change)
                elif change.kind == "rename":
                    assert change.new_table is not None
                    _rename_table(connection, change.table, change.new_table)
                else:
                    connection.execute(f"DROP TABLE {quote(change.table)}")
        # Cleared only once the work is done: a failed flush keeps its buffer for inspection,
        # and its work was rolled back with the scope.
        self.change_in_progress = None
        self._buffer.clear()

    def _register(self) -> None:
        # Called once per module at the end of a run's passes; reverting never flushes, so the
        # work of the backward pass is carried out here at the latest.
        self._flush()
        self.schemas.compile_buffered_classes()


#: The buffered changes that are carried out by one statement.
_ONE_STATEMENT_KINDS = frozenset({"create", "delete"})


def _column_definitions(columns: Mapping[str, str], key: str) -> str:
    definitions = [f"{quote(key)} INTEGER PRIMARY KEY"]
    definitions += [f"{quote(name)} {sql_type}" for name, sql_type in columns.items()]
    return ", ".join(definitions)


def _create_table(connection: Connection, table: str, columns: Mapping[str, str], key: str) -> None:
    connection.execute(f"CREATE TABLE {quote(table)} ({_column_definitions(columns, key)})")


def existing_columns(connection: Connection, table: str) -> dict[str, str]:
    """The columns of ``table`` as it is in the database (name to declared type), its primary key
    excluded."""
    return _table_layout(connection, table)[1]


def table_key(connection: Connection, table: str) -> str:
    """The name of the primary key column of ``table`` as it is in the database."""
    return _table_layout(connection, table)[0]


def _table_layout(connection: Connection, table: str) -> tuple[str, dict[str, str]]:
    # The key is read from the table, not from a schema, so that a table whose history differs
    # from the migrations' (an older key name, a hand-made table) is changed as it is.
    rows = connection.execute(f"PRAGMA table_info({quote(table)})").fetchall()
    if not rows:
        raise LookupError(f"table {table!r} does not exist in the database")
    keys = [name for _, name, _, _, _, pk in rows if pk]
    if len(keys) == 1:
        key = keys[0]
    else:
        # No single key column: a table not made by the executors; its column named so is the key.
        key = next((name for _, name, *_ in rows if fold(name) == KEY_COLUMN), KEY_COLUMN)
    return key, {name: declared.upper() for _, name, declared, *_ in rows if name != key}


def _update_keyed_table(connection: Connection, table: str, change: ColumnChange) -> None:
    """Make ``change`` to ``table``, its primary key renamed in place where the new schema's
    properties name it otherwise (see ``ColumnChange.key_renames``)."""
    try:
        key, current = _table_layout(connection, table)
    except LookupError:
        raise change.missing_table(table) from None
    before, after = change.key_renames(table, key, {fold(name): name for name in current})
    for old_name, new_name in before:
        _rename_key(connection, table, old_name, new_name)
    _update_table(connection, table, change)
    for old_name, new_name in after:
        _rename_key(connection, table, old_name, new_name)


def _rename_key(connection: Connection, table: str, old_name: str, new_name: str) -> None:
    """Rename the primary key column ``old_name`` of ``table`` to ``new_name``, rows kept."""
    if not _rename_key_through_copy(connection, table, old_name, new_name):
        connection.execute(f"ALTER TABLE {quote(table)} RENAME COLUMN {quote(old_name)} TO {quote(new_name)}")


def _mentioned_elsewhere(connection: Connection, table: str) -> bool:
    """Whether the text of a schema entry of another table (a view, a trigger, a table whose
    foreign key refers to it) may name ``table``.

    The entries whose text holds the name (SQLite's lower() folds A to Z, as SQLite compares
    names) are read, then each is asked whether the name stands there as a word of its own,
    quoted or not: a longer name that merely holds it (``ReceiptRule`` in ``ReceiptRuleSet``)
    does not count. A character other than A to Z, digits, ``_`` and ``$`` is taken for the end
    of a word, which it may not be for SQLite: a doubt counts as a mention.
    """
    candidates = connection.execute(
        "SELECT sql FROM (SELECT tbl_name, sql FROM sqlite_master UNION ALL "
        "SELECT tbl_name, sql FROM sqlite_temp_master) WHERE tbl_name <> ? COLLATE NOCASE "
        "AND instr(lower(sql), lower(?)) > 0",
        (table, table),
    ).fetchall()
    if not candidates:
        return False
    # The name as it stands in a text, bare or inside each kind of quotes (a quote in it doubled).
    spellings = {table, table.replace('"', '""'), table.replace("'", "''"), table.replace("`", "``")}
    spellings.add(table.replace("]", "]]"))
    word = re.compile(
        "|".join(rf"(?<![A-Za-z0-9_$]){re.escape(spelling)}(?![A-Za-z0-9_$])" for spelling in spellings),
        re.IGNORECASE | re.ASCII,
    )
    return any(word.search(sql) for (sql,) in candidates)


def _rename_key_through_copy(connection: Connection, table: str, old_name: str, new_name: str) -> bool:
    """Rename the key through a copy, when that gives the very table that ``ALTER TABLE ... RENAME
    COLUMN`` would, at less cost (see ``_COPY_ROWS``); returns whether it did.

    The rename rewrites every text of the schema that names the column: the table's own
    definition, and its indexes, triggers, the views and other tables' foreign keys that name
    it. So only a small table that this executor made as it is (its definition the text
    ``_create_table`` writes) and that no other entry of the schema mentions at all is copied,
    and only while foreign keys are not enforced; its definition becomes the one the rename
    would leave.
    """
    (enforced,) = connection.execute("PRAGMA foreign_keys").fetchone()
    if enforced:
        return False
    key, current = _table_layout(connection, table)
    if key != old_name:
        return False
    own = connection.execute(
        "SELECT type, sql FROM sqlite_master WHERE tbl_name = ? COLLATE NOCASE "
        "UNION ALL SELECT type, sql FROM sqlite_temp_master WHERE tbl_name = ? COLLATE NOCASE",
        (table, table),
    ).fetchall()
    if own != [("table", f"CREATE TABLE {quote(table)} ({_column_definitions(current, key)})")]:
        return False
    if _mentioned_elsewhere(connection, table) or not _copies_cheaply(connection, table):
        return False
    copy = REBUILD_PREFIX + table
    connection.execute(f"DROP TABLE IF EXISTS temp.{quote(copy)}")
    connection.execute(f"CREATE TEMP TABLE {quote(copy)} ({_column_definitions(current, new_name)})")
    connection.execute(f"INSERT INTO temp.{quote(copy)} SELECT * FROM main.{quote(table)}")
    connection.execute(f"DROP TABLE main.{quote(table)}")
    _refill_from_copy(connection, table, copy, current, new_name)
    return True


def _rename_table(connection: Connection, table: str, new_table: str) -> None:
    """Rename ``table`` in place; SQLite renames what names it (indexes, triggers, views) too."""
    if fold(table) == fold(new_table):
        # SQLite takes a name that differs only in case for another table's: through one of its own.
        interim = REBUILD_PREFIX + table
        connection.execute(f"ALTER TABLE {quote(table)} RENAME TO {quote(interim)}")
        table = interim
    connection.execute(f"ALTER TABLE {quote(table)} RENAME TO {quote(new_table)}")


def _update_table(connection: Connection, table: str, change: ColumnChange) -> None:
    """Make ``change`` to ``table``: add columns in place, or rebuild it to drop, rename or retype.

    Columns the change does not touch keep their name, type and values, even those that
    neither schema names (a column another branch's migration added).
    """
    try:
        current = existing_columns(connection, table)
    except LookupError:
        raise change.missing_table(table) from None
    present = {fold(name): name for name in current}
    change.check(table, present)
    if not change.removed and not any(change.touches(name) for name in change.sources):
        if _add_through_copy(connection, table, current, {name: change.columns[name] for name in change.added}):
            return
        for name in change.added:
            connection.execute(f"ALTER TABLE {quote(table)} ADD COLUMN {quote(name)} {change.columns[name]}")
        return
    # The new table has the new schema's columns in its order, then the columns neither schema has.
    targets: list[tuple[str, str, str | None]] = []
    for name, sql_type in change.columns.items():
        source = change.sources.get(name)
        if source is None:
            targets.append((name, sql_type, None))
        elif change.touches(name):
            targets.append((name, sql_type, present[fold(source)]))
        elif fold(source) in present:
            existing = present[fold(source)]
            targets.append((existing, current[existing], existing))
    consumed = {fold(source) for _, _, source in targets if source is not None}
    consumed |= {fold(name) for name in change.removed}
    targets += [(name, sql_type, name) for name, sql_type in current.items() if fold(name) not in consumed]
    _rebuild_table(connection, table, targets, current)


def _rebuild_table(
    connection: Connection,
    table: str,
    targets: list[tuple[str, str, str | None]],
    current: Mapping[str, str],
) -> None:
    """Rebuild ``table`` with the columns ``targets`` (name, type, and the column it is copied
    from, or ``None`` for a new empty one), rows and ids kept.

    As SQLite's own procedure for schema changes goes: renamed columns are renamed in place
    first (SQLite rewrites the indexes, triggers and views that name them); the table's indexes
    and triggers are noted, a new table is filled and put in the old one's place, the indexes
    and triggers are made again, and the foreign keys that involve the table are checked. An
    index on a column that goes is refused before anything changes, as SQLite refuses to drop
    such a column itself.
    """
    _refuse_enforced_foreign_keys(connection, table)
    targets = _rename_in_place(connection, table, targets, current)
    key, current = _table_layout(connection, table)
    kept = {fold(source) for _, _, source in targets if source is not None}
    _refuse_indexed_drops(connection, table, [name for name in current if fold(name) not in kept])
    for _, sql_type, source in targets:
        if source is not None and current[source] != sql_type:
            _refuse_lossy_cast(connection, table, key, source, current[source], sql_type)
    dependents = connection.execute(
        "SELECT sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND tbl_name = ? COLLATE NOCASE "
        "AND sql IS NOT NULL ORDER BY type, rowid",
        (table,),
    ).fetchall()

    new_table = REBUILD_PREFIX + table
    connection.execute(f"DROP TABLE IF EXISTS {quote(new_table)}")
    # A small table is copied through a temporary table and made again under its own name; a
    # larger one is filled anew and renamed into place (see _copies_cheaply).
    new_columns = {name: sql_type for name, sql_type, _ in targets}
    through_copy = _copies_cheaply(connection, table)
    if through_copy:
        connection.execute(f"CREATE TEMP TABLE {quote(new_table)} ({_column_definitions(new_columns, key)})")
    else:
        _create_table(connection, new_table, new_columns, key)
    names = [quote(key)]
    sources = [quote(key)]
    for name, sql_type, source in targets:
        if source is None:
            continue
        names.append(quote(name))
        quoted = quote(source)
        sources.append(quoted if current[source] == sql_type else converted(quoted, current[source], sql_type))
    connection.execute(
        f"INSERT INTO {quote(new_table)} ({', '.join(names)}) "
        f"SELECT {', '.join(sources)} FROM {quote(table)}"
    )
    connection.execute(f"DROP TABLE {quote(table)}")
    if through_copy:
        _refill_from_copy(connection, table, new_table, new_columns, key)
    else:
        _rename_into_place(connection, table, new_table)
    for (definition,) in dependents:
        connection.execute(definition)
    _check_foreign_keys(connection, table)


#: A table of at most this many rows is rebuilt through a copy in a temporary table. Each
#: ``ALTER TABLE`` makes SQLite check and parse again every entry of the schema (a rename about
#: 25 ms with 1,400 tables, an added column about 5 ms), while a ``CREATE TABLE`` or ``DROP
#: TABLE`` of the main schema and anything done to a temporary table costs no such pass; copying
#: this many rows once more costs about as much as one rename.
_COPY_ROWS = 10_000


def _copies_cheaply(connection: Connection, table: str) -> bool:
    """Whether ``table`` holds at most ``_COPY_ROWS`` rows (counting no further)."""
    (rows,) = connection.execute(
        f"SELECT count(*) FROM (SELECT 1 FROM {quote(table)} LIMIT {_COPY_ROWS + 1})"
    ).fetchone()
    return rows <= _COPY_ROWS


def _rename_into_place(connection: Connection, table: str, new_table: str) -> None:
    # Views and other tables' triggers that name the table would make SQLite refuse the rename
    # while the name is missing; the legacy rename leaves them alone, and they name it again
    # once it is back.
    (legacy,) = connection.execute("PRAGMA legacy_alter_table").fetchone()
    connection.execute("PRAGMA legacy_alter_table = ON")
    try:
        connection.execute(f"ALTER TABLE {quote(new_table)} RENAME TO {quote(table)}")
    finally:
        connection.execute(f"PRAGMA legacy_alter_table = {'ON' if legacy else 'OFF'}")


def _refill_from_copy(connection: Connection, table: str, copy: str, columns: Mapping[str, str], key: str) -> None:
    """Make ``table`` (dropped) again with ``columns`` and fill it from the temporary table
    ``copy``, which has the same columns in the same order, then drop the copy. The table's
    definition is the same text as a rename of a new table would leave; views and other tables'
    triggers that name the table name it again once it is back, as after the rename."""
    _create_table(connection, table, columns, key)
    connection.execute(f"INSERT INTO main.{quote(table)} SELECT * FROM temp.{quote(copy)}")
    connection.execute(f"DROP TABLE temp.{quote(copy)}")


def _add_through_copy(connection: Connection, table: str, current: Mapping[str, str], added: Mapping[str, str]) -> bool:
    """Add the columns ``added`` to ``table`` through a copy, when that gives the very table that
    ``ALTER TABLE ... ADD COLUMN`` would, at less cost; returns whether it did.

    Only a small table (see ``_COPY_ROWS``) that this executor made as it is (its definition the
    text ``_create_table`` writes for its columns), with no index or trigger (temporary ones
    included), is copied, and only while foreign keys are not enforced (dropping the table would
    delete its rows first): the definition becomes the text that adding each column in turn
    would leave, the rows and ids are the same and each added column holds NULL.
    """
    if not added:
        return False
    (enforced,) = connection.execute("PRAGMA foreign_keys").fetchone()
    if enforced:
        return False
    entries = connection.execute(
        "SELECT type, sql FROM sqlite_master WHERE tbl_name = ? COLLATE NOCASE "
        "UNION ALL SELECT type, sql FROM sqlite_temp_master WHERE tbl_name = ? COLLATE NOCASE",
        (table, table),
    ).fetchall()
    key = table_key(connection, table)
    expected = f"CREATE TABLE {quote(table)} ({_column_definitions(current, key)})"
    if entries != [("table", expected)] or not _copies_cheaply(connection, table):
        return False
    copy = REBUILD_PREFIX + table
    columns = {**current, **added}
    connection.execute(f"DROP TABLE IF EXISTS temp.{quote(copy)}")
    connection.execute(f"CREATE TEMP TABLE {quote(copy)} ({_column_definitions(columns, key)})")
    empty = ", NULL" * len(added)
    connection.execute(f"INSERT INTO temp.{quote(copy)} SELECT *{empty} FROM main.{quote(table)}")
    connection.execute(f"DROP TABLE main.{quote(table)}")
    _refill_from_copy(connection, table, copy, columns, key)
    return True


def _rename_in_place(
    connection: Connection, table: str, targets: list[tuple[str, str, str | None]], current: Mapping[str, str]
) -> list[tuple[str, str, str | None]]:
    """Rename the columns that ``targets`` copy under another name; returns the targets with
    each such column copied from its new name."""
    renamed = [(index, source, name) for index, (name, _, source) in enumerate(targets) if source not in (None, name)]
    if not renamed:
        return targets
    alter = f"ALTER TABLE {quote(table)} RENAME COLUMN"
    # Through names of their own first, so that two columns can swap names; a column of the
    # table may hold any name, so each interim name is one the table does not have.
    taken = {fold(name) for name in current}
    interim: dict[int, str] = {}
    for index, source, _ in renamed:
        name = f"{REBUILD_PREFIX}{index}"
        while fold(name) in taken:
            name += "_"
        taken.add(fold(name))
        interim[index] = name
        connection.execute(f"{alter} {quote(source)} TO {quote(name)}")
    result = list(targets)
    for index, _, name in renamed:
        connection.execute(f"{alter} {quote(interim[index])} TO {quote(name)}")
        result[index] = (name, targets[index][1], name)
    return result


def _refuse_enforced_foreign_keys(connection: Connection, table: str) -> None:
    # With foreign keys enforced, dropping the old table would delete its rows first, and with
    # them, through ON DELETE CASCADE, the rows that refer to them. Enforcement cannot be turned
    # off inside the run's transaction.
    (enforced,) = connection.execute("PRAGMA foreign_keys").fetchone()
    if enforced:
        raise ValueError(
            f"cannot rebuild table {table!r} while foreign keys are enforced on the connection (PRAGMA "
            "foreign_keys = ON, set by a data migration?): dropping the old table would delete the rows "
            "that refer to it; turn enforcement off again first"
        )


def _refuse_indexed_drops(connection: Connection, table: str, dropped: list[str]) -> None:
    if not dropped:
        return
    gone = {fold(name) for name in dropped}
    indexes = connection.execute(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? COLLATE NOCASE AND sql IS NOT NULL",
        (table,),
    ).fetchall()
    for (index,) in indexes:
        for row in connection.execute(f"PRAGMA index_xinfo({quote(index)})").fetchall():
            column = row[2]
            if isinstance(column, str) and fold(column) in gone:
                raise ValueError(
                    f"cannot drop column {table}.{column}: the index {index!r} uses it; drop the index first "
                    "(for example in a data migration)"
                )


def _check_foreign_keys(connection: Connection, table: str) -> None:
    """Refuse the rebuild when a foreign key of the table, or one that refers to it, no longer holds."""
    import sqlite3  # loaded with the first connection, which this one is not

    # One query for the foreign keys of every table, in the schema's order (a PRAGMA
    # foreign_key_list per table, for each rebuilt table, grows with the square of the tables);
    # only a table whose definition has the keyword REFERENCES (LIKE ignores its case) has any.
    referring = [
        name
        for name, parent in connection.execute(
            'SELECT m.name, f."table" FROM sqlite_master AS m JOIN pragma_foreign_key_list(m.name) AS f '
            "WHERE m.type = 'table' AND m.sql LIKE '%references%' ORDER BY m.rowid"
        ).fetchall()
        if fold(parent) == fold(table)
    ]
    for name in dict.fromkeys([table, *referring]):
        try:
            violation = connection.execute(f"PRAGMA foreign_key_check({quote(name)})").fetchone()
        except sqlite3.OperationalError as error:
            raise ValueError(f"cannot rebuild table {table!r}: a foreign key no longer fits ({error})") from error
        if violation is not None:
            raise ValueError(
                f"cannot rebuild table {table!r}: the row with rowid {violation[1]} of table {violation[0]!r} refers "
                f"to table {violation[2]!r}, which has no row for it any more"
            )


#: The largest whole number up to which REAL holds every whole number exactly (2**53).
_EXACT_WHOLE_REAL = 2**53


def converted(source: str, old_type: str, new_type: str) -> str:
    """The SQL of the value ``source`` (a quoted column, or an expression) converted from
    ``old_type`` to ``new_type``. A whole REAL becomes the text of the whole number ('1965',
    not '1965.0'), so that text holding a whole number comes back as it was."""
    if old_type == "REAL" and new_type == "TEXT":
        whole = f"{source} = CAST({source} AS INTEGER) AND abs({source}) <= {_EXACT_WHOLE_REAL}"
        return f"(CASE WHEN {whole} THEN CAST(CAST({source} AS INTEGER) AS TEXT) ELSE CAST({source} AS TEXT) END)"
    return f"CAST({source} AS {new_type})"


def _kept_exactly(column: str, old_type: str, new_type: str) -> str:
    """SQL that is true for a stored value of ``column`` that the change of type keeps exactly.

    A value is kept when converting it back gives it again, so that reverting the change
    restores it: the text '12' becomes 12 and back '12', while '007', ' 12', '1.50' and a
    30-digit number (which INTEGER cannot hold, and REAL only rounded) would not come back as
    they were. A value stored as text stays itself in a TEXT column. Both sides of ``IS`` have
    the column's affinity, or none, so they compare without a further conversion.
    """
    c = quote(column)
    if old_type not in ("TEXT", "INTEGER", "REAL"):
        # A column of another declared type (not one this executor makes): CAST decides.
        return f"CAST({c} AS {new_type}) IS {c}"
    back = f"{converted(converted(c, old_type, new_type), new_type, old_type)} IS {c}"
    return f"(typeof({c}) = 'text' OR {back})" if new_type == "TEXT" else back


def _refuse_lossy_cast(
    connection: Connection, table: str, key: str, column: str, old_type: str, new_type: str
) -> None:
    # CAST turns what it cannot convert into 0 or cuts it ('many' -> 0, 2.5 -> 2, '007' -> 7); a
    # change is made only when every stored value survives it (see _kept_exactly).
    source = quote(column)
    row = connection.execute(
        f"SELECT {quote(key)}, {source} FROM {quote(table)} "
        f"WHERE {source} IS NOT NULL AND NOT {_kept_exactly(column, old_type, new_type)} "
        f"ORDER BY {quote(key)} LIMIT 1"
    ).fetchone()
    if row is not None:
        raise ValueError(
            f"cannot change column {table}.{column} from {old_type or 'no type'} to {new_type}: "
            f"the row with {key} {row[0]} holds {row[1]!r}, which would not survive the conversion "
            "exactly; change or clear such values first (for example in a data migration)"
        )


class SQLiteMigrationExecutor(SQLiteSchemaWork, BaseMigrationExecutor):
    """Applies class changes to tables of the framework's SQLite database.

    ``schemas`` (a new ``MigrationSchemas`` by default) follows every class change at once;
    ``register_schemas`` compiles it. The connection is the framework's, so the tables change
    in the same transaction as the migration store's records.
    """

    def __init__(self, schemas: BaseMigrationSchemas | None = None) -> None:
        super().__init__(schemas if schemas is not None else MigrationSchemas())
        self._buffer = []

    def flush_buffer(self) -> None:
        self._flush()

    def register_schemas(self) -> None:
        """Carry out buffered class changes, then compile the registry's registrations."""
        self._register()


class AsyncSQLiteMigrationExecutor(SQLiteSchemaWork, AsyncBaseMigrationExecutor):
    """The asynchronous twin of ``SQLiteMigrationExecutor``.

    SQLite calls are quick local file operations, so the awaited operations run them directly
    on the event loop.
    """

    def __init__(self, schemas: BaseMigrationSchemas | None = None) -> None:
        super().__init__(schemas if schemas is not None else MigrationSchemas())
        self._buffer = []

    async def flush_buffer(self) -> None:
        self._flush()

    async def register_schemas(self) -> None:
        """Carry out buffered class changes, then compile the registry's registrations."""
        self._register()
