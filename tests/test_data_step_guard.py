"""Data steps cannot end the run's transaction, and a data step that ends the process keeps nothing.

A migration run is one transaction. The connection a data step gets (``executor.connection``)
refuses whatever would commit or roll it back part-way; the command line then reports the data
step's file, and the database holds nothing of the run: no table, no record.
"""

from __future__ import annotations

import asyncio
import sqlite3
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest
import test_backend_suite
from support.app import App, lines
from support.backends import Database

from velmora.migration.executors.sqlite_executor import AsyncSQLiteMigrationExecutor, SQLiteMigrationExecutor
from velmora_data.data_step_connection import TransactionControlError, transaction_control
from velmora_data.transactions import async_transaction_scope, transaction_scope

# The backend suite's fixtures: every command-line test here runs on SQLite and on PostgreSQL.
app = test_backend_suite.app

REFUSED = "a data step runs inside the run's transaction, which commits or rolls back as a whole"

# What a careless data step does after writing a row, per backend where they differ.
ENDINGS = {
    "COMMIT": ('connection.execute("COMMIT")', "the statement COMMIT is refused"),
    "commit()": ("connection.commit()", "commit() is refused"),
    "ROLLBACK": ('connection.cursor().execute("rollback")', "the statement ROLLBACK is refused"),
    "executescript": (
        {
            "sqlite": 'connection.executescript("DELETE FROM Author")',
            "postgresql": "connection.transaction()",
        },
        {"sqlite": "executescript() is refused (it commits first)", "postgresql": "transaction() is refused"},
    ),
    "COMMIT; BEGIN": ('connection.execute("-- done\\n COMMIT; BEGIN")', "the statement COMMIT is refused"),
    "RELEASE": ('connection.execute("RELEASE velmora_scope_1")', "the statement RELEASE is refused"),
    "cursor.connection": (
        'connection.execute("SELECT 1").connection.rollback()',
        "rollback() is refused",
    ),
}

DATA_STEP = '''

def forward(executor):
    connection = executor.connection
    connection.execute("""INSERT INTO "Author" ("name") VALUES ('Ghost')""")
    {ending}


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(forward)]
'''


def _per_backend(value: str | dict[str, str], dialect: str) -> str:
    return value if isinstance(value, str) else value[dialect]


@pytest.mark.parametrize("ending", list(ENDINGS))
def test_a_data_step_that_ends_the_transaction_is_refused_and_nothing_is_kept(
    app: App, database: Database, ending: str
) -> None:
    statement, problem = ENDINGS[ending]
    app.run("makemigrations")
    app.migration("0001_fill", DATA_STEP.format(ending=_per_backend(statement, database.dialect)))

    error = app.run("migrate", status=2)
    assert error == f"velmora: error: migrations/0001_fill.py: {_per_backend(problem, database.dialect)}: {REFUSED}\n"
    # Not the core's table, not the application's, not a record: the run was one transaction.
    assert database.tables() == []


@pytest.mark.parametrize(
    ("ending", "status", "line"),
    [
        ("sys.exit()", 2, "error: migrations/0001_fill.py: sys.exit() was called during the run"),
        ("sys.exit(0)", 2, "error: migrations/0001_fill.py: sys.exit(0) was called during the run"),
        ("raise KeyboardInterrupt", 130, "migrations/0001_fill.py: interrupted"),
    ],
)
def test_a_data_step_that_ends_the_process_rolls_the_run_back(
    app: App, database: Database, ending: str, status: int, line: str
) -> None:
    app.run("makemigrations")
    app.migration("0001_fill", "import sys\n" + DATA_STEP.format(ending=ending))

    process = app.start("migrate")
    out, err = process.communicate(timeout=120)
    # The migrations done before the step were done in the run's transaction only.
    outcome = "interrupted" if status == 130 else "failed"
    assert (process.returncode, out) == (
        status,
        lines(
            "Applying core 0000_initial... done",
            "Applying app 0000_initial... done",
            f"Applying app 0001_fill... {outcome}",
        ),
    )
    assert err == f"velmora: {line}; the run was rolled back, nothing of it is applied\n"
    assert database.tables() == []


# Where an interrupt lands, injected into the command line's process by a start-up module: right
# after the database committed (before the scope could note it), or while the report is printed.
INTERRUPT_HOOK = """
import os, sys

where = os.environ.get("INTERRUPT_AT")
if where == "commit":
    from velmora_data import database

    base = database._connection_class()

    class Interrupting(base):
        def execute(self, sql, *args):
            result = super().execute(sql, *args)
            if sql == "COMMIT":
                raise KeyboardInterrupt
            return result

    database._connection_class = lambda: Interrupting
elif where == "report":
    class Interrupted:
        # Lines printed while the run goes on pass; the report, printed once the work is kept, is
        # interrupted.
        def write(self, text):
            if text.startswith(("OK", "Created")):
                raise KeyboardInterrupt
            return len(text)

        def flush(self):
            pass

    sys.stdout = Interrupted()
"""


