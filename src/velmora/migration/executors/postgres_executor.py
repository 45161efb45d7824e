"""Executors that keep application classes as tables of a PostgreSQL framework database.

They are the SQLite executors' counterparts for ``settings.database_url``: a class becomes a
table named after the class, with a primary key (``bigint``, filled from an identity when an
insert leaves it out; named ``id``, or ``_id``, ``__id``, ... where a property takes that name,
see ``names.key_column``) and one column per schema property, in the native type of the
property's JSON type:

=================  ==================
JSON type          column
=================  ==================
string             text
integer            bigint
number             double precision
boolean            boolean
object, array      jsonb
no type, null      text
=================  ==================

A property may list several types (``["integer", "null"]``); the first one that is not
``"null"`` decides. Columns are nullable. Class and property names are table and column names
as they are and pass the same checks as on SQLite (see ``names``), so that one set of migration
files migrates either database; a name must also fit PostgreSQL's limit of 63 bytes (in UTF-8),
which would otherwise cut it short.

``create_class``, ``update_class`` and ``delete_class`` check their names at once and buffer the
change; ``flush_buffer`` carries the buffered changes out, in order, inside one transaction
scope (joining the migration run's transaction when there is one), and so do
``register_schemas`` and, for the synchronous executor, reading ``connection``. DDL is
transactional on PostgreSQL, so the run's schema changes, data steps and store records commit
or roll back together. An update makes the change between its old and new schema to the table, in
place: it drops the columns that went, renames those renamed (or whose name changed only in
case), retypes those whose type changed (``ALTER COLUMN ... TYPE ... USING``) and adds the new
ones; a column neither schema names stays as it is.
Rows and their ids stay. A type change that some stored value would not survive exactly (the
text ``'many'``, ``'007'`` or ``' 12'`` into ``bigint``, a 30-digit text into ``double precision``,
``2.5`` into ``bigint``; text becomes a number or a boolean only in the form the new type gives
back, so reverting restores it) is refused, naming a row that holds such a
value where it can be found before converting, rather than silently turned into something else.
The rule is ``value_forms``'s, the same as SQLite's (the guide's conversion table); the check runs
under a SHARE lock on the table, held until the change, so that no writer slips a value past it.

Identifiers reach SQL only through ``psycopg.sql.Identifier``, values only as parameters or
``psycopg.sql.Literal``. A statement that holds an identifier is sent without parameters: psycopg
reads every ``%`` of a statement sent with parameters as the start of a placeholder, the ``%`` of
a quoted name (``"a%b"``, ``"%s"``) too. A data step runs its own statements with ``execute``
(``?`` placeholders, as on SQLite) or on ``connection``.
"""

from __future__ import annotations

from collections.abc import Generator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, cast

import psycopg
from psycopg import errors, sql

from velmora.migration.base_migration_schemas import BaseMigrationSchemas, MigrationSchemas
from velmora.migration.executors import value_forms
from velmora.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from velmora.migration.executors.column_kinds import JSON, UNTYPED
from velmora.migration.executors.names import KEY_COLUMN, check_postgres_length, fold, key_column
from velmora.migration.executors.sqlite_executor import _table_name, table_columns
from velmora.migration.executors.table_changes import ColumnChange, TableChangeBuffer
from velmora_data.data_step_connection import (
    AsyncPostgresDataStepConnection,
    PostgresDataStepConnection,
    relays_data_step_calls,
)
from velmora_data.database import get_backend
from velmora_data.portable_sql import async_fetched_rows, fetched_rows, portable_statement
from velmora_data.postgres import PostgresBackend
from velmora_data.table_lock_waits import (
    LockWaitListener,
    TableLockWaits,
    async_wait_for_table_locks,
    wait_for_table_locks,
)
from velmora_data.transactions import async_transaction_scope, transaction_scope
from velmora_utils.models.data_models.schema import ObjectSchema

# A statement a data step runs through ``execute`` is refused naming the data step's file.
relays_data_step_calls(__file__)

#: The column type of each kind of property (see ``column_kinds``).
COLUMN_TYPES: Mapping[str, str] = {
    "string": "text",
    "integer": "bigint",
    "number": "double precision",
    "boolean": "boolean",
    "object": "jsonb",
    "array": "jsonb",
    JSON: "jsonb",
    UNTYPED: "text",
}

