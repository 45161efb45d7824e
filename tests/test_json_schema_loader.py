"""The schema loader over a folder of JSON class schemas."""

from pathlib import Path

import pytest

from velmora.migration.schemas_loaders import JsonFolderSchemaLoader, SchemaFileError


def test_yields_one_schema_per_json_file_in_file_name_order(tmp_path: Path) -> None:
    (tmp_path / "b_Book.json").write_text('{"title": "Book", "properties": {"title": {"type": "string"}}}')
    (tmp_path / "a_Author.json").write_text('{"title": "Author", "x-table": "authors"}')
    (tmp_path / "Loan.json").write_text('{"properties": {}}')  # no title: the file's stem
    (tmp_path / "notes.txt").write_text("not a schema")
    (tmp_path / "sub.json").mkdir()

    schemas = [item.object_schema for item in JsonFolderSchemaLoader(tmp_path).iter_app_schemas()]
    assert [schema.title for schema in schemas] == ["Loan", "Author", "Book"]
    assert schemas[1].model_dump()["x-table"] == "authors"  # extra keys are kept
    assert schemas[2].properties == {"title": {"type": "string"}}


@pytest.mark.parametrize(
    ("content", "problem"),
    [
        ('{"title": "Book",}', "invalid JSON at line 1, column "),
        ("[1, 2]", "must be a JSON object, not list"),
        ('{"title": 3}', "invalid class schema: title: Input should be a valid string"),
        ('{"title": "Book", "properties": {"a": 1}}', "invalid class schema: properties.a:"),
        (b"\xff\xfe", "not UTF-8 text"),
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
