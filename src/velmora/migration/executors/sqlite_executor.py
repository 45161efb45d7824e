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
and new schema: it renames and adds columns in place (``ALTER TABLE ... RENAME COLUMN`` and
``ADD COLUMN``: the rows stay, and SQLite rewrites the indexes, triggers and views that name a
column) and rebuilds the table (rename renamed columns in place, create a new table, copy the
kept columns, drop the old one, rename the new one, make its indexes and triggers again, check
the foreign keys) when columns are dropped or change type; a column neither schema names stays
as it is. A table of at most ``_COPY_ROWS`` rows is copied to a temporary table and made again
under its own name instead of renamed, and columns are renamed and added in such a table, when
it has no index or trigger, nothing else in the schema names it and it is as this executor made
it, the same way: each ``ALTER TABLE`` makes SQLite parse its whole schema again, which costs
milliseconds a statement with a few thousand tables; the table ends the same. A table that does
not have what the old schema says of a property the update touches (the column to add is there already, the
one to drop or retype is not) is refused. Rows and their ids survive; a type change that some stored
value would not survive exactly (the text ``'many'``, ``'007'`` or a 30-digit number into an
INTEGER column, ``2.5`` into INTEGER) is refused rather than silently turned into something
else: a value is converted only when converting it back gives it again. The rule is
``value_forms``'s, the same as PostgreSQL's, run in Python functions registered on the connection;
it also tells the kinds that share a column type (INTEGER: integer, boolean; TEXT: text, JSON)
apart by the schemas, so a string property becoming an object is checked too.