# The one rule of conversions (``value_forms``, the guide's conversion table), in SQL: a value is
# converted only where converting it back gives it again, in the canonical forms that both back
# ends share. Text becomes a number, a boolean or a JSON value only in the form the new type
# gives back ('12', not '007', ' 12', '+12' or '12.0'), so that reverting restores it; numbers are
# compared before casting, so a value beyond the type names its row instead of failing the cast.
_INTEGER_TEXT = r"^-?[0-9]+$"
# The shapes of float8's output (its digits are compared after the cast).
_NUMBER_TEXT = r"^-?[0-9]+(\.[0-9]+)?(e[-+][0-9]+)?$"
_BIGINT_RANGE = "BETWEEN -9223372036854775808 AND 9223372036854775807"
# What a double holds, so that the cast of the check itself cannot fail (the largest double is
# about 1.798e308, the smallest above 0 about 4.9e-324).
_OUTSIDE_DOUBLE = "(abs({v}) > 1.8e308 OR ({v} <> 0 AND abs({v}) < 4e-324))"
# text as jsonb, or NULL where it is no JSON: made in pg_temp by the check that needs it
# (pg_input_is_valid comes with PostgreSQL 16).
_JSONB_OR_NULL = sql.SQL(
    "CREATE OR REPLACE FUNCTION pg_temp.velmora_jsonb_or_null(value text) RETURNS jsonb LANGUAGE plpgsql "
    "IMMUTABLE AS $$ BEGIN RETURN value::jsonb; EXCEPTION WHEN others THEN RETURN NULL; END $$"
)

#: The value class (``value_forms``) of each column type the executors make.
_VALUE_CLASSES: Mapping[str, str] = {
    "text": value_forms.TEXT,
    "bigint": value_forms.INTEGER,
    "double precision": value_forms.NUMBER,
    "boolean": value_forms.BOOLEAN,
    "jsonb": value_forms.JSON_VALUE,
}


@dataclass(frozen=True, slots=True)
class _Conversion:
    """How a column changes type: the ``USING`` expression, and which stored values it loses.

    Both are SQL with ``{c}`` for the column; ``loses`` is true for a value that would not
    survive the change, and has ``{pattern}`` for the text ``pattern`` (a literal). Values that
    the cast refuses by itself need no ``loses``: the refusal comes from the ``ALTER``.
    ``needs_jsonb_or_null`` says that ``loses`` calls ``pg_temp.velmora_jsonb_or_null``.
    """

    using: str
    loses: str | None = None
    pattern: str | None = None
    needs_jsonb_or_null: bool = False


