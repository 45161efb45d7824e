"""The schema loader over a folder of JSON class schemas."""

import errno
import json
import os
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmora.migration import schemas_loaders
from velmora.migration.schemas_loaders import (
    JsonFolderSchemaLoader,
    SchemaFileError,
    _check_values,
    _may_hold_unwritable_values,
)


def test_yields_one_schema_per_json_file_in_file_name_order(tmp_path: Path) -> None:
    (tmp_path / "b_Book.json").write_text('{"title": "Book", "properties": {"title": {"type": "string"}}}')
    (tmp_path / "a_Author.json").write_text('{"title": "Author", "x-table": "authors"}')
    (tmp_path / "Loan.json").write_text('{"properties": {}}')  # no title: the file's stem
    (tmp_path / "notes.txt").write_text("not a schema")
    (tmp_path / "sub.json").mkdir()

    schemas = [item.object_schema for item in JsonFolderSchemaLoader(tmp_path).iter_app_schemas()]
    assert [schema.title for schema in schemas] == ["Loan", "Author", "Book"]
    assert schemas[1].model_dump()["x-table"] == "authors"  # own keys are kept
    assert schemas[2].properties == {"title": {"type": "string"}}


@pytest.mark.parametrize(
    ("content", "problem"),
    [
        ('{"title": "Book",}', "invalid JSON at line 1, column "),
        ("[1, 2]", "must be a JSON object, not list"),
        ('{"title": 3}', "/title: 3 is not of type 'string'"),
        ('{"title": "Book", "properties": {"a": 1}}', "/properties/a: 1 is not of type 'object', 'boolean'"),
        # The second of two equal keys would replace the first: refused, naming its line.
        ('{"title": "Book",\n "properties": {"a": {},\n "a": {"type": "string"}}}', "line 3: the key 'a' appears"),
        ('{"title": "Book", "properties": {"a": {"x": {"k": 1}, "y": {"k": 2}, "type": "string", "type": "integer"}}}',
         "line 1: the key 'type' appears twice"),
        (b"\xff\xfe", "not UTF-8 text (invalid start byte)"),
        (b'{"title": "B\xc3', "not UTF-8 text (unexpected end of data)"),
        # Line ends are read as universal newlines: CRLF and a lone CR each end a line.
        ('{\r\n"title": "Book"\r\n"x": 1}', "invalid JSON at line 3, column 1: "),
        ('{\r"title": "Book"\r"x": 1}', "invalid JSON at line 3, column 1: "),
        # A byte order mark is text like any other, which JSON does not allow.
        ('\ufeff{"title": "Book"}', "invalid JSON at line 1, column 1: Unexpected UTF-8 BOM"),
    ],
)
def test_a_bad_file_is_named_in_the_error(tmp_path: Path, content: str | bytes, problem: str) -> None:
    (tmp_path / "Author.json").write_text('{"title": "Author"}')
    bad = tmp_path / "Book.json"
    bad.write_bytes(content if isinstance(content, bytes) else content.encode())

    items = JsonFolderSchemaLoader(tmp_path).iter_app_schemas()
    with pytest.raises(SchemaFileError) as raised:
        next(items)  # nothing is yielded before the whole folder is read
    assert raised.value.path == bad
    assert str(raised.value).startswith(f"{bad}: ")
    assert problem in str(raised.value)


def test_two_files_declaring_one_class_are_refused(tmp_path: Path) -> None:
    (tmp_path / "Book.json").write_text('{"title": "Book"}')
    (tmp_path / "Book2.json").write_text('{"title": "Book"}')
    with pytest.raises(SchemaFileError, match=r"Book2\.json: class 'Book' is already defined by .*Book\.json"):
        list(JsonFolderSchemaLoader(tmp_path).iter_app_schemas())


@pytest.mark.parametrize(("make", "problem"), [(None, "does not exist"), ("file", "is not a directory")])
def test_a_missing_folder_or_a_file_is_refused(tmp_path: Path, make: str | None, problem: str) -> None:
    folder = tmp_path / "models"
    if make == "file":
        folder.write_text("")
    with pytest.raises(SchemaFileError, match=f"^{folder}: schema folder {problem}$"):
        list(JsonFolderSchemaLoader(folder).iter_app_schemas())