@pytest.mark.parametrize(
    ("command", "where", "line"),
    [
        ("migrate", "commit", "the run had committed when it was stopped: what it did is kept"),
        ("migrate", "report", "the run had committed when it was stopped: what it did is kept"),
        (
            "makemigrations",
            "report",
            "migrations/0000_initial.py was written whole before the run was stopped; it is kept",
        ),
    ],
)
def test_an_interrupt_after_the_work_is_kept_is_reported_as_done(
    tmp_path: Path, command: str, where: str, line: str
) -> None:
    database = Database("sqlite", path=tmp_path / "library" / "velmora.sqlite3")
    app = App(tmp_path / "library", database, header=test_backend_suite.HEADER)
    for schema in (test_backend_suite.AUTHOR, test_backend_suite.BOOK):
        app.model(schema)
    if command == "migrate":
        app.run("makemigrations")
    hooks = tmp_path / "hooks"
    hooks.mkdir()
    (hooks / "sitecustomize.py").write_text(INTERRUPT_HOOK)
    completed = subprocess.run(
        [sys.executable, "-m", "velmora", command],
        cwd=app.root,
        env={**app.env, "PYTHONPATH": str(hooks), "INTERRUPT_AT": where},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (completed.returncode, completed.stderr) == (0, f"velmora: {line}\n")
    if command == "migrate":
        assert database.store() == [("CORE", 0), ("APP", 0)]
    else:
        assert (app.root / "migrations" / "0000_initial.py").read_text().startswith("from velmora")


@pytest.mark.parametrize(
    ("statement", "found"),
    [
        ("commit", "COMMIT"),
        ("  /* why */ Commit Transaction", "COMMIT"),
        ("-- a note\nROLLBACK TO velmora_scope_1", "ROLLBACK"),
        ("end", "END"),
        ("BEGIN IMMEDIATE", "BEGIN"),
        ("; COMMIT", "COMMIT"),
        ("SELECT 1; savepoint mine", "SAVEPOINT"),
        ("UPDATE t SET a = 'x;' ; release mine", "RELEASE"),
        ("start transaction", "START TRANSACTION"),
        ("PREPARE TRANSACTION 'later'", "PREPARE TRANSACTION"),
        ("abort", "ABORT"),
        ("SELECT 'COMMIT'", None),
        ('SELECT "end" FROM t', None),
        ("SELECT 1 -- ; COMMIT", None),
        ("INSERT INTO t VALUES ('it''s; COMMIT')", None),
        ("PREPARE q AS SELECT 1", None),
        ("CREATE TABLE t (begin_at TEXT); INSERT INTO t VALUES (1)", None),
        ("CREATE TRIGGER t AFTER INSERT ON a BEGIN UPDATE a SET n = CASE WHEN 1 THEN 2 END; END", None),
        ("CREATE TRIGGER t AFTER INSERT ON a BEGIN DELETE FROM b; END; COMMIT", "COMMIT"),
        # A routine named begin has no body there.
        ("CREATE TRIGGER main.begin AFTER INSERT ON a BEGIN DELETE FROM b; END; COMMIT", "COMMIT"),
        ("CREATE TRIGGER IF NOT EXISTS begin BEFORE DELETE ON a BEGIN SELECT 1; END", None),
        ("CREATE FUNCTION begin() RETURNS int LANGUAGE sql RETURN 1; COMMIT", "COMMIT"),
    ],
)
@pytest.mark.parametrize("dialect", ["sqlite", "postgresql"])
def test_statements_that_begin_or_end_a_transaction_are_found(statement: str, found: str | None, dialect: str) -> None:
    assert transaction_control(statement, dialect) == found


@pytest.mark.parametrize(
    ("statement", "found"),
    [
        ("SELECT $$; COMMIT$$", None),
        ("SELECT $body$ it's; COMMIT $body$; ROLLBACK", "ROLLBACK"),
        ("SELECT E'\\'; COMMIT'", None),
        ("SELECT $1; COMMIT", "COMMIT"),
        ("/* outer /* inner */ COMMIT */ SELECT 1", None),
        ("CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END; COMMIT", "COMMIT"),
        ("CREATE FUNCTION s.begin(a int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT a; END; COMMIT", "COMMIT"),
        ("CREATE OR REPLACE FUNCTION begin() RETURNS int LANGUAGE sql RETURN 1; COMMIT", "COMMIT"),
        ("CREATE RULE r AS ON INSERT TO a DO ALSO (DELETE FROM b; DELETE FROM c)", None),
    ],
)
def test_postgresql_quoting_is_followed(statement: str, found: str | None) -> None:
    assert transaction_control(statement, "postgresql") == found


# -- the connection view on the API, where everything else still works ----------------------


def test_the_sqlite_view_passes_everything_else_through(database_path: Path) -> None:
    executor = SQLiteMigrationExecutor()
    with transaction_scope():
        connection = executor.connection
        connection.execute("CREATE TABLE items (value TEXT, n INTEGER)")
        connection.executemany("INSERT INTO items VALUES (?, ?)", [("a", 1), ("b", 2)])
        connection.execute(
            "CREATE TRIGGER doubled AFTER INSERT ON items BEGIN UPDATE items SET n = n * 2 WHERE rowid = NEW.rowid; END"
        )
        cursor = connection.cursor()
        assert cursor.execute("INSERT INTO items VALUES (:value, :n)", {"value": "c", "n": 3}) is cursor
        assert cursor.connection is connection and cursor.lastrowid == 3
        connection.row_factory = sqlite3.Row
        rows = connection.execute("SELECT value, n FROM items WHERE n > ? ORDER BY n", (1,)).fetchall()
        assert [(row["value"], row["n"]) for row in rows] == [("b", 2), ("c", 6)]
        assert [tuple(row) for row in connection.execute("SELECT value FROM items ORDER BY value")] == [
            ("a",),
            ("b",),
            ("c",),
        ]
        connection.row_factory = None

        refusals = [
            lambda: cursor.execute("COMMIT"),
            lambda: cursor.executemany("RELEASE velmora_scope_0", []),
            lambda: cursor.connection.commit(),
            lambda: connection.close(),
            lambda: setattr(connection, "isolation_level", "DEFERRED"),
            lambda: setattr(connection, "autocommit", True),
        ]
        for refused in refusals:
            with pytest.raises(TransactionControlError, match=r"test_data_step_guard\.py: .* is refused"):
                refused()
        with pytest.raises(TransactionControlError, match="'with connection:' is refused"):
            with connection:
                pass
        assert connection.in_transaction
    assert executor.connection.execute("SELECT count(*) FROM items").fetchone() == (3,)


def test_the_async_sqlite_executor_hands_out_the_same_view(database_path: Path) -> None:
    async def run() -> None:
        executor = AsyncSQLiteMigrationExecutor()
        async with async_transaction_scope():
            with pytest.raises(TransactionControlError, match="the statement COMMIT is refused"):
                executor.connection.execute("commit")
            assert executor.connection.in_transaction

    asyncio.run(run())


def test_the_postgres_views_pass_everything_else_through(postgres_database: str) -> None:
    import psycopg
    from psycopg import sql
    from psycopg.rows import dict_row

    from velmora.migration.executors.postgres_executor import (
        AsyncPostgresMigrationExecutor,
        PostgresMigrationExecutor,
    )

    with transaction_scope():
        connection = PostgresMigrationExecutor().connection
        connection.execute("CREATE TABLE items (value text, n int)")
        with connection.cursor() as cursor:
            cursor.executemany("INSERT INTO items VALUES (%s, %s)", [("a", 1), ("b", 2)])
            assert cursor.connection is connection
            assert cursor.execute(sql.SQL("SELECT {} FROM items ORDER BY n").format(sql.Identifier("value"))) is cursor
            assert cursor.fetchall() == [("a",), ("b",)]
            assert sql.Literal("it's").as_string(connection) == "'it''s'"
        with connection.cursor(row_factory=dict_row) as cursor:
            assert list(cursor.stream("SELECT n FROM items WHERE n > %(n)s", {"n": 1})) == [{"n": 2}]
        refusals: list[Any] = [
            lambda: connection.execute(sql.SQL("COMMIT")),
            lambda: connection.execute(b"select 1; rollback"),
            lambda: connection.cursor().execute("END"),
            lambda: connection.cursor().copy("ABORT"),
            lambda: connection.transaction(),
            lambda: connection.tpc_prepare(),
            lambda: connection.rollback(),
            lambda: connection.connection.commit(),
            lambda: setattr(connection, "autocommit", True),
        ]
        for refused in refusals:
            with pytest.raises(TransactionControlError, match="is refused"):
                refused()
        assert connection.info.transaction_status == psycopg.pq.TransactionStatus.INTRANS

    async def run() -> list[tuple[Any, ...]]:
        executor = AsyncPostgresMigrationExecutor()
        async with async_transaction_scope():
            connection = executor.connection
            await connection.execute("INSERT INTO items VALUES (%s, %s)", ("c", 3))
            with pytest.raises(TransactionControlError, match="commit\\(\\) is refused"):
                await connection.commit()
            with pytest.raises(TransactionControlError, match="the statement COMMIT is refused"):
                await connection.execute("COMMIT")
            async with connection.cursor() as cursor:
                with pytest.raises(TransactionControlError, match="the statement SAVEPOINT is refused"):
                    await cursor.execute("savepoint mine")
                assert await cursor.execute("SELECT value FROM items ORDER BY n") is cursor
                return [row async for row in cursor]

    assert asyncio.run(run()) == [("a",), ("b",), ("c",)]


@pytest.mark.parametrize("call", ['executor.connection.execute("COMMIT")', 'executor.execute("COMMIT")'])
def test_the_refusal_names_the_file_that_asked(database_path: Path, tmp_path: Path, call: str) -> None:
    step = tmp_path / "0003_cleanup.py"
    step.write_text(f"def forward(executor):\n    {call}\n")
    namespace: dict[str, Any] = {}
    exec(compile(step.read_text(), str(step), "exec"), namespace)
    with transaction_scope(), pytest.raises(TransactionControlError) as refused:
        namespace["forward"](SQLiteMigrationExecutor())
    assert refused.value.path == step
    assert str(refused.value) == f"{step}: the statement COMMIT is refused: {REFUSED}"