_CONVERSIONS: Mapping[tuple[str, str], _Conversion] = {
    # CASE takes its branches in order, so each cast sees only text that it can read.
    ("text", "bigint"): _Conversion(
        "{c}::bigint",
        "CASE WHEN {c} !~ {pattern} THEN true WHEN {c}::numeric NOT " + _BIGINT_RANGE + " THEN true "
        "ELSE {c}::numeric::text <> {c} END",
        _INTEGER_TEXT,
    ),
    # float8's text of the double the text reads as must be the text (extra_float_digits >= 1:
    # the shortest exact digits); not '-0', a zero whose sign SQLite would not keep.
    ("text", "double precision"): _Conversion(
        "{c}::double precision",
        "CASE WHEN {c} IN ('Infinity', '-Infinity') THEN false WHEN {c} !~ {pattern} OR {c} = '-0' THEN true "
        "WHEN " + _OUTSIDE_DOUBLE.format(v="{c}::numeric") + " THEN true "
        "ELSE {c}::double precision::text <> {c} END",
        _NUMBER_TEXT,
    ),
    ("text", "boolean"): _Conversion("lower({c}) IN ('true', '1')", "lower({c}) NOT IN ('true', 'false', '1', '0')"),
    # Only the canonical text (jsonb's) of the value: not ' 12', '1e2', '{"k": 1, "k": 2}'.
    ("text", "jsonb"): _Conversion(
        "{c}::jsonb", "coalesce(pg_temp.velmora_jsonb_or_null({c})::text <> {c}, true)", needs_jsonb_or_null=True
    ),
    ("bigint", "text"): _Conversion("{c}::text"),
    # Compared through bigint: a double cast to numeric keeps only 15 digits, which loses integers
    # that a double holds exactly. A double at 2 ** 63 or above (from the largest bigints) is no bigint.
    ("bigint", "double precision"): _Conversion(
        "{c}::double precision",
        "CASE WHEN {c}::double precision >= 9223372036854775807::double precision THEN true "
        "ELSE {c}::double precision::bigint <> {c} END",
    ),
    ("bigint", "boolean"): _Conversion("{c} <> 0", "{c} NOT IN (0, 1)"),
    ("bigint", "jsonb"): _Conversion("to_jsonb({c})"),
    ("double precision", "text"): _Conversion("{c}::text"),
    # NaN is above every number, so the range leaves it out too.
    ("double precision", "bigint"): _Conversion(
        "{c}::bigint",
        "NOT ({c} >= -9223372036854775808::double precision AND {c} < 9223372036854775808::double precision) "
        "OR {c} <> trunc({c})",
    ),
    ("double precision", "boolean"): _Conversion("{c} <> 0", "{c} NOT IN (0, 1)"),
    ("double precision", "jsonb"): _Conversion(
        "to_jsonb({c})", "{c} IN ('NaN'::double precision, 'Infinity'::double precision, '-Infinity'::double precision)"
    ),
    ("boolean", "text"): _Conversion("{c}::text"),
    ("boolean", "bigint"): _Conversion("{c}::integer"),
    ("boolean", "double precision"): _Conversion("{c}::integer::double precision"),
    ("boolean", "jsonb"): _Conversion("to_jsonb({c})"),
    ("jsonb", "text"): _Conversion("{c}::text"),
    # A number written as the integer's text: 1.0 is no integer (the integer 1 gives back 1).
    ("jsonb", "bigint"): _Conversion(
        "{c}::bigint",
        "CASE WHEN jsonb_typeof({c}) <> 'number' THEN true WHEN {c}::text !~ {pattern} THEN true "
        "ELSE {c}::numeric NOT " + _BIGINT_RANGE + " END",
        _INTEGER_TEXT,
    ),
    # A number whose text is the JSON text of the double it reads as (1.0 is not: 1 is).
    ("jsonb", "double precision"): _Conversion(
        "{c}::double precision",
        "CASE WHEN jsonb_typeof({c}) <> 'number' THEN true "
        "WHEN " + _OUTSIDE_DOUBLE.format(v="{c}::numeric") + " THEN true "
        "ELSE to_jsonb({c}::double precision)::text <> {c}::text END",
    ),
    ("jsonb", "boolean"): _Conversion(
        "CASE WHEN jsonb_typeof({c}) = 'boolean' THEN {c}::boolean ELSE {c}::text = '1' END",
        "CASE WHEN jsonb_typeof({c}) = 'boolean' THEN false WHEN jsonb_typeof({c}) = 'number' "
        "THEN {c}::text NOT IN ('0', '1') ELSE true END",
    ),
}

# Each column with its type and whether the table's primary key holds it.
_COLUMNS = sql.SQL(
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod), EXISTS (SELECT 1 FROM pg_catalog.pg_index i "
    "WHERE i.indrelid = c.oid AND i.indisprimary AND a.attnum = ANY (i.indkey)) FROM pg_catalog.pg_attribute a "
    "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relname = %s AND n.nspname = current_schema() AND c.relkind IN ('r', 'p') "
    "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum"
)

Step = tuple[sql.SQL | sql.Composed, tuple[object, ...] | None]
Rows = list[tuple[Any, ...]]


def postgres_columns(class_name: str, schema: ObjectSchema) -> dict[str, str]:
    """The columns (name to type, in property order) of the table for ``schema``, the primary key
    excluded."""
    # The same name checks and kinds as on SQLite, so that the migrations suit both databases.
    columns = table_columns(class_name, schema, COLUMN_TYPES)
    what = f"class {class_name!r}: property name"
    for property_name in columns:
        check_postgres_length(property_name, what)
    check_postgres_length(key_column(columns), f"class {class_name!r}: primary key column")
    return columns


def _postgres_table_name(class_name: object) -> str:
    return check_postgres_length(_table_name(class_name), "class name")