def test_the_files_taken_are_json_files_by_suffix_in_any_case_links_followed(tmp_path: Path) -> None:
    for name in ("a.json", "B.JSON", "c.Json", ".json", "d.json.bak", "e.jsonx", "f.txt"):
        (tmp_path / name).write_text("{}")
    (tmp_path / "g.json").mkdir()
    (tmp_path / "h.json").symlink_to(tmp_path / "f.txt")
    (tmp_path / "i.json").symlink_to(tmp_path / "g.json")
    (tmp_path / "j.json").symlink_to(tmp_path / "missing.json")
    (tmp_path / "k.json").symlink_to(tmp_path / "k.json")  # a loop

    loaded = JsonFolderSchemaLoader(tmp_path).load()
    assert [(path, schema.title) for path, schema in loaded] == [
        (tmp_path / "B.JSON", "B"),
        (tmp_path / "a.json", "a"),
        (tmp_path / "c.Json", "c"),
        (tmp_path / "h.json", "h"),
    ]


def test_a_folder_whose_entries_cannot_be_looked_at_fails_as_looking_fails(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # A folder that can be listed but not searched: looking at any entry is refused.
    for name in ("a.json", "b.json"):
        (tmp_path / name).write_text("{}")
    is_file = Path.is_file

    def refuse(path: Path) -> bool:
        if path.parent == tmp_path:
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))
        return is_file(path)

    monkeypatch.setattr(Path, "is_file", refuse)
    with pytest.raises(PermissionError) as raised:
        JsonFolderSchemaLoader(tmp_path).load()
    assert Path(raised.value.filename).name in {"a.json", "b.json"}


def nested(depth: int) -> str:
    """A schema nesting ``depth`` objects and arrays, itself counted, with a list at the bottom."""
    inner = "[]"
    for _ in range(depth - 4):
        inner = f'{{"x": {inner}}}'
    return f'{{"title": "Book", "properties": {{"a": {{"default": {inner}}}}}}}'