Class and property names are table and column names as they are, always quoted (see
``names``); values reach SQL only as parameters. A data step runs its own statements with
``execute`` (``?`` placeholders, the same on PostgreSQL) or on ``connection``.
"""

from __future__ import annotations

import re
from collections.abc import Mapping, Sequence
from typing import Any

from velmora.migration.base_migration_schemas import BaseMigrationSchemas, MigrationSchemas
from velmora.migration.executors import value_forms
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

    def _table_kinds(self, table: str, schema: ObjectSchema) -> dict[str, str]:
        # INTEGER holds integers and booleans, TEXT text and JSON: the schemas tell them apart.
        return table_columns(table, schema, value_forms.VALUE_CLASSES)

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
    """Rename the primary key column ``old_name`` of ``table`` to ``new_name``, rows kept: through
    a copy where that gives the same table (see ``_change_through_copy``), else in place."""
    key, current = _table_layout(connection, table)
    if key == old_name and _change_through_copy(connection, table, current, {}, {}, new_key=new_name):
        return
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


def _rename_table(connection: Connection, table: str, new_table: str) -> None:
    """Rename ``table`` in place; SQLite renames what names it (indexes, triggers, views) too."""
    if fold(table) == fold(new_table):
        # SQLite takes a name that differs only in case for another table's: through one of its own.
        interim = REBUILD_PREFIX + table
        connection.execute(f"ALTER TABLE {quote(table)} RENAME TO {quote(interim)}")
        table = interim
    connection.execute(f"ALTER TABLE {quote(table)} RENAME TO {quote(new_table)}")


def _update_table(connection: Connection, table: str, change: ColumnChange) -> None:
    """Make ``change`` to ``table``: rename and add columns in place, or rebuild it to drop or retype.

    Columns the change does not touch keep their name, type and values, even those that
    neither schema names (a column another branch's migration added).
    """
    try:
        current = existing_columns(connection, table)
    except LookupError:
        raise change.missing_table(table) from None
    present = {fold(name): name for name in current}
    change.check(table, present)
    renames = None if change.removed else _renames_only(change, present, current)
    if renames is not None:
        added = {name: change.columns[name] for name in change.added}
        if _change_through_copy(connection, table, current, renames, added):
            return
        _rename_columns(connection, table, renames, current)
        for name, sql_type in added.items():
            connection.execute(f"ALTER TABLE {quote(table)} ADD COLUMN {quote(name)} {sql_type}")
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
    _rebuild_table(connection, table, targets, current, _value_changes(change, present, current))


def _rebuild_table(
    connection: Connection,
    table: str,
    targets: list[tuple[str, str, str | None]],
    current: Mapping[str, str],
    changes: Mapping[str, tuple[str | None, str]] | None = None,
) -> None:
    """Rebuild ``table`` with the columns ``targets`` (name, type, and the column it is copied
    from, or ``None`` for a new empty one), rows and ids kept. ``changes`` gives the value classes
    (old, new) of each target whose values convert (see ``_value_changes``); without it, those
    whose column type changes convert, by their column types.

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
    if changes is None:
        changes = {
            name: (_declared_class(current[source]), _declared_class(sql_type) or value_forms.TEXT)
            for name, sql_type, source in targets
            if source is not None and current[source] != sql_type
        }
    # The run holds SQLite's write lock from its BEGIN IMMEDIATE to its end: no other connection
    # writes between this check and the copy below.
    _register_value_functions(connection)
    for name, sql_type, source in targets:
        if source is not None and name in changes:
            _refuse_lossy_cast(connection, table, key, source, current[source], sql_type, changes[name])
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
        sources.append(converted(quoted, current[source], sql_type, changes[name]) if name in changes else quoted)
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


def _renames_only(
    change: ColumnChange, present: Mapping[str, str], current: Mapping[str, str]
) -> dict[str, str] | None:
    """The columns of the table that ``change`` renames (name in the table to new name), when it
    only renames columns, each keeping its type and the type it has in the table; None when it
    retypes one (its values are then converted by a rebuild).

    ``present`` maps each column name of the table, lower-cased, to its name; ``current`` maps
    it to its type."""
    renames: dict[str, str] = {}
    for name, source in change.sources.items():
        if not change.touches(name):
            continue
        existing = present[fold(source)]
        if change.retypes(name) or current[existing] != change.columns[name]:
            return None
        if existing != name:
            renames[existing] = name
    return renames


def _rename_columns(connection: Connection, table: str, renames: Mapping[str, str], current: Mapping[str, str]) -> None:
    """Rename the columns of ``table`` in place (name in the table to new name) with ``ALTER TABLE
    ... RENAME COLUMN``: the rows stay where they are, and SQLite rewrites the definition and the
    indexes, triggers, views and foreign keys that name a column.

    Each ``ALTER TABLE`` makes SQLite parse its whole schema again, so a column goes straight to
    its new name whenever no other column holds that name; only columns that swap names (or go
    round in a longer cycle) pass through an interim name, one the table does not have.
    """
    # The column that holds each name now, lower-cased as SQLite compares names.
    holders = {fold(name): name for name in current}
    taken = set(holders)
    pending = dict(renames)
    alter = f"ALTER TABLE {quote(table)} RENAME COLUMN"
    while pending:
        ready = [old for old, new in pending.items() if holders.get(fold(new)) in (None, old)]
        if ready:
            old = ready[0]
            new = pending.pop(old)
        else:
            # Every target is held by another column still to be renamed: a cycle, broken by
            # moving one of them out of the way first.
            old, target = next(iter(pending.items()))
            new = f"{REBUILD_PREFIX}{len(taken)}"
            while fold(new) in taken:
                new += "_"
            del pending[old]
            pending[new] = target
        connection.execute(f"{alter} {quote(old)} TO {quote(new)}")
        del holders[fold(old)]
        holders[fold(new)] = new
        taken.add(fold(new))


def _change_through_copy(
    connection: Connection,
    table: str,
    current: Mapping[str, str],
    renames: Mapping[str, str],
    added: Mapping[str, str],
    *,
    new_key: str | None = None,
) -> bool:
    """Rename the columns ``renames`` of ``table`` (and its key to ``new_key``, when given) and add
    the columns ``added`` through a copy, when that gives the very table that ``ALTER TABLE ...
    RENAME COLUMN`` and ``ADD COLUMN`` would, at less cost; returns whether it did.

    Only a small table (see ``_COPY_ROWS``) that this executor made as it is (its definition the
    text ``_create_table`` writes for its columns), with no index or trigger (temporary ones
    included), is copied, and only while foreign keys are not enforced (dropping the table would
    delete its rows first); a table that another entry of the schema may name (a view, a
    trigger, a foreign key, whose text a rename would rewrite) is renamed in place. The
    definition becomes the text that renaming and adding each column in turn would leave (a
    renamed column keeps its place, added ones come last), the rows and ids are the same and
    each added column holds NULL.
    """
    if not added and not renames and new_key is None:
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
    if entries != [("table", expected)] or not _keys_span_few_rows(connection, table, key):
        return False
    if (renames or new_key is not None) and _mentioned_elsewhere(connection, table):
        return False
    copy = REBUILD_PREFIX + table
    columns = {renames.get(name, name): sql_type for name, sql_type in current.items()}
    columns.update(added)
    key = new_key if new_key is not None else key
    connection.execute(f"DROP TABLE IF EXISTS temp.{quote(copy)}")
    connection.execute(f"CREATE TEMP TABLE {quote(copy)} ({_column_definitions(columns, key)})")
    empty = ", NULL" * len(added)
    connection.execute(f"INSERT INTO temp.{quote(copy)} SELECT *{empty} FROM main.{quote(table)}")
    connection.execute(f"DROP TABLE main.{quote(table)}")
    _refill_from_copy(connection, table, copy, columns, key)
    return True


def _keys_span_few_rows(connection: Connection, table: str, key: str) -> bool:
    """Whether the keys of ``table`` lie within ``_COPY_ROWS`` of each other, so that it holds at
    most that many rows: read off the ends of the key's index, where counting would read every
    row up to the limit (about as long as the rename it would save on a large table). A small
    table with keys far apart is taken for a large one and changed in place, which ends the same."""
    # Each end in a query of its own: SQLite reads a lone min() or max() off the index.
    ends = f"(SELECT max({quote(key)}) FROM {quote(table)}) - (SELECT min({quote(key)}) FROM {quote(table)})"
    (span,) = connection.execute(f"SELECT {ends}").fetchone()
    return span is None or span < _COPY_ROWS


def _rename_in_place(
    connection: Connection, table: str, targets: list[tuple[str, str, str | None]], current: Mapping[str, str]
) -> list[tuple[str, str, str | None]]:
    """Rename the columns that ``targets`` copy under another name; returns the targets with
    each such column copied from its new name."""
    renamed = [(index, source, name) for index, (name, _, source) in enumerate(targets) if source not in (None, name)]
    if not renamed:
        return targets
    _rename_columns(connection, table, {source: name for _, source, name in renamed}, current)
    result = list(targets)
    for index, _, name in renamed:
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


#: The value class (``value_forms``) of the column types this executor makes; a declared type of
#: another name (a table not made here) has none: CAST converts it, as SQLite would.
_DECLARED_CLASSES: Mapping[str, str] = {
    "TEXT": value_forms.TEXT,
    "INTEGER": value_forms.INTEGER,
    "REAL": value_forms.NUMBER,
}


def _declared_class(declared: str) -> str | None:
    return _DECLARED_CLASSES.get(declared)


def _value_changes(
    change: ColumnChange, present: Mapping[str, str], current: Mapping[str, str]
) -> dict[str, tuple[str | None, str]]:
    """The value classes (old, new) of each column of ``change`` whose values convert, by its new
    name. The old class is the old schema's where the table's column has that class's type (an
    INTEGER column of a boolean property), else the column type's."""
    result: dict[str, tuple[str | None, str]] = {}
    for name, source in change.sources.items():
        if not change.retypes(name):
            continue
        declared = current[present[fold(source)]]
        new_class = change.kinds.get(name) or _declared_class(change.columns[name]) or value_forms.TEXT
        old_class = change.old_kinds.get(source)
        if old_class is None or COLUMN_TYPES[_KIND_OF_CLASS[old_class]] != declared:
            old_class = _declared_class(declared)
        if old_class != new_class or declared != change.columns[name]:
            result[name] = (old_class, new_class)
    return result


#: A column kind of each value class, for its column type.
_KIND_OF_CLASS = {value_class: kind for kind, value_class in reversed(value_forms.VALUE_CLASSES.items())}


def _sqlite_convert(value: Any, source: str, target: str) -> Any:
    if value is None:
        return None
    try:
        return value_forms.convert(value, source, target)
    except value_forms.Refused:
        # Only after the check, which refuses such a value first; the copy never sees one.
        return value


def _sqlite_kept(value: Any, source: str, target: str) -> int:
    return 1 if value is None or value_forms.kept(value, source, target) else 0


def _register_value_functions(connection: Connection) -> None:
    """The conversion rule (``value_forms``) as SQL functions of ``connection``: what SQL cannot say
    (the canonical text of a number or a JSON value) is said in Python, in the run's process."""
    connection.create_function("velmora_converted", 3, _sqlite_convert, deterministic=True)
    connection.create_function("velmora_kept", 3, _sqlite_kept, deterministic=True)


def converted(source: str, old_type: str, new_type: str, classes: tuple[str | None, str] | None = None) -> str:
    """The SQL of the value ``source`` (a quoted column, or an expression) converted from a column
    of ``old_type`` to one of ``new_type``, the value classes ``classes`` (old, new) by the rule of
    ``value_forms``; without a class for the old type (a type not made here), CAST converts it."""
    if classes is None:
        classes = (_declared_class(old_type), _declared_class(new_type) or value_forms.TEXT)
    old_class, new_class = classes
    if old_class is None:
        return f"CAST({source} AS {new_type})"
    plain = _PLAIN_CONVERSIONS.get((old_class, new_class))
    if plain is not None:
        return plain.format(s=source)
    return f"velmora_converted({source}, '{old_class}', '{new_class}')"


#: The conversions that plain SQL makes as ``value_forms`` does, for every value the check keeps
#: (canonical integer text, a whole number, a double that holds the integer, 0 and 1 for
#: booleans): these run without the connection's functions, so that ``migrate --sql`` prints
#: statements any SQLite can run. The canonical text of a number and JSON texts need
#: ``velmora_converted``.
_PLAIN_CONVERSIONS: dict[tuple[str, str], str] = {
    (value_forms.TEXT, value_forms.INTEGER): "CAST({s} AS INTEGER)",
    (value_forms.TEXT, value_forms.NUMBER): (
        "(CASE {s} WHEN 'Infinity' THEN 9e999 WHEN '-Infinity' THEN -9e999 ELSE CAST({s} AS REAL) END)"
    ),
    (value_forms.TEXT, value_forms.BOOLEAN): (
        "(CASE lower({s}) WHEN 'true' THEN 1 WHEN '1' THEN 1 WHEN 'false' THEN 0 WHEN '0' THEN 0 END)"
    ),
    (value_forms.INTEGER, value_forms.TEXT): "CAST({s} AS TEXT)",
    (value_forms.INTEGER, value_forms.NUMBER): "CAST({s} AS REAL)",
    (value_forms.INTEGER, value_forms.BOOLEAN): "{s}",
    (value_forms.NUMBER, value_forms.INTEGER): "CAST({s} AS INTEGER)",
    (value_forms.NUMBER, value_forms.BOOLEAN): "CAST({s} AS INTEGER)",
    (value_forms.BOOLEAN, value_forms.TEXT): "(CASE {s} WHEN 1 THEN 'true' WHEN 0 THEN 'false' END)",
    (value_forms.BOOLEAN, value_forms.INTEGER): "{s}",
    (value_forms.BOOLEAN, value_forms.NUMBER): "CAST({s} AS REAL)",
}


def _kept_exactly(column: str, old_type: str, new_type: str, classes: tuple[str | None, str] | None = None) -> str:
    """SQL that is true for a stored value of ``column`` that the change of type keeps exactly.

    A value is kept when converting it back gives it again, so that reverting the change
    restores it (``value_forms``): the text '12' becomes 12 and back '12', while '007', ' 12',
    '12.0' and a 30-digit number would not come back as they were. The functions of
    ``_register_value_functions`` must be registered on the connection.
    """
    c = quote(column)
    if classes is None:
        classes = (_declared_class(old_type), _declared_class(new_type) or value_forms.TEXT)
    old_class, new_class = classes
    if old_class is None:
        # A column of another declared type (not one this executor makes): CAST decides.
        return f"CAST({c} AS {new_type}) IS {c}"
    return f"velmora_kept({c}, '{old_class}', '{new_class}')"


def _refuse_lossy_cast(
    connection: Connection,
    table: str,
    key: str,
    column: str,
    old_type: str,
    new_type: str,
    classes: tuple[str | None, str] | None = None,
) -> None:
    # A change is made only when every stored value survives it (see _kept_exactly); the
    # refusal names the first row that holds one that would not, and the form that would pass.
    source = quote(column)
    row = connection.execute(
        f"SELECT {quote(key)}, {source} FROM {quote(table)} "
        f"WHERE {source} IS NOT NULL AND NOT {_kept_exactly(column, old_type, new_type, classes)} "
        f"ORDER BY {quote(key)} LIMIT 1"
    ).fetchone()
    if row is not None:
        old_class, new_class = classes or (None, value_forms.TEXT)
        reason = (
            f" ({value_forms.refusal(row[1], old_class, new_class)})" if old_class is not None else ""
        )
        raise ValueError(
            f"cannot change column {table}.{column} from {old_type or 'no type'} to {new_type}: "
            f"the row with {key} {row[0]} holds {row[1]!r}, which would not survive the conversion "
            f"exactly{reason}; change or clear such values first (for example in a data migration)"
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
