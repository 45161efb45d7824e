"""A migration file read by the writer module's reader and run without compiling it gives what
compiling and executing it gives; text whose meaning the reader does not know exactly is left to
the compiler."""

from __future__ import annotations

import math
import random
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velmora.cli.file_evaluation import _read_statements, evaluate_file, reusing_runs, run_migration_file
from velmora.cli.migration_writing import schema_migration_text
from velmora.migration import revision_scribe
from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


def shape(value: Any) -> Any:
    """A value with its types spelled out: 1, 1.0 and True, or 0.0 and -0.0, are told apart."""
    if isinstance(value, list):
        return ["list", [shape(item) for item in value]]
    if isinstance(value, dict):
        return ["dict", [(key, shape(item)) for key, item in value.items()]]
    if isinstance(value, float) and math.isnan(value):
        return ["float", "nan"]
    return [type(value).__name__, repr(value)]


def executed(text: str) -> dict[str, Any]:
    namespace: dict[str, Any] = {}
    exec(compile(text, "<test>", "exec"), namespace)
    return namespace


def read_and_run(text: str) -> dict[str, Any] | None:
    statements = revision_scribe._read_values(text)
    return None if statements is None else evaluate_file(statements)


@pytest.mark.parametrize(
    "spelling",
    [
        r'"plain"',
        r'"quote \" and \\ backslash"',
        r"'single \' quoted'",
        r'"\x41\u00e9\U0001F600\101\0\a\b\f\n\r\t\v"',
        r'"\ud800 lone surrogate"',
        '"é ü 中 😀"',
        # Texts are read in characters as wide as their widest, as Python stores them: Latin-1 in
        # one byte each, then two; an escape may stand for a character wider than the text's.
        '"café ÿ"',
        r'"ÿ \u4e2d \U0001F600"',
        r'"中 \U0001F600 \xff"',
        "0",
        "00",
        "12345678901234567890123",
        "1.5",
        "1e400",
        "-1e400",
        ".5",
        "5.",
        "1E-3",
        "-0.0",
        "-0",
        "True",
        "False",
        "None",
        "[]",
        "{}",
        '{"a": 1, "b": [1, 2.0, True], "a": 3}',
        '[[[{"deep": [None]}]]]',
    ],
)
def test_each_literal_reads_as_the_compiler_makes_it(spelling: str) -> None:
    text = f'class A:\n    x = [{spelling}]\n    y = {{"k": {spelling}}}\n'
    read = read_and_run(text)
    assert read is not None
    compiled = executed(text)
    assert shape(read["A"].x) == shape(compiled["A"].x)
    assert shape(read["A"].y) == shape(compiled["A"].y)


@pytest.mark.parametrize(
    "spelling",
    [
        r'"\N{EM DASH}"',  # a named character
        r'"\d"',  # an unknown escape, which the compiler warns about
        r'"\777"',  # an octal escape beyond a byte, warned about
        r'"\x4"',  # too few digits: the compiler's error
        "0x1F",
        "1_000",
        "1j",
        "1" * 5000,  # beyond the digits the compiler converts
    ],
)
def test_spellings_it_does_not_know_exactly_are_left_to_the_compiler(spelling: str) -> None:
    assert revision_scribe._read_values(f"class A:\n    x = [{spelling}]\n") is None


@pytest.mark.parametrize(
    "text",
    [
        "from __future__ import annotations\nclass A:\n    x = []\n",
        "class A:\n    x = [f(a=1, a=2)]\n",
        "class A:\n    __debug__ = []\n",
        "class A:\n    x = [f(__debug__=1)]\n",
    ],
)
def test_text_the_compiler_treats_apart_is_left_to_it(text: str) -> None:
    assert revision_scribe._read_values(text) is None


def test_imports_names_and_calls_run_as_the_code_runs() -> None:
    text = (
        "import os.path\n"
        "from collections import OrderedDict, abc\n"
        "\n"
        "\n"
        "class Base:\n"
        '    kind = ["base"]\n'
        "\n"
        "\n"
        "class A(Base, abc.Sized):\n"
        "    len = [len]\n"
        "    separator = [os.path.sep, os.sep]\n"
        '    made = [OrderedDict([["b", 1]], a=[len]), dict(x={"y": [os.sep]})]\n'
        "    shadowing = [len]\n"
    )
    read = read_and_run(text)
    assert read is not None
    compiled = executed(text)
    for name in ("len", "separator", "made", "shadowing"):
        assert getattr(read["A"], name) == getattr(compiled["A"], name)
    # A name of the class body is found there first (``len`` bound above), as in the code.
    assert read["A"].shadowing == [[len]]
    assert read["A"].__mro__[1:] == (read["Base"], *compiled["A"].__mro__[2:])
    assert read["A"].__qualname__ == "A" and read["A"].__module__ == compiled["A"].__module__
    assert set(read) == set(compiled)


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("from collections import nothing_here\nclass A:\n    x = []\n", ImportError),
        ("import no_such_module_here\nclass A:\n    x = []\n", ModuleNotFoundError),
        ("class A:\n    x = [undefined]\n", NameError),
        ("class A:\n    x = [len.nothing]\n", AttributeError),
        ("class A:\n    x = [len(1)]\n", TypeError),
    ],
)
def test_a_file_that_fails_when_run_fails_the_same_way(text: str, error: type[Exception]) -> None:
    with pytest.raises(error) as compiled:
        executed(text)
    with pytest.raises(error) as read:
        read_and_run(text)
    assert type(read.value) is type(compiled.value)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda children: st.lists(children, max_size=4) | st.dictionaries(st.text(max_size=5), children, max_size=4),
    max_leaves=20,
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(json_values)
def test_any_value_read_is_the_value_compiled(value: Any) -> None:
    text = f"class A:\n    x = [{value!r}]\n"
    for candidate in (text, revision_scribe._format_exact(text)):
        if candidate is None:
            continue
        assert values_of(read_and_run, candidate) in (None, values_of(executed, candidate))