@pytest.mark.parametrize(
    ("content", "problem"),
    [
        # A key one edit from a keyword that decides the table is taken for its typo.
        ('{"title": "Book", "propertes": {}}', "/propertes: unknown keyword; did you mean 'properties'?"),
        ('{"title": "Book", "requird": ["a"]}', "/requird: unknown keyword; did you mean 'required'?"),
        ('{"title": "Book", "properties": {"a": {"tpye": "string"}}}', "/properties/a/tpye: unknown keyword; did you"),
        # What the draft's metaschema refuses, at its JSON pointer.
        ('{"title": "Book", "properties": []}', "/properties: [] is not of type 'object'"),
        ('{"title": "Book", "properties": {"a": "string"}}', "/properties/a: 'string' is not of type 'object'"),
        ('{"title": "Book", "properties": {"a": {"type": "strng"}}}', "/properties/a/type: 'strng' is not one of"),
        ('{"title": "Book", "properties": {"a": {"type": ["null", 3]}}}', "/properties/a/type/1: 3 is not one of"),
        ('{"title": "Book", "properties": {"a": {"type": []}}}', "/properties/a/type: [] should be non-empty"),
        ('{"title": "Book", "properties": {"a~/b": {"minimum": "1"}}}', "/properties/a~0~1b/minimum: '1' is not of"),
        ('{"$schema": "http://json-schema.org/draft-04/schema#", "title": "Book", "properties": {"a": true}}',
         "/properties/a: True is not of type 'object'"),
        ('{"$schema": "http://json-schema.org/draft-03/schema#", "title": "Book"}', "/$schema: draft-03 schemas are"),
        # What a class cannot be: a table holds an object, and PostgreSQL 1,600 columns.
        ('{"title": "Book", "type": "array"}', '/type: a class schema describes an object, so its type must be'),
        ('{"title": "Book", "properties": {' + ", ".join(f'"p{i}": {{}}' for i in range(1600)) + "}}",
         "/properties: 1600 properties; a class holds at most 1599"),
        ('{"title": "Book", "properties": {"a": {"default": NaN}}}', "/properties/a/default: nan is not a number"),
        ('{"title": "Book", "properties": {"a": {"maximum": -Infinity}}}', "/properties/a/maximum: -inf is not a"),
        ('{"title": "Book", "properties": {"a": {"enum": [1, 1e400]}}}', "/properties/a/enum/1: inf is not a"),
        ('{"title": "Book", "properties": {"a": {"maximum": 1' + "0" * 400 + '.5}}}', "/properties/a/maximum: inf is"),
        ('{"title": "Book", "description": "\\udc00 x"}', "/description: holds a lone surrogate '\\udc00'"),
        ('{"title": "Book", "properties": {"\\ud800": {}}}', "/properties/\ud800: holds a lone surrogate"),
        # An escaped backslash, then an escape of a lone surrogate.
        ('{"title": "Book", "description": "a\\\\\\ud800"}', "/description: holds a lone surrogate '\\ud800'"),
        # The halves of a pair in the wrong order, or apart, are two lone surrogates.
        ('{"title": "Book", "description": "\\ude00\\ud83d"}', "/description: holds a lone surrogate '\\ude00'"),
        ('{"title": "Book", "description": "\\ud83d \\ude00"}', "/description: holds a lone surrogate '\\ud83d'"),
        ('{"title": "Book", "description": "\\uD83D\\u0041"}', "/description: holds a lone surrogate '\\ud83d'"),
        ('{"title": "Book", "description": "x\\uD83D"}', "/description: holds a lone surrogate '\\ud83d'"),
        (
            nested(199),
            "/properties/a/default" + "/x" * 195 + ": nested 199 levels deep; a migration file holds at most 198",
        ),
        # Brackets in strings do not nest, but real nesting still counts beside them.
        (nested(199).replace('"x"', '"[{"'), ": nested 199 levels deep"),
        ("[" * 100000 + "]" * 100000, "nested too deeply; a migration file holds at most 198 levels"),
    ],
    ids=lambda value: value[:40] if isinstance(value, str) else None,
)
def test_a_schema_that_a_migration_cannot_hold_is_refused_naming_the_key(
    tmp_path: Path, content: str, problem: str
) -> None:
    bad = tmp_path / "Book.json"
    bad.write_text(content)
    with pytest.raises(SchemaFileError) as raised:
        JsonFolderSchemaLoader(tmp_path).load()
    assert raised.value.path == bad
    assert problem in raised.value.problem


def test_own_keys_typeless_properties_and_the_deepest_nesting_are_taken(tmp_path: Path) -> None:
    (tmp_path / "Book.json").write_text(nested(198))
    (tmp_path / "Loan.json").write_text(
        '{"title": "Loan", "x-owner": "desk", "properties": {"note": {}, "due": {"type": ["string", "null"]}}}'
    )
    loaded = JsonFolderSchemaLoader(tmp_path).load()
    assert [schema.title for _, schema in loaded] == ["Book", "Loan"]


@pytest.mark.parametrize(
    ("description", "value"),
    [
        # An escaped backslash followed by the letters of an escape: no escape at all.
        ('"\\\\ud800"', "\\ud800"),
        # Both halves of a pair, in either case of the hex digits: one character.
        ('"\\ud83d\\ude00 \\uD83D\\uDE00"', "\U0001f600 \U0001f600"),
        ('"NaN, Infinity and 1e400 in words"', "NaN, Infinity and 1e400 in words"),
        ('"' + "[{" * 300 + '"', "[{" * 300),
    ],
)
def test_what_only_looks_unwritable_in_the_text_is_taken(tmp_path: Path, description: str, value: str) -> None:
    # Nesting 198 deep beside it, so that the file holds more brackets than any migration could.
    text = nested(198).replace('"title": "Book"', f'"title": "Book", "description": {description}')
    (tmp_path / "Book.json").write_text(text)
    [(_, schema)] = JsonFolderSchemaLoader(tmp_path).load()
    assert schema.description == value