def _flush_steps(executor: TableChangeBuffer) -> Generator[Step, Rows, None]:
    """The statements that carry the executor's buffered changes out; each receives the rows of the
    one before. The change being carried out stands in the executor's ``change_in_progress``."""
    for change in executor._buffer:
        executor.change_in_progress = change
        table = sql.Identifier(change.table)
        if change.kind == "delete":
            yield sql.SQL("DROP TABLE {}").format(table), None
            continue
        if change.kind == "rename":
            assert change.new_table is not None
            yield sql.SQL("ALTER TABLE {} RENAME TO {}").format(table, sql.Identifier(change.new_table)), None
            continue
        assert change.columns is not None
        if change.kind == "create":
            definitions = [sql.SQL("{} bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY").format(
                sql.Identifier(key_column(change.columns))
            )]
            definitions += [
                sql.SQL("{} {}").format(sql.Identifier(name), sql.SQL(sql_type))
                for name, sql_type in change.columns.items()
            ]
            yield sql.SQL("CREATE TABLE {} ({})").format(table, sql.SQL(", ").join(definitions)), None
        else:
            assert change.change is not None
            yield from _update_steps(change.table, change.change)


def _update_steps(table: str, change: ColumnChange) -> Generator[Step, Rows, None]:
    found = yield _COLUMNS, (table,)
    if not found:
        raise change.missing_table(table)
    key = _table_key(found)
    current = {name: sql_type for name, sql_type, _ in found if name != key}
    present = {fold(name): name for name in current}
    change.check(table, present)
    key_before, key_after = change.key_renames(table, key, present)
    quoted_table = sql.Identifier(table)
    alter = sql.SQL("ALTER TABLE {} ").format(quoted_table)

    # (column now, its new name, its new type) of each column the change renames or retypes.
    touched = [
        (present[fold(source)], name, change.columns[name])
        for name, source in change.sources.items()
        if change.touches(name)
    ]
    retyped = [(old_name, name, sql_type) for old_name, name, sql_type in touched if current[old_name] != sql_type]
    # Every conversion is checked before the table changes at all, under a lock that keeps
    # writers out from the check until the change (SHARE: readers go on; the ALTER then takes
    # ACCESS EXCLUSIVE in the same transaction). Without it a value written between the check and
    # the ALTER ('007' into a column becoming bigint) would be converted unchecked. Each statement
    # of the run sees what was committed before it began (READ COMMITTED, the run's BEGIN), so the
    # check sees every row that the lock waited for.
    checks = [
        (old_name, sql_type, conversion)
        for old_name, _, sql_type in retyped
        if (conversion := _CONVERSIONS.get((current[old_name], sql_type))) is not None and conversion.loses is not None
    ]
    if checks:
        yield sql.SQL("LOCK TABLE {} IN SHARE MODE").format(quoted_table), None
    if any(conversion.needs_jsonb_or_null for _, _, conversion in checks):
        yield _JSONB_OR_NULL, None
    for old_name, sql_type, conversion in checks:
        column = sql.Identifier(old_name)
        loses = sql.SQL(conversion.loses).format(c=column, pattern=sql.Literal(conversion.pattern))
        # jsonb is read as its text, the form the refusal shows and value_forms reads.
        shown = sql.SQL("{}::text").format(column) if current[old_name] == "jsonb" else column
        try:
            rows = yield (
                sql.SQL("SELECT {}, {} FROM {} WHERE {} IS NOT NULL AND ({}) ORDER BY {} LIMIT 1").format(
                    sql.Identifier(key), shown, quoted_table, column, loses, sql.Identifier(key)
                ),
                None,
            )
        except errors.DataError as error:
            # A stored value that not even the check can read (a number beyond numeric's range).
            raise _lossy(table, old_name, current[old_name], sql_type, error) from error
        if rows:
            row_id, value = rows[0]
            reason = value_forms.refusal(value, _VALUE_CLASSES[current[old_name]], _VALUE_CLASSES[sql_type])
            raise ValueError(
                f"cannot change column {table}.{old_name} from {current[old_name]} to {sql_type}: the row "
                f"with {key} {row_id} holds {value!r}, which would not survive the conversion exactly ({reason}); "
                "change or clear such values first (for example in a data migration)"
            )

    # The key's new name is free before the rest (a property takes its old one), or only after it.
    for old_name, name in key_before:
        yield alter + sql.SQL("RENAME COLUMN {} TO {}").format(sql.Identifier(old_name), sql.Identifier(name)), None
    for name in change.removed:
        yield alter + sql.SQL("DROP COLUMN {}").format(sql.Identifier(present[fold(name)])), None
    for old_name, name, _ in touched:
        if old_name != name:
            yield alter + sql.SQL("RENAME COLUMN {} TO {}").format(sql.Identifier(old_name), sql.Identifier(name)), None
    for old_name, name, sql_type in retyped:
        conversion = _CONVERSIONS.get((current[old_name], sql_type), _Conversion("{c}::" + sql_type))
        column = sql.Identifier(name)
        try:
            yield (
                alter
                + sql.SQL("ALTER COLUMN {} TYPE {} USING {}").format(
                    column, sql.SQL(sql_type), sql.SQL(conversion.using).format(c=column)
                ),
                None,
            )
        except (errors.DataError, errors.CannotCoerce) as error:
            raise _lossy(table, old_name, current[old_name], sql_type, error) from error
    for name in change.added:
        yield alter + sql.SQL("ADD COLUMN {} {}").format(sql.Identifier(name), sql.SQL(change.columns[name])), None
    for old_name, name in key_after:
        yield alter + sql.SQL("RENAME COLUMN {} TO {}").format(sql.Identifier(old_name), sql.Identifier(name)), None


