"""Properties over generated input: the loader's file-name rules, and the writer's round trip."""

from __future__ import annotations

import tempfile
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from velmora.migration.data_classes import MigrateOperation, MigrationFile, ModuleTypes, OperationTypes
from velmora.migration.revision_catalog import MigrationsLoader
from velmora.migration.revision_runner import FileMigrationExecutorManager
from velmora.migration.revision_scribe import FileMigrationWriter
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

EXAMPLES = settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.too_slow])

# --- The loader's file-name rules ------------------------------------------------------------

# Stems built from the characters the rules care about: digits (ASCII and others that int()
# reads or refuses), the "_" that ends the number, signs, spaces and dots.
STEM_CHARACTERS = st.sampled_from(list("0123456789_-+ .ab") + ["\u0663", "\u00b2", "\u00e9"])
SUFFIXES = st.sampled_from([".py", ".PY", ".Py", ".pyc", ".py.bak", ".txt", ""])


@st.composite
def entries(draw: st.DrawFn) -> dict[str, bool]:
    """Names of a migration folder's entries, each with whether it is a folder."""
    found: dict[str, bool] = {}
    for _ in range(draw(st.integers(0, 8))):
        name = draw(st.text(STEM_CHARACTERS, min_size=0, max_size=8)) + draw(SUFFIXES)
        if name in ("", ".", "..") or len(name.encode()) > 255:
            continue
        found[name] = draw(st.booleans())
    return found


class NotAMigration(Exception):
    """The model's verdict: a file the loader must refuse."""


def model_number(name: str) -> int | None:
    """What the rules make of one file name: its number, None when it is not a migration file."""
    path = Path(name)
    if path.suffix.lower() != ".py":
        return None
    try:
        return int(path.stem.split("_", 1)[0])
    except ValueError:
        raise NotAMigration(name) from None


@EXAMPLES
@given(entries())
def test_the_loader_follows_the_file_name_rules(listed: dict[str, bool]) -> None:
    with tempfile.TemporaryDirectory() as directory:
        folder = Path(directory)
        for name, is_folder in listed.items():
            (folder / name).mkdir() if is_folder else (folder / name).write_text("")
        # The model reads the folder in the order the loader does: ties keep that order.
        expected: list[MigrationFile] | None = []
        try:
            for path in folder.iterdir():
                number = None if path.is_dir() else model_number(path.name)
                if number is not None and expected is not None:
                    expected.append(MigrationFile(path=path, type=ModuleTypes.CONTRIB, number=number, module="lending"))
        except NotAMigration:
            expected = None
        if expected is None:
            with pytest.raises(ValueError):
                MigrationsLoader(folder, ModuleTypes.CONTRIB, "lending")
            return
        expected.sort(key=lambda record: record.number)
        loader = MigrationsLoader(folder, ModuleTypes.CONTRIB, "lending")
        assert list(loader) == expected
        assert loader.last_migration_number == (expected[-1].number if expected else -1)
        assert loader.has_initial_migration == any(record.number == 0 for record in expected)


def test_the_model_reads_the_edge_cases_as_the_loader_does(tmp_path: Path) -> None:
    """A few names the generator may miss, pinned: signs, spaces and other digits are int()'s."""
    names = {"+3.py": 3, " 4 _x.py": 4, "-1_neg.PY": -1, "\u0663_arabic.py": 3, "0007.py": 7, "x.pyc": None}
    for name in names:
        (tmp_path / name).write_text("")
    assert {model_number(name) for name in names} == set(names.values())
    assert sorted(
        (Path(record.path).name, record.number) for record in MigrationsLoader(tmp_path, ModuleTypes.APP)
    ) == sorted((name, number) for name, number in names.items() if number is not None)


# --- The writer's round trip -----------------------------------------------------------------

JSON_SCALARS = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | st.text()
JSON_VALUES = st.recursive(
    JSON_SCALARS,
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=8), children, max_size=3),
    max_leaves=8,
)
FIELDS = set(ObjectSchema.model_fields)


@st.composite
def schemas(draw: st.DrawFn, title: str) -> ObjectSchema:
    properties = draw(
        st.dictionaries(st.text(max_size=8), st.dictionaries(st.text(max_size=8), JSON_VALUES, max_size=3), max_size=3)
    )
    extras = draw(st.dictionaries(st.text(max_size=8).filter(lambda key: key not in FIELDS), JSON_VALUES, max_size=2))
    fields = {
        "title": title,
        "description": draw(st.none() | st.text(max_size=20)),
        "properties": properties,
        "required": draw(st.lists(st.text(max_size=8), max_size=3)),
    }
    return ObjectSchema.model_validate({**extras, **fields})


@st.composite
def operations(draw: st.DrawFn) -> MigrateOperation:
    name = draw(st.text())
    kind = draw(st.sampled_from(list(OperationTypes)))
    old = draw(schemas(name)) if kind != OperationTypes.CREATE_CLASS else None
    new = draw(schemas(name)) if kind != OperationTypes.DELETE_CLASS else None
    return MigrateOperation(
        type=kind, class_name=name, schema_type=draw(st.sampled_from(list(SchemaTypes))), old_schema=old, new_schema=new
    )


def content(schema: ObjectSchema | None) -> dict[str, Any] | None:
    return None if schema is None else schema.model_dump()


@EXAMPLES
@given(st.lists(operations(), min_size=1, max_size=3))
def test_the_writer_round_trips_any_name_and_schema(written: list[MigrateOperation]) -> None:
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "0001_generated.py"
        FileMigrationWriter.write(path, written)
        # The file is formatted already: formatting it again changes nothing.
        text = path.read_text()
        assert FileMigrationWriter.reformat(text) == text
        record = MigrationFile(path=path, type=ModuleTypes.APP, number=1)
        loaded = FileMigrationExecutorManager.get_migration_class(record)().operations
    names = {OperationTypes.CREATE_CLASS: "CreateClass", OperationTypes.UPDATE_CLASS: "UpdateClass"}
    assert [type(operation).__name__ for operation in loaded] == [
        names.get(operation.type, "DeleteClass") for operation in written
    ]
    assert [
        (operation.class_name, operation.schema_type, content(operation.old_schema), content(operation.new_schema))
        for operation in loaded
    ] == [
        (operation.class_name, operation.schema_type, content(operation.old_schema), content(operation.new_schema))
        for operation in written
    ]
