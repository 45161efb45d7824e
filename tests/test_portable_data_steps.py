"""Data steps that run their statements with ``executor.execute``: ``?`` placeholders and the rows
as tuples, the same on SQLite and PostgreSQL, through the command line."""

from __future__ import annotations

import asyncio
from pathlib import Path
from typing import Any

import pytest
from support.app import DATA_STEP_HEADER as HEADER
from support.app import App
from support.backends import Database

from velmora.migration.base_migration_schemas import MigrationSchemas
from velmora.migration.executors.state_executor import AsyncStateMigrationExecutor, StateMigrationExecutor
from velmora_data.portable_sql import portable_statement
from velmora_data.transactions import async_transaction_scope
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

NOTE = {
    "title": "Note",
    "properties": {"text": {"type": "string"}, "tag": {"type": "string"}, "odd ?%": {"type": "integer"}},
}
RESULT = {"title": "Result", "properties": {"step": {"type": "string"}, "found": {"type": "string"}}}

#: (step, statement, parameters, rows it gives), run in this order by one data step.
STEPS: list[tuple[str, str, tuple[object, ...] | list[object], list[tuple[Any, ...]]]] = [
    ("insert", 'INSERT INTO "Note" ("text", "tag") VALUES (?, ?)', ("what? 100% sure", "a"), []),
    (
        "literals keep ? and %",
        """INSERT INTO "Note" ("text", "tag") VALUES ('it''s ? and %s and 50%', ?)""",
        ["b"],
        [],
    ),
    ("quoted name holding ? and %", 'UPDATE "Note" SET "odd ?%" = ? WHERE "tag" = ?', (7, "b"), []),
    (
        "comments hold no placeholder",
        'SELECT "text" FROM "Note" -- which ? rows, 100%\nWHERE /* ? % */ "tag" = ? ORDER BY "id"',
        ("a",),
        [("what? 100% sure",)],
    ),
    ("no parameters, % as it is", """SELECT "tag" FROM "Note" WHERE "text" LIKE '%50%'""", (), [("b",)]),
    ("every row", 'SELECT "tag", "odd ?%" FROM "Note" ORDER BY "id"', (), [("a", None), ("b", 7)]),
    ("a value with ? and %", 'SELECT count(*) FROM "Note" WHERE "text" = ?', ("what? 100% sure",), [(1,)]),
    ("returning", 'UPDATE "Note" SET "odd ?%" = ? WHERE "tag" = ? RETURNING "odd ?%"', (8, "a"), [(8,)]),
]

DATA_STEP = '''
STEPS = {steps}


def forward(executor):
    for step, statement, parameters, _ in STEPS:
        found = executor.execute(statement, parameters)
        executor.execute('INSERT INTO "Result" ("step", "found") VALUES (?, ?)', (step, repr(found)))


def backward(executor):
    executor.execute('DELETE FROM "Note" WHERE "tag" IN (?, ?)', ["a", "b"])
    executor.execute('DELETE FROM "Result"')


class Migration(migrations.Migration):
    operations = [migrations.MigrateData(forward, backward)]
'''


@pytest.fixture
def app(tmp_path: Path, database: Database) -> App:
    app = App(tmp_path / "notes", database, header=HEADER)
    app.model(NOTE)
    app.model(RESULT)
    app.run("makemigrations")
    return app


def test_a_data_step_runs_the_same_statements_on_either_database(app: App, database: Database) -> None:
    app.migration("0001_fill", DATA_STEP.format(steps=repr(STEPS)))
    app.run("migrate")
    assert database.rows("Result", "step", "found") == [(step, repr(rows)) for step, _, _, rows in STEPS]
    assert database.rows("Note", "text", "tag", "odd ?%") == [
        ("what? 100% sure", "a", 8),
        ("it's ? and %s and 50%", "b", 7),
    ]
    assert app.run("makemigrations", "--check") == "No changes detected\n"

    app.run("migrate", "0")
    assert database.rows("Note", "text") == [] and database.rows("Result", "step") == []
    app.run("migrate")
    assert len(database.rows("Result", "step")) == len(STEPS)


@pytest.mark.parametrize(
    ("statement", "problem"),
    [
        ("executor.execute('COMMIT')", "the statement COMMIT is refused"),
        ("executor.execute('SELECT ?', 'ab')", "TypeError: params must be a list or a tuple"),
    ],
)
def test_a_data_step_statement_is_checked_as_the_connection_checks_it(
    app: App, database: Database, statement: str, problem: str
) -> None:
    app.run("migrate")
    body = f"\n\ndef forward(executor):\n    {statement}\n\n\n" + (
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(forward)]\n"
    )
    app.migration("0001_fill", body)
    error = app.fails("migrate")
    assert error.startswith("migrations/0001_fill.py: ") and problem in error
    assert database.store()[-1] == ("APP", 0)


@pytest.mark.parametrize(
    ("statement", "parameters", "sent"),
    [
        ("SELECT ?, ?", (1, 2), ("SELECT %s, %s", (1, 2))),
        ("SELECT '?%', \"a?%\", ?", ("x",), ("SELECT '?%%', \"a?%%\", %s", ("x",))),
        ("SELECT E'\\'?', ?", (1,), ("SELECT E'\\'?', %s", (1,))),
        ("SELECT $$ ? $$, $tag$ ?$$ $tag$, ?", (1,), ("SELECT $$ ? $$, $tag$ ?$$ $tag$, %s", (1,))),
        ("SELECT 1 /* ? /* ? */ ? */, ? -- ?", (1,), ("SELECT 1 /* ? /* ? */ ? */, %s -- ?", (1,))),
        ("SELECT '50%'", (), ("SELECT '50%'", None)),
        ("SELECT ?", (), ("SELECT %s", ())),
        ("SELECT '%', ?", [1], ("SELECT '%%', %s", (1,))),
    ],
)
def test_postgresql_gets_the_placeholders_in_its_driver_style(
    statement: str, parameters: tuple[object, ...] | list[object], sent: tuple[str, object]
) -> None:
    assert portable_statement(statement, parameters, "postgresql") == sent
    assert portable_statement(statement, parameters, "sqlite") == (statement, tuple(parameters))


@pytest.mark.parametrize("executor_class", [StateMigrationExecutor, AsyncStateMigrationExecutor])
def test_the_state_executor_says_a_data_step_needs_a_database(executor_class: type) -> None:
    executor = executor_class(MigrationSchemas())
    with pytest.raises(RuntimeError, match=f"^{executor_class.__name__} keeps class schemas only and has no database"):
        executor.execute('UPDATE "Note" SET "tag" = ?', ("a",))


def test_the_async_postgresql_executor_awaits_the_same_statements(postgres_database: str) -> None:
    from velmora.migration.executors.postgres_executor import AsyncPostgresMigrationExecutor

    async def run() -> list[tuple[Any, ...]]:
        executor = AsyncPostgresMigrationExecutor()
        executor.create_class("Note", ObjectSchema.model_validate(NOTE), SchemaTypes.USER)
        async with async_transaction_scope():
            # The buffered table is made first, then the statement runs on the run's connection.
            await executor.execute('INSERT INTO "Note" ("text", "odd ?%") VALUES (?, ?)', ("50% ?", 1))
            return await executor.execute("""SELECT "text", "odd ?%" FROM "Note" WHERE "text" LIKE '50%'""")

    assert asyncio.run(run()) == [("50% ?", 1)]
