"""One conversion rule on both back ends (``value_forms``, the guide's conversion table).

The differential test retypes stored values of every kind into every other kind on SQLite and on
PostgreSQL, and asserts that both keep or refuse the same values and end with the same values.
The writer test asserts that a PostgreSQL retype's check holds until the change: an application
that writes between the check and the ALTER waits for the run.
"""

from __future__ import annotations

import json
import math
import threading
import time
from typing import Any

import pytest

from velmora.configs.main import settings
from velmora.migration.executors import value_forms
from velmora_data.database import close_connection, get_connection
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

USER = SchemaTypes.USER
KINDS = ("string", "integer", "number", "boolean", "object")
CLASSES = {kind: value_forms.VALUE_CLASSES[kind] for kind in KINDS}

# The values stored before each retype, by source kind (JSON values as Python values).
STORED: dict[str, list[Any]] = {
    "string": [
        "12", "007", " 12", "+12", "-0", "12.0", "-412", "9223372036854775807", "9223372036854775808",
        "0.1", "1.5", "1.50", "100", "1e-07", "1e-7", "0.0000001", "1e+15", "1e15", "2.5e1", "Infinity", "inf",
        "NaN", "1e400", "true", "TRUE", "False", "1", "0", "yes", "many", "not json", "", '{"k": 1}',
        '{"k":1}', '{"k": 1, "k": 2}', '{"b": 1, "aa": 2}', '{"aa": 2, "b": 1}', "[1, 2]", "[1,2]", '"s"',
        '"\\u00e9\\n"', '"\u00e9\\n"', "1e2", "null", "1.0", '"\\/"',
    ],
    "integer": [0, 1, 2, -1, 12, 2**53, 2**53 + 1, 2**63 - 1, -(2**63), -(2**63) + 1],
    "number": [
        0.0, 1.0, 3.0, -2.0, 2.5, 0.1, 1e-07, 1e-05, 0.0001, 1e15, 123456789012345.0, 1e20, 1.5e300, 5e-324,
        2.0**63, -(2.0**63), 1 / 3, float("inf"),
    ],
    "boolean": [True, False],
    "object": [
        {"a": 1}, {"b": [1, 2], "aa": None}, [1, "a"], 12, 0, 1, 1.5, 1.0, 1e-07, 12345678901234567890, 2**63,
        True, False, "s", "12", None,
    ],
}


def schema(kind: str) -> ObjectSchema:
    return ObjectSchema(title="V", properties={"v": {"type": kind}})


def _stored_on_sqlite(kind: str, value: Any) -> Any:
    if kind == "boolean":
        return int(value)
    if kind == "object":
        # As an application writes it: not always the canonical text.
        return json.dumps(value, separators=(",", ":"))
    return value


def _result(kind: str, value: Any) -> Any:
    """A value read back, comparable across the back ends."""
    if value is None:
        return None
    if kind == "boolean":
        assert value in (0, 1, True, False), value
        return bool(value)
    if kind == "number":
        assert isinstance(value, float), value
        return value_forms.number_text(value)
    if kind == "integer":
        assert isinstance(value, int) and not isinstance(value, bool), value
    if kind in ("string", "object"):
        assert isinstance(value, str), value
    return value


def _outcomes(dialect: str) -> dict[tuple[str, int, str], Any]:
    from psycopg.types.json import Jsonb  # noqa: F401  (psycopg is a test extra)

    if dialect == "sqlite":
        from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor as Executor
    else:
        from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor as Executor
    outcomes: dict[tuple[str, int, str], Any] = {}
    number = 0
    for source, values in STORED.items():
        for index, value in enumerate(values):
            for target in KINDS:
                if target == source:
                    continue
                number += 1
                table = f"V{number}"
                executor = Executor()
                executor.create_class(table, schema(source), USER)
                executor.flush_buffer()
                connection = get_connection()
                if dialect == "sqlite":
                    connection.execute(f'INSERT INTO "{table}" ("v") VALUES (?)', (_stored_on_sqlite(source, value),))
                    connection.commit()
                else:
                    stored = Jsonb(value) if source == "object" else value
                    connection.execute(f'INSERT INTO "{table}" ("v") VALUES (%s)', (stored,))
                    connection.commit()
                executor.update_class(table, schema(source), schema(target), USER)
                try:
                    executor.flush_buffer()
                except ValueError as error:
                    assert "the row with id 1 holds" in str(error), error
                    outcomes[source, index, target] = "refused"
                    continue
                shown = '"v"::text' if dialect == "postgresql" and target == "object" else '"v"'
                (found,) = get_connection().execute(f'SELECT {shown} FROM "{table}"').fetchone()
                outcomes[source, index, target] = _result(target, found)
    return outcomes


