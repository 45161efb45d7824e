"""The writer module's exact formatter gives Black's text, byte for byte, for what the writer renders,
and None for anything else; the command line writes its files with it."""

from __future__ import annotations

import random
import subprocess
import sys
import types
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from support.app import MIGRATION_HEADER, App, lines

from velmora.cli import compiled_code, migration_writing
from velmora.cli.migration_writing import check_reads_back, schema_migration_text, write_checked_file
from velmora.cli.renames import ClassRename, RenamingUpdate
from velmora.migration import revision_scribe
from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora.migration.revision_scribe import FileMigrationWriter
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


def black_text(text: str) -> str:
    return FileMigrationWriter.reformat(text)


# The exact formatter formats only for the Black versions it was compared with; with another one
# installed it leaves everything to Black, and there is nothing to compare.
verified_black = pytest.mark.skipif(
    revision_scribe._format_exact(FileMigrationWriter.render([])) is None,
    reason="the installed Black is not a version the exact formatter was compared with",
)


# The Black version it was compared with, when that is the one installed.
VERIFIED_BLACK = revision_scribe.black.__version__


def exact_text(text: str) -> str | None:
    formatted = revision_scribe._format_exact(text)
    # Black formats its own result a second time; the exact formatter does not, since the
    # trailing commas it adds change nothing on a second run. Each case checks that.
    if formatted is not None:
        assert revision_scribe._format_exact(formatted) == formatted
    return formatted


# Text that makes strings hard to quote and lines hard to measure: quotes of both kinds,
# backslashes, escapes Python writes for unprintable characters, wide and combining characters.
TRICKY = ["'", '"', "\\", "\\'", '\\"', "\n", "\t", "\x00", "\u2028", "é", "e\u0301", "日本", "😀", "\ufeff", "x" * 40]
words = st.lists(st.sampled_from(TRICKY) | st.text(max_size=12), max_size=8).map("".join)
texts = words | st.text(min_size=60, max_size=130)
numbers = (
    st.integers(min_value=-(10**40), max_value=10**40)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.sampled_from([1e100, -0.0, 0.0, 1e-7, 1.5e16, 123456789012345678.0, 2**63, -(2**63)])
)
scalars = st.none() | st.booleans() | numbers | texts


