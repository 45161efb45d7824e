"""The SQL of a migration run, as the run itself executes it.

``migrate --sql`` and ``sqlmigrate`` do not generate SQL of their own: they run the real executor
manager with the database's real executor and store, under the migration lock, on the
configured database, inside a transaction that is always rolled back. The connection records
every statement it is given while the run goes on (SQLite reports each statement with its
parameters in place as it runs it; on PostgreSQL every statement goes through a cursor that
renders it with its parameters as literals, as psycopg's client-side binding sends them). What is
listed is what changes the database:

- schema statements, and the store's bookkeeping (its table, made on first use, and the row it
  inserts or deletes per migration), as a hand-applied script needs them to leave the store right;
- not the reads that the executors make to look at the tables (``SELECT``, ``PRAGMA`` queries),
  nor the savepoints of the scopes nested in the run's transaction, which is shown as one
  ``BEGIN`` ... ``COMMIT``.

Data steps are user code and are not run: a comment names each one (its function and file) where
it would run. The executors buffer schema changes and carry them out at the next flush, which the
manager makes after each applied migration but never while it reverts, so the statements of
reverted migrations come at the end of their module's pass, under a comment saying so.
"""

from __future__ import annotations

import textwrap
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from velmora.cli.describe import describe_operation
from velmora.cli.paths import show
from velmora.cli.progress import migration_name
from velmora.cli.run_events import BACKWARD, RunObserver
from velmora.migration import migrations
from velmora.migration.data_classes import MigrationDirection, MigrationFile, ModuleTypes

#: First words of the statements that only read, or that belong to the run's own transaction.
_NOT_LISTED = frozenset({"SELECT", "BEGIN", "COMMIT", "ROLLBACK", "END", "SAVEPOINT", "RELEASE"})


#: The conversion function the SQLite executor registers on the run's connection.
_NEEDS_VELMORA = "velmora_converted("


def is_listed(statement: str) -> bool:
    """Whether a statement the run executed is one that changes the database.

    ``PRAGMA name`` and ``PRAGMA name(argument)`` read; ``PRAGMA name = value`` sets something the
    statements after it rely on (the lock's wait, ``busy_timeout``, is the connection's own).
    """
    words = statement.split(None, 1)
    # SQLite reports the statements it runs inside another one (a trigger's, a table-valued
    # pragma's) as comments: they are that statement's doing, not statements of the run.
    if not words or statement.lstrip().startswith("--"):
        return False
    first = words[0].upper()
    if first == "PRAGMA":
        return "=" in statement and "busy_timeout" not in statement.lower()
    return first not in _NOT_LISTED


def _as_script_line(statement: str) -> str:
    text = textwrap.dedent(statement.strip("\n")).strip()
    return text if text.endswith(";") else text + ";"