def _expected(source: str, value: Any, target: str) -> Any:
    """What ``value_forms``, the rule itself, says."""
    try:
        converted = value_forms.convert(_stored_on_sqlite(source, value), CLASSES[source], CLASSES[target])
    except value_forms.Refused:
        return "refused"
    return _result(target, converted)


def test_every_conversion_keeps_or_refuses_the_same_values_on_both_back_ends(
    postgres_database: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    postgres = _outcomes("postgresql")
    close_connection()
    monkeypatch.setattr(settings, "database_url", None)
    sqlite = _outcomes("sqlite")
    differences = {
        (source, STORED[source][index], target): (sqlite[key], postgres[key])
        for key in postgres
        for source, index, target in [key]
        if sqlite[key] != postgres[key]
    }
    assert differences == {}, "(SQLite, PostgreSQL) differ"
    unexpected = {
        (source, STORED[source][index], target): (postgres[key], _expected(source, STORED[source][index], target))
        for key in postgres
        for source, index, target in [key]
        if postgres[key] != _expected(source, STORED[source][index], target)
    }
    assert unexpected == {}, "(both back ends, value_forms) differ"
    # A few of the table's rows, spelled out.
    assert postgres["string", STORED["string"].index("1e-7"), "number"] == "refused"
    assert postgres["string", STORED["string"].index("1e-07"), "number"] == "1e-07"
    assert postgres["string", STORED["string"].index("TRUE"), "boolean"] is True
    assert postgres["string", STORED["string"].index("not json"), "object"] == "refused"
    assert postgres["string", STORED["string"].index('{"k":1}'), "object"] == "refused"
    assert postgres["integer", STORED["integer"].index(2**63 - 1), "number"] == "refused"
    assert postgres["integer", STORED["integer"].index(-(2**63)), "number"] == value_forms.number_text(-(2.0**63))
    assert postgres["integer", STORED["integer"].index(2), "boolean"] == "refused"
    assert postgres["number", STORED["number"].index(1e-07), "string"] == "1e-07"
    assert postgres["boolean", 0, "string"] == "true"
    assert postgres["object", 2, "string"] == '[1, "a"]'
    one_point_zero = next(index for index, value in enumerate(STORED["object"]) if type(value) is float and value == 1)
    assert postgres["object", one_point_zero, "integer"] == "refused"
    assert postgres["object", STORED["object"].index(12), "number"] == "12"


@pytest.mark.parametrize(
    ("value", "source", "target", "reason"),
    [
        ("12.0", "text", "integer", "'12.0' would need to be '12'"),
        ("007", "text", "integer", "'007' would need to be '7'"),
        ("many", "text", "integer", "'many' is no integer"),
        ("1e-7", "text", "number", "'1e-7' would need to be '1e-07'"),
        ("0.10000000000000001", "text", "number", "'0.10000000000000001' would need to be '0.1'"),
        ("0.1000000000000000001", "text", "number", "'0.1000000000000000001' would need to be '0.1'"),
        ('{"k":1}', "text", "json", """'{"k":1}' would need to be '{"k": 1}'"""),
        ("yes", "text", "boolean", "'yes' is none of true, false (in any case), 1 and 0"),
        (2**63 - 1, "integer", "number", "a double cannot hold 9223372036854775807 exactly"),
        (2, "integer", "boolean", "2 is neither 0 nor 1"),
        (2.5, "number", "integer", "2.5 is no whole number"),
        ("1.0", "json", "integer", "'1.0' would need to be '1'"),
    ],
)
def test_a_refusal_says_the_form_that_would_pass(value: Any, source: str, target: str, reason: str) -> None:
    assert reason in value_forms.refusal(value, source, target)


@pytest.mark.parametrize(
    ("number", "text"),
    [
        (0.0, "0"), (-0.0, "-0"), (1e-07, "1e-07"), (0.0001, "0.0001"), (1e-05, "1e-05"), (1e15, "1e+15"),
        (123456789012345.0, "123456789012345"), (1.5e300, "1.5e+300"), (0.1, "0.1"), (-2.5, "-2.5"),
        (float("inf"), "Infinity"), (5e-324, "5e-324"),
    ],
)
def test_the_text_of_a_number_is_postgresql_float8_output(number: float, text: str) -> None:
    assert value_forms.number_text(number) == text
    assert float(text) == number or math.isnan(number)


def test_the_number_texts_are_postgresqls(postgres_database: str) -> None:
    import random

    generator = random.Random(28)
    numbers = [generator.uniform(-1e6, 1e6) for _ in range(200)]
    numbers += [math.ldexp(generator.random(), generator.randint(-1070, 1020)) for _ in range(300)]
    (texts,) = get_connection().execute(
        "SELECT array_agg(x::text ORDER BY i) FROM unnest(%s::float8[]) WITH ORDINALITY AS t(x, i)", (numbers,)
    ).fetchone()
    assert [value_forms.number_text(number) for number in numbers] == texts


def test_a_writer_waits_from_the_check_until_the_change(
    postgres_database: str, monkeypatch: pytest.MonkeyPatch
) -> None:
    """'007' written by the application after the retype's check, before its ALTER, is not turned
    into 7 unchecked: the writer waits for the run (here: until its lock timeout)."""
    import psycopg

    from velmora.migration.executors import postgres_executor

    executor = postgres_executor.PostgresMigrationExecutor()
    executor.create_class("Book", schema("string"), USER)
    executor.flush_buffer()
    get_connection().execute("""INSERT INTO "Book" ("v") VALUES ('12')""")
    get_connection().commit()

    writes: list[object] = []

    def write(timeout: str) -> None:
        with psycopg.connect(postgres_database, autocommit=True) as application:
            application.execute(f"SET lock_timeout = '{timeout}'")
            try:
                application.execute("""INSERT INTO "Book" ("v") VALUES ('007')""")
            except psycopg.errors.LockNotAvailable as error:
                writes.append(error)
            else:
                writes.append(time.monotonic())

    original = postgres_executor._update_steps
    waiting: list[threading.Thread] = []

    def update_steps(table: str, change: Any) -> Any:
        steps = original(table, change)
        checked = False
        try:
            step = next(steps)
            while True:
                text = step[0].as_string(get_connection())
                if "ALTER COLUMN" in text and checked and not waiting:
                    # Between the check and the change: a writer times out, a second one waits.
                    write("200ms")
                    thread = threading.Thread(target=write, args=("20s",))
                    thread.start()
                    waiting.append(thread)
                    time.sleep(0.5)
                    assert len(writes) == 1, writes
                checked = checked or ("SELECT" in text and "LIMIT 1" in text)
                try:
                    rows = yield step
                except Exception as error:
                    step = steps.throw(error)
                else:
                    step = steps.send(rows)
        except StopIteration:
            return

    monkeypatch.setattr(postgres_executor, "_update_steps", update_steps)
    executor.update_class("Book", schema("string"), schema("integer"), USER)
    executor.flush_buffer()
    get_connection().commit()
    waiting[0].join(30)
    assert isinstance(writes[0], psycopg.errors.LockNotAvailable)
    # The waiting writer went on only once the run had committed, into the bigint column.
    assert len(writes) == 2 and isinstance(writes[1], float)
    assert get_connection().execute('SELECT "v" FROM "Book" ORDER BY "id"').fetchall() == [(12,), (7,)]


def test_a_sqlite_listing_says_which_statement_needs_velmoras_conversion(tmp_path: Any) -> None:
    from support.app import App

    app = App(tmp_path / "app")
    app.model({"title": "Item", "properties": {"price": {"type": "number"}, "count": {"type": "string"}}})
    app.run("makemigrations")
    app.run("migrate")
    app.model({"title": "Item", "properties": {"price": {"type": "string"}, "count": {"type": "integer"}}})
    app.run("makemigrations")
    listing = app.run("migrate", "--sql")
    # The number's canonical text needs the function; text to integer is plain SQL.
    [needing] = [line for line in listing.splitlines() if "velmora_converted(" in line and not line.startswith("--")]
    assert listing.splitlines()[listing.splitlines().index(needing) - 1] == (
        "-- velmora_converted is a function of velmora's connection: run this with velmora migrate"
    )
    assert 'CAST("count" AS INTEGER)' in listing