def nested(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    return st.lists(children, max_size=5) | st.dictionaries(texts, children, max_size=5)


json_values = st.recursive(scalars, nested, max_leaves=20)
property_names = st.text(min_size=1, max_size=30) | st.sampled_from(["runs-on", "it's", 'say "hi"', "a\\b", "名前"])


@st.composite
def schemas(draw: st.DrawFn) -> ObjectSchema:
    properties = draw(st.dictionaries(property_names, st.dictionaries(texts, json_values, max_size=4), max_size=5))
    extra = draw(st.dictionaries(st.text(min_size=1, max_size=10).map(lambda key: f"x-{key}"), json_values, max_size=2))
    description = draw(st.none() | texts)
    fields: dict[str, Any] = {"title": draw(st.text(min_size=1, max_size=20)), "properties": properties, **extra}
    if description is not None:
        fields["description"] = description
    return ObjectSchema.model_validate(fields)


@st.composite
def operations(draw: st.DrawFn) -> MigrateOperation:
    kind = draw(st.sampled_from(["create", "update", "delete", "rename_class", "rename_update"]))
    name = draw(st.text(min_size=1, max_size=40))
    schema_type = draw(st.sampled_from(list(SchemaTypes)))
    if kind == "create":
        return MigrateOperation(
            type=OperationTypes.CREATE_CLASS, class_name=name, schema_type=schema_type, new_schema=draw(schemas())
        )
    if kind == "delete":
        return MigrateOperation(
            type=OperationTypes.DELETE_CLASS, class_name=name, schema_type=schema_type, old_schema=draw(schemas())
        )
    if kind == "rename_class":
        return ClassRename(
            type=OperationTypes.DELETE_CLASS,
            class_name=name,
            schema_type=schema_type,
            old_schema=draw(schemas()),
            # The command line takes new class names that are identifiers.
            new_name=draw(st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,40}", fullmatch=True)),
        )
    old, new = draw(schemas()), draw(schemas())
    if kind == "update":
        return MigrateOperation(
            type=OperationTypes.UPDATE_CLASS, class_name=name, schema_type=schema_type, old_schema=old, new_schema=new
        )
    renames = draw(st.dictionaries(property_names, property_names, max_size=3))
    return RenamingUpdate(
        type=OperationTypes.UPDATE_CLASS,
        class_name=name,
        schema_type=schema_type,
        old_schema=old,
        new_schema=new,
        renames=renames,
    )


def rendered(operation_list: list[MigrateOperation]) -> str:
    from velmora.cli.migration_writing import _renaming_writer

    return _renaming_writer().render(operation_list)


@verified_black
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(st.lists(operations(), max_size=4))
def test_rendered_operations_format_as_black_formats_them(operation_list: list[MigrateOperation]) -> None:
    text = rendered(operation_list)
    assert exact_text(text) == black_text(text)


# Lines that end at and around the line length, measured in columns (a wide character takes two),
# at depths the writer produces: a description that grows one character at a time.
@verified_black
@pytest.mark.parametrize("filler", ["a", "日", "'"])
@pytest.mark.parametrize("nesting", [0, 2])
def test_lines_at_the_line_length_break_as_black_breaks_them(filler: str, nesting: int) -> None:
    widths: set[int] = set()
    for length in range(50, 125):
        value: Any = {"description": filler * length, "type": "string"}
        for _ in range(nesting):
            value = {"inner": value}
        probe = ObjectSchema(title="Probe", properties={"p": value})
        text = FileMigrationWriter.render(
            [
                MigrateOperation(
                    type=OperationTypes.CREATE_CLASS, class_name="Probe", schema_type=SchemaTypes.USER, new_schema=probe
                )
            ]
        )
        formatted = black_text(text)
        assert exact_text(text) == formatted
        widths.update(len(line) for line in formatted.splitlines())
    assert {119, 120, 121} <= widths or filler == "日"


def large_schema(seed: int, properties: int) -> ObjectSchema:
    """A schema of the shape real-world ones have: many properties, nested definitions, enums."""
    rng = random.Random(seed)
    words = [
        "name",
        "image",
        "runs-on",
        "cache",
        "it's",
        'the "default"',
        "path\\to",
        "überall",
        "並列",
        "🚀",
        "x" * 70,
    ]

    def value(depth: int) -> Any:
        roll = rng.random()
        if depth > 5 or roll < 0.3:
            return rng.choice([True, False, None, rng.randint(-(10**20), 10**20), rng.uniform(-1e6, 1e6), 1e100])
        if roll < 0.55:
            return " ".join(rng.choice(words) for _ in range(rng.randint(1, 25)))
        if roll < 0.75:
            return [value(depth + 1) for _ in range(rng.randint(0, 6))]
        return {f"{rng.choice(words)}{index}": value(depth + 1) for index in range(rng.randint(0, 6))}

    return ObjectSchema.model_validate(
        {
            "title": "Large",
            "description": "A generated schema",
            "properties": {
                f"{rng.choice(words)}_{index}": {"type": "object", "x": value(0)} for index in range(properties)
            },
            "x-definitions": {f"def{index}": value(0) for index in range(properties // 4)},
        }
    )


@verified_black
def test_a_large_schema_formats_as_black_formats_it() -> None:
    old, new = large_schema(1, 100), large_schema(2, 100)
    text = FileMigrationWriter.render(
        [
            MigrateOperation(
                type=OperationTypes.CREATE_CLASS, class_name="Large", schema_type=SchemaTypes.USER, new_schema=new
            ),
            MigrateOperation(
                type=OperationTypes.UPDATE_CLASS,
                class_name="Large",
                schema_type=SchemaTypes.USER,
                old_schema=old,
                new_schema=new,
            ),
        ]
    )
    assert len(text) > 50_000
    assert exact_text(text) == black_text(text)


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("x = [1]\n", id="statement-outside-a-class"),
        pytest.param("# note\nclass Migration:\n    operations = []\n", id="comment"),
        pytest.param("class Migration:\n    def f(self):\n        pass\n", id="function"),
        pytest.param("class Migration:\n    operations = [f'{x}']\n", id="f-string"),
        pytest.param('class Migration:\n    operations = ["""a"""]\n', id="triple-quoted-string"),
        pytest.param("class Migration:\n    operations = ['a' 'b']\n", id="implicit-concatenation"),
        pytest.param("class Migration:\n    operations = [1 + 2]\n", id="operator"),
        pytest.param("class Migration:\n    operations = [(1, 2)]\n", id="tuple"),
        pytest.param("class Migration:\n    operations = [x[0]]\n", id="subscript"),
        pytest.param("class Migration:\n\toperations = []\n", id="tab-indentation"),
        pytest.param("class Migration:\n    operations = [lambda: 1]\n", id="keyword"),
        pytest.param("class Migration:\n    operations = 1\n", id="value-not-a-display"),
        pytest.param("class Migration:\n    operations = [1,\n", id="syntax-error"),
        pytest.param("class Migration:\n    operations = [007]\n", id="invalid-number"),
        pytest.param("class Migration:\n    operations = ['\ud800']\n", id="lone-surrogate"),
        pytest.param("class Migration:\n    operations = ['\x1f']\n", id="control-character-in-a-string"),
        pytest.param("class Migration:\r\n    operations = []\r\n", id="crlf"),
        pytest.param("from x import " + ", ".join(f"name{i}" for i in range(30)) + "\n", id="long-import"),
    ],
)
def test_text_outside_what_the_writer_renders_is_left_to_black(text: str) -> None:
    assert exact_text(text) is None


@verified_black
@pytest.mark.parametrize(
    "text",
    [
        "class Migration:\n    operations = [0XFF, 0o17, 0B1, 1E5, 1.E-5, .5, 10J, 1_000, 0x_ab]\n",
        "class Migration:\n    operations = ['\\XAB', '\\N{bullet}', '\\u00E9', '\\\\u00E9', \"\\'\", '\\\"']\n",
        "from a.b import c, d\nimport e.f\n\n\n\n\nclass A(a.B, C):\n\n\n    x = {}\n    y = []\n"
        "class B:\n    z = [f(1, a=None,), g(),]\n",
    ],
)
def test_spellings_and_layouts_the_writer_does_not_render_yet_format_as_black_formats_them(text: str) -> None:
    assert exact_text(text) == black_text(text)


# The formatter reads and writes a text in characters as wide as Python stores it: one byte
# (ASCII, Latin-1), two or four. A line long enough to split, a literal to requote and one with an
# escape to respell, in texts whose widest character is of each width (only in strings, or in a
# key), give Black's text, stored as narrowly as Black's.
@verified_black
@pytest.mark.parametrize("character", ["a", "é", "\xff", "→", "日", "😀"])
def test_texts_of_every_character_width_format_as_black_formats_them(character: str) -> None:
    items = ", ".join(f"'{character * (index + 1)} it\\'s'" for index in range(12))
    text = (
        "class Migration:\n"
        f"    operations = [{{'{character}': [{items}], 'b': '\\x{ord('a'):X}{character}\"'}}, f(x=-.5E+3)]\n"
    )
    assert exact_text(text) == black_text(text)


def test_an_unverified_black_version_is_left_to_black(monkeypatch: pytest.MonkeyPatch) -> None:
    text = FileMigrationWriter.render([])
    assert exact_text(text) == black_text(text)
    monkeypatch.setattr(revision_scribe, "black", types.SimpleNamespace(__version__="0.1"), raising=False)
    assert exact_text(text) is None
    monkeypatch.setattr(revision_scribe, "black", types.SimpleNamespace(), raising=False)
    assert exact_text(text) is None


@verified_black
def test_the_version_check_does_not_import_black() -> None:
    script = (
        "import sys\n"
        "from velmora.migration import revision_scribe\n"
        "text = revision_scribe.FileMigrationWriter.render([])\n"
        "assert revision_scribe._format_exact(text) is not None\n"
        "assert 'black' not in sys.modules\n"
        "assert 'importlib.metadata' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", script], check=True, timeout=60)