class SqlListing(RunObserver):
    """The statements of a run and comments that say where the run is."""

    watches_operations = True

    def __init__(self, *, faked_type: ModuleTypes | None = None, skip_data: bool = False) -> None:
        self.faked_type = faked_type
        self.skip_data = skip_data
        self.lines: list[str] = []
        self.recording = False
        self.migrations = 0
        self._pending: tuple[MigrationFile, MigrationDirection] | None = None
        self._after_module = False
        self._loaded: list[Any] = []
        #: The data steps the real run would have run by now, and the listing did not.
        self.data_steps_not_run = 0

    # -- what the connection reports ---------------------------------------------------------

    def statement(self, text: str) -> None:
        if not self.recording or not is_listed(text):
            return
        self._announce()
        if self._after_module:
            self._after_module = False
            self.lines.append(
                "-- The schema changes of the migrations reverted above, carried out at the end of the pass"
            )
        if _NEEDS_VELMORA in text:
            # The canonical text of a number or a JSON value has no SQL of SQLite's own.
            self.lines.append(
                f"-- {_NEEDS_VELMORA[:-1]} is a function of velmora's connection: run this with velmora migrate"
            )
        self.lines.append(_as_script_line(text))

    def note(self, text: str) -> None:
        self._announce()
        self.lines.append(f"-- {text}")

    # -- the run's events ---------------------------------------------------------------------

    def migration_started(self, record: MigrationFile, direction: MigrationDirection) -> None:
        self._after_module = False
        self._pending = (record, direction)
        self.migrations += 1

    def migration_loaded(self, operations: list[Any]) -> None:
        self._loaded = operations

    def _announce(self) -> None:
        # A migration's heading waits for what it does first: a reverted migration is loaded
        # (with its operations) only after it is known to be reverted.
        if self._pending is None:
            return
        record, direction = self._pending
        self._pending = None
        backward = direction == BACKWARD
        faked = self.faked_type is not None and record.type == self.faked_type
        note = " (faked: only recorded, nothing runs)" if faked else ""
        verb = "Revert" if backward else "Apply"
        self.lines.append(f"-- {verb} {migration_name(record)} ({show(record.path)}){note}")
        for operation in self._loaded:
            self.lines.append(f"--   {describe_operation(operation, backward=backward)}")

    def migration_done(self, record: MigrationFile, direction: MigrationDirection) -> None:
        self._announce()

    def module_done(self) -> None:
        self._after_module = True

    def run_operation(self, operation: Any, executor: Any, direction: MigrationDirection) -> None:
        if not isinstance(operation, migrations.MigrateData):
            super().run_operation(operation, executor, direction)
            return
        # Data steps are never run here, whatever they would do.
        function = operation.backward_func if direction == BACKWARD else operation.forward_func
        if function is None:
            self.note("Data step: no backward function, nothing to run")
            return
        if direction == BACKWARD and not self.skip_data and getattr(executor, "_buffer", None):
            # Reverts buffer their class changes; a data step's first use of the database carries
            # out those of the reverts before it, so the step sees the tables as they left them.
            self.note(
                "The schema changes of the migrations reverted above, carried out as the data step first uses "
                "the database"
            )
            executor.flush_buffer()
        state = " skipped (--skip-data)" if self.skip_data else ", not run"
        if not self.skip_data:
            self.data_steps_not_run += 1
        self.note(f"Data step{state}: {_function_place(function)}")


def _function_place(function: Any) -> str:
    name = getattr(function, "__qualname__", None) or getattr(function, "__name__", None) or repr(function)
    code = getattr(function, "__code__", None)
    if code is None:
        return str(name)
    return f"{name}() in {show(Path(code.co_filename))}, line {code.co_firstlineno}"


@contextmanager
def recording(listing: SqlListing) -> Iterator[None]:
    """Have the framework database's connection report every statement to ``listing``."""
    from velmora_data.database import get_backend

    backend = get_backend()
    connection = backend.connection
    listing.recording = True
    try:
        if backend.dialect == "sqlite":
            # SQLite reports each statement as it runs it, its parameters rendered as literals.
            connection.set_trace_callback(listing.statement)
            try:
                yield
            finally:
                connection.set_trace_callback(None)
        else:
            previous = connection.cursor_factory
            connection.cursor_factory = _recording_cursor(listing)
            try:
                yield
            finally:
                connection.cursor_factory = previous
    finally:
        listing.recording = False


def _recording_cursor(listing: SqlListing) -> type[Any]:
    import psycopg

    class RecordingCursor(psycopg.Cursor):  # type: ignore[type-arg]
        """Reports each statement, its parameters rendered as the server's literals, then runs it."""

        def execute(self, query: Any, params: Any = None, **options: Any) -> Any:
            listing.statement(render_postgres(self.connection, query, params))
            return super().execute(query, params, **options)

    return RecordingCursor


def render_postgres(connection: Any, query: Any, params: Any) -> str:
    """``query`` with ``params`` merged in as literals, quoted as psycopg quotes them."""
    import psycopg

    return psycopg.ClientCursor(connection).mogrify(query, params)


def begin_statement() -> str:
    """The statement that opens the run's transaction on the configured database."""
    from velmora_data.database import get_backend

    backend = get_backend()
    statement = backend.begin_statement()
    if isinstance(statement, str):
        return statement
    return str(statement.as_string(backend.connection))