def _table_key(found: Rows) -> str:
    """The primary key column among the rows of ``_COLUMNS``. The key is read from the table, not
    from a schema, so that a table whose history differs from the migrations' is changed as it is."""
    keys = [name for name, _, primary in found if primary]
    if len(keys) == 1:
        return str(keys[0])
    # No single key column: a table not made by the executors; its column named so is the key.
    return next((str(name) for name, *_ in found if fold(name) == KEY_COLUMN), KEY_COLUMN)


def _lossy(table: str, column: str, old_type: str, new_type: str, error: psycopg.Error) -> ValueError:
    problem = str(error).splitlines()[0] if str(error) else type(error).__name__
    return ValueError(
        f"cannot change column {table}.{column} from {old_type} to {new_type}: a stored value would not "
        f"survive the conversion ({problem}); change or clear such values first (for example in a data migration)"
    )


def _run(connection: psycopg.Connection[Any], steps: Generator[Step, Rows, None]) -> None:
    try:
        step = next(steps)
        while True:
            query, parameters = step
            try:
                cursor = connection.execute(query, parameters)
                rows = cursor.fetchall() if cursor.description else []
            except errors.LockNotAvailable:
                # A table lock not had in time ends the attempt, not the steps' business: the
                # flush goes back to its savepoint and starts anew (see ``table_lock_waits``).
                steps.close()
                raise
            except psycopg.Error as error:
                step = steps.throw(error)
            else:
                step = steps.send(rows)
    except StopIteration:
        pass


async def _run_async(connection: psycopg.AsyncConnection[Any], steps: Generator[Step, Rows, None]) -> None:
    try:
        step = next(steps)
        while True:
            query, parameters = step
            try:
                cursor = await connection.execute(query, parameters)
                rows = await cursor.fetchall() if cursor.description else []
            except errors.LockNotAvailable:
                steps.close()
                raise
            except psycopg.Error as error:
                step = steps.throw(error)
            else:
                step = steps.send(rows)
    except StopIteration:
        pass


def _check_backend(executor: object) -> None:
    backend = get_backend()
    if backend.dialect != "postgresql":
        raise RuntimeError(
            f"{type(executor).__name__} works on PostgreSQL, but the settings choose the SQLite file "
            f"{backend.label!r}: set settings.database_url (VELMORA_DATABASE_URL) to a postgresql:// URL"
        )


class PostgresSchemaWork(TableChangeBuffer):
    """What both PostgreSQL executors share: checking names and buffering the changes."""

    #: Told of each attempt of a flush that timed out waiting for a table lock, before the next
    #: one (the command line prints it); set per executor, so nothing carries over to another run.
    lock_wait_listener: LockWaitListener | None = None

    def _table_lock_waits(self) -> TableLockWaits:
        from velmora.configs.main import settings

        return TableLockWaits(settings.ddl_lock_timeout, self.lock_wait_listener)

    def _locked_table(self) -> str | None:
        change = self.change_in_progress
        return change.table if change is not None else None

    def _table_name(self, class_name: str) -> str:
        return _postgres_table_name(class_name)

    def _table_columns(self, table: str, schema: ObjectSchema) -> dict[str, str]:
        return postgres_columns(table, schema)