@verified_black
@pytest.mark.parametrize(
    ("version_module", "formats"),
    [
        ('version = "0.1"\n', False),  # what would be imported is another Black
        (f'# generated\nversion = "{VERIFIED_BLACK}"\n', True),
        ("", True),  # no version there: the installed distribution's metadata tells it
    ],
)
def test_the_version_is_read_from_the_black_that_would_be_imported(
    tmp_path: Path, version_module: str, formats: bool
) -> None:
    (tmp_path / "black").mkdir()
    (tmp_path / "black" / "__init__.py").write_text("", encoding="utf-8")
    (tmp_path / "_black_version.py").write_text(version_module, encoding="utf-8")
    script = (
        "import sys\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "from velmora.migration import revision_scribe\n"
        "text = revision_scribe.FileMigrationWriter.render([])\n"
        "print(revision_scribe._format_exact(text) is not None)\n"
    )
    finished = subprocess.run([sys.executable, "-c", script], check=True, timeout=60, capture_output=True, text=True)
    assert finished.stdout.strip() == str(formats)


def test_the_command_line_formats_with_black_where_the_exact_formatter_cannot(monkeypatch: pytest.MonkeyPatch) -> None:
    operation = MigrateOperation(
        type=OperationTypes.CREATE_CLASS,
        class_name="Book",
        schema_type=SchemaTypes.USER,
        new_schema=ObjectSchema(title="Book"),
    )
    stand_in = types.SimpleNamespace(
        __version__="0.1",
        FileMode=lambda **mode: mode,
        TargetVersion=types.SimpleNamespace(PY310="py310"),
        format_str=lambda content, mode: f"by black: {mode['line_length']}",
    )
    monkeypatch.setattr(revision_scribe, "black", stand_in, raising=False)
    assert schema_migration_text([operation]) == "by black: 120"