#: Any characters, surrogates often (alone, or two that make a pair), and what escapes and
#: brackets are made of.
json_characters = st.one_of(
    st.characters(exclude_characters="\x00"),
    st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF, categories=["Cs"]),
    st.sampled_from(["\\", '"', "[", "{", "u", "\U0001f600"]),
)
json_leaves = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),  # NaN and the infinities too
    st.text(json_characters, max_size=6),
)
json_values = st.recursive(
    json_leaves,
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=3), children, max_size=3),
    max_leaves=12,
)


@st.composite
def json_texts(draw: st.DrawFn) -> str:
    """JSON texts as tools write them: escaped or not, lone surrogates and non-finite numbers
    included, and sometimes nested near the deepest a migration file holds."""
    value = draw(json_values)
    for _ in range(draw(st.sampled_from([0, 0, 190, 197, 198, 205]))):
        value = [value]
    return json.dumps({"default": value}, ensure_ascii=draw(st.booleans()))


@given(json_texts())
@settings(max_examples=300, deadline=None)
def test_the_text_tells_exactly_when_the_values_must_be_walked(text: str) -> None:
    try:
        _check_values(json.loads(text))
    except ValueError:
        walk_finds_something = True
    else:
        walk_finds_something = False
    assert _may_hold_unwritable_values(text) == walk_finds_something


def test_a_file_that_cannot_be_read_is_named_as_its_path_is(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "Book.json").write_text('{"title": "Book"}')
    monkeypatch.chdir(tmp_path)

    def refuse(path: str) -> str:
        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)

    monkeypatch.setattr(schemas_loaders, "_read_text", refuse)
    with pytest.raises(PermissionError) as raised:
        JsonFolderSchemaLoader(".").load()
    assert raised.value.filename == "Book.json" == str(Path(".") / "Book.json")


def test_a_file_is_read_whole_however_big(tmp_path: Path) -> None:
    # Over a megabyte, read in more than one piece, with a line end split across two of them.
    description = "x" * ((1 << 20) - 37)
    (tmp_path / "Book.json").write_bytes(f'{{"title": "Book", "description": "{description}",\r\n"x-a": 1}}'.encode())
    [(_, schema)] = JsonFolderSchemaLoader(tmp_path).load()
    assert schema.description == description


def test_a_directory_in_place_of_a_file_is_named_when_reading_fails(tmp_path: Path) -> None:
    with pytest.raises(IsADirectoryError) as raised:
        schemas_loaders._read_text(str(tmp_path))
    assert raised.value.filename == str(tmp_path)


def test_the_command_lines_loader_checks_a_file_against_its_metaschema_once_per_text(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    from velmora.cli.schema_loader import CheckedSchemaLoader
    from velmora.migration import schema_validation

    checked: list[object] = []
    check = schema_validation._check_metaschema
    monkeypatch.setattr(
        schema_validation, "_check_metaschema", lambda data, draft: (checked.append(data), check(data, draft))
    )
    monkeypatch.setattr("sys.dont_write_bytecode", False)
    (tmp_path / "Book.json").write_text('{"title": "Book", "properties": {"a": {"type": "string"}}}')
    (tmp_path / "Loan.json").write_text('{"title": "Loan"}')

    def read() -> int:
        checked.clear()
        CheckedSchemaLoader(tmp_path).load()
        return len(checked)

    assert read() == 2
    assert read() == 0
    # An edited file is checked again, and a bad edit refused as ever; the others are known.
    (tmp_path / "Book.json").write_text('{"title": "Book", "properties": {"a": {"type": "strng"}}}')
    with pytest.raises(SchemaFileError, match="'strng' is not one of"):
        read()
    (tmp_path / "Book.json").write_text('{"title": "Book", "properties": {"a": {"type": "integer"}}}')
    assert read() == 1
    # Another release's list is not trusted.
    noted = tmp_path / "__pycache__" / "velmora-checked-schemas.txt"
    noted.write_text(noted.read_text().replace("velmora ", "velmora 0.0.0-other ", 1))
    assert read() == 2
    # The API's own loader notes nothing and always checks.
    checked.clear()
    JsonFolderSchemaLoader(tmp_path).load()
    assert len(checked) == 2