def values_of(run: Any, text: str) -> Any:
    try:
        namespace = run(text)
    except Exception as error:  # noqa: BLE001 - the kind of failure is compared (``inf`` is a name)
        return ["raised", type(error).__name__]
    return None if namespace is None else shape(namespace["A"].x)


def rendered_file() -> str:
    schema = ObjectSchema(
        title="Book",
        properties={
            "title": {"type": "string", "pattern": "^[a-z\\d\"']+$", "default": "é\n"},
            "pages": {"type": "integer", "minimum": -1, "maximum": 1.5e10, "examples": [0, 2.5, True, None]},
        },
        required=["title"],
    )
    made = [
        MigrateOperation(
            type=OperationTypes.CREATE_CLASS, class_name="Book", schema_type=SchemaTypes.USER, new_schema=schema
        )
    ]
    return schema_migration_text(made)


def outcome(run: Any, text: str) -> Any:
    try:
        namespace = run(text)
    except Exception as error:  # noqa: BLE001 - the kind of failure is compared
        return ["raised", type(error).__name__]
    if namespace is None:
        return None
    migration = namespace.get("Migration")
    operations = getattr(migration, "operations", None) if isinstance(migration, type) else None
    if not isinstance(operations, list):
        return ["other", sorted(namespace)]
    return [
        [
            type(operation).__name__,
            shape({key: getattr(value, "model_dump", lambda v=value: v)() for key, value in vars(operation).items()}),
        ]
        for operation in operations
    ]


def test_an_edited_file_it_reads_runs_as_its_compiled_code() -> None:
    # Every edit of a rendered file that the reader takes must compile, and run to the same
    # operations (or fail the same way) as its compiled code: the reader never takes text the
    # compiler refuses, nor gives a literal another value.
    text = rendered_file()
    assert read_and_run(text) is not None
    pieces = [
        "",
        " ",
        "\n",
        "\\",
        '"',
        "'",
        "#",
        "(",
        ")",
        "[",
        "]",
        "{",
        "}",
        ",",
        ":",
        "=",
        "-",
        ".",
        "0",
        "1e",
        "j",
        "_",
        "x",
        "\t",
        "\\N",
        "\\u",
        "\\x4",
        "f",
        "b",
        "r",
        "é",
        "\r",
        "import",
        "None",
        "==",
        "__debug__",
    ]
    generator = random.Random(19)
    taken = 0
    for _ in range(3000):
        at = generator.randrange(len(text))
        cut = generator.choice([0, 0, 1, 2])
        edited = text[:at] + generator.choice(pieces) + text[at + cut :]
        read = outcome(read_and_run, edited)
        if read is None:
            continue
        taken += 1
        try:
            compile(edited, "<test>", "exec")
        except SyntaxError as error:
            raise AssertionError(f"read text the compiler refuses ({error}):\n{edited}") from None
        assert read == outcome(executed, edited), edited
    assert taken > 100


def test_each_load_of_a_file_read_without_compiling_gets_objects_of_its_own(tmp_path: Path) -> None:
    path = tmp_path / "0000_initial.py"
    text = rendered_file()
    path.write_text(text, encoding="utf-8")
    data = path.read_bytes()
    # The second load of the same bytes takes what the first read, in objects of its own: what
    # the first load's operations do to their values does not reach it.
    first = _read_statements(str(path), data)
    assert first is not None and first == revision_scribe._read_values(text)
    schema = first[-1][3][0][1][1][0][3][-1][1][1]  # the new_schema display of the one operation
    schema["title"] = "changed by the first load"
    assert _read_statements(str(path), data) == revision_scribe._read_values(text)
    assert outcome(lambda _: run_migration_file(path), "") == outcome(executed, text)
    # An edit is read anew.
    path.write_text(text.replace('"Book"', '"Novel"'), encoding="utf-8")
    assert [operation.class_name for operation in run_migration_file(path)["Migration"]().operations] == ["Novel"]


def test_the_replay_runs_a_file_read_without_compiling_once_for_the_same_bytes(tmp_path: Path) -> None:
    path = tmp_path / "0000_initial.py"
    text = rendered_file()
    path.write_text(text, encoding="utf-8")
    with reusing_runs():
        first = run_migration_file(path)
        assert run_migration_file(path) is first  # the replay's second load of the file
        path.write_text(text.replace('"Book"', '"Novel"'), encoding="utf-8")
        edited = run_migration_file(path)
        assert edited is not first
        assert [operation.class_name for operation in edited["Migration"]().operations] == ["Novel"]
    # Outside a replay each load runs the file.
    assert run_migration_file(path) is not run_migration_file(path)