def test_makemigrations_writes_blacks_text_for_a_big_schema(tmp_path: Path) -> None:
    app = App(tmp_path / "app", header=MIGRATION_HEADER)
    schema = large_schema(3, 60).model_dump(exclude_defaults=True)
    schema["title"] = "Big"
    schema["properties"] = {f"p{index}": spec for index, spec in enumerate(schema["properties"].values())}
    app.model(schema)
    assert app.run("makemigrations").startswith("Created migrations/0000_initial.py")
    written = (app.root / "migrations" / "0000_initial.py").read_text(encoding="utf-8")
    made = MigrateOperation(
        type=OperationTypes.CREATE_CLASS,
        class_name="Big",
        schema_type=SchemaTypes.USER,
        new_schema=ObjectSchema.model_validate(schema),
    )
    assert len(written) > 20_000
    assert written == black_text(FileMigrationWriter.render([made]))
    assert app.run("makemigrations") == lines("No changes detected")


def test_a_checked_migration_file_is_compiled_once_whichever_way_it_was_checked(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    made = [
        MigrateOperation(
            type=OperationTypes.CREATE_CLASS,
            class_name="Book",
            schema_type=SchemaTypes.USER,
            new_schema=ObjectSchema(title="Book", properties={"title": {"type": "string"}}),
        )
    ]
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    compiles: list[str] = []

    def counted_compile(source: str, filename: str, *arguments: Any) -> types.CodeType:
        compiles.append(str(filename))
        return compile(source, filename, *arguments)

    monkeypatch.setattr(compiled_code, "compile", counted_compile, raising=False)
    monkeypatch.setattr(migration_writing, "compile", counted_compile, raising=False)
    # The writer's text is read back without compiling it: it is compiled when first loaded.
    # Text outside what the reader reads (a comment) is compiled by the check, and that code kept.
    rendered = schema_migration_text(made)
    for name, text in [("0000_initial.py", rendered), ("0001_commented.py", "# by hand\n" + rendered)]:
        path = tmp_path / "migrations" / name
        read_back = check_reads_back(path, text, made)
        assert [operation.class_name for operation in read_back.operations] == ["Book"]  # type: ignore[attr-defined]
        write_checked_file(path, text, read_back.code)
        for _ in range(2):
            namespace: dict[str, Any] = {}
            eval(compiled_code.migration_code(path), namespace)
            assert [operation.class_name for operation in namespace["Migration"]().operations] == ["Book"]
        assert compiles == [str(path)], name
        compiles.clear()
    # Once the file is edited, its code is compiled anew.
    path.write_text(text.replace('"Book"', '"Novel"'), encoding="utf-8")
    compiled_code.migration_code(path)
    assert compiles == [str(path)]