class PostgresMigrationExecutor(PostgresSchemaWork, BaseMigrationExecutor):
    """Applies class changes to tables of the framework's PostgreSQL database.

    ``schemas`` (a new ``MigrationSchemas`` by default) follows every class change at once;
    ``register_schemas`` compiles it. The connection is the framework's, so the tables change
    in the same transaction as the migration store's records.
    """

    def __init__(
        self, schemas: BaseMigrationSchemas | None = None, *, lock_wait_listener: LockWaitListener | None = None
    ) -> None:
        super().__init__(schemas if schemas is not None else MigrationSchemas())
        self._buffer = []
        self.lock_wait_listener = lock_wait_listener

    @property
    def connection(self) -> PostgresDataStepConnection:
        """The framework database connection, for data migrations to run their statements on.

        Buffered class changes are carried out first, so a data step sees the tables as the
        steps before it left them (the managers do not flush before a data step they revert).
        It is a view that refuses to begin or end a transaction: the run's work commits or
        rolls back as a whole.
        """
        self._flush()
        return PostgresDataStepConnection(get_backend().connection)

    def execute(self, sql: str, params: Sequence[object] = ()) -> list[tuple[Any, ...]]:
        """Run one statement of a data step; returns the rows it gives as tuples (an empty list for
        a statement that gives none).

        Each ``?`` of ``sql`` stands for one value of ``params`` (a list or a tuple), in order, as
        on SQLite, so a data step written with it runs on either database: a ``?`` outside string
        literals, quoted names, dollar-quoted texts and comments is a placeholder (write jsonb's
        ``?`` operators as their functions, ``jsonb_exists``), and a ``%`` is itself. It runs on
        ``connection``: buffered class changes are carried out first, and a statement that would
        begin or end a transaction is refused.
        """
        statement, parameters = portable_statement(sql, params, "postgresql")
        return fetched_rows(self.connection.execute(statement, parameters))

    def _flush(self) -> None:
        if not self._buffer:
            return
        _check_backend(self)
        with transaction_scope() as connection:
            wait_for_table_locks(
                connection, lambda: _run(connection, _flush_steps(self)), self._locked_table, self._table_lock_waits()
            )
        # Cleared only once the work is done: a failed flush keeps its buffer for inspection,
        # and its work was rolled back with the scope.
        self.change_in_progress = None
        self._buffer.clear()

    def flush_buffer(self) -> None:
        self._flush()

    def register_schemas(self) -> None:
        """Carry out buffered class changes, then compile the registry's registrations."""
        # Called once per module at the end of a run's passes; reverting never flushes, so the
        # work of the backward pass is carried out here at the latest.
        self._flush()
        self.schemas.compile_buffered_classes()


class AsyncPostgresMigrationExecutor(PostgresSchemaWork, AsyncBaseMigrationExecutor):
    """The asynchronous twin of ``PostgresMigrationExecutor``, on the asynchronous connection."""

    def __init__(
        self, schemas: BaseMigrationSchemas | None = None, *, lock_wait_listener: LockWaitListener | None = None
    ) -> None:
        super().__init__(schemas if schemas is not None else MigrationSchemas())
        self._buffer = []
        self.lock_wait_listener = lock_wait_listener

    @property
    def connection(self) -> AsyncPostgresDataStepConnection:
        """The asynchronous connection the run works on, for awaited statements.

        Buffered work cannot be carried out without awaiting, so reading it while class
        changes are buffered is refused: ``await flush_buffer()`` first. Like the synchronous
        one, it is a view that refuses to begin or end a transaction.
        """
        if self._buffer:
            raise RuntimeError(
                f"{len(self._buffer)} class change(s) are buffered: await flush_buffer() before "
                "using the connection, or the statements would not see them"
            )
        _check_backend(self)
        return AsyncPostgresDataStepConnection(cast(PostgresBackend, get_backend()).current_async_connection())

    async def execute(self, sql: str, params: Sequence[object] = ()) -> list[tuple[Any, ...]]:
        """The awaited ``PostgresMigrationExecutor.execute``: buffered class changes are carried out
        first (awaited), then the statement runs on ``connection``."""
        statement, parameters = portable_statement(sql, params, "postgresql")
        await self.flush_buffer()
        return await async_fetched_rows(await self.connection.execute(statement, parameters))

    async def flush_buffer(self) -> None:
        if not self._buffer:
            return
        _check_backend(self)
        async with async_transaction_scope() as connection:
            await async_wait_for_table_locks(
                connection,
                lambda: _run_async(connection, _flush_steps(self)),
                self._locked_table,
                self._table_lock_waits(),
            )
        self.change_in_progress = None
        self._buffer.clear()

    async def register_schemas(self) -> None:
        """Carry out buffered class changes, then compile the registry's registrations."""
        await self.flush_buffer()
        self.schemas.compile_buffered_classes()
