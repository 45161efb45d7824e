"""FileMigrationWriter: operations rendered into the migration template, formatted and written."""

import inspect
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, ClassVar

import black
import pytest

from velmora.migration import migrations, revision_scribe
from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora.migration.revision_scribe import FileMigrationWriter
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

CREATE, UPDATE, DELETE = OperationTypes.CREATE_CLASS, OperationTypes.UPDATE_CLASS, OperationTypes.DELETE_CLASS


class DumpedSchema:
    """A schema whose JSON dump is fixed text; it checks the dump is asked for without defaults."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.dumps = 0

    def model_dump_json(self, **options: Any) -> str:
        assert options == {"exclude_defaults": True, "exclude_unset": True}
        self.dumps += 1
        return self.text


def operation(
    type: Any = CREATE,
    class_name: str = "Person",
    old: Any = None,
    new: Any = None,
    kind: SchemaTypes = SchemaTypes.USER,
) -> MigrateOperation:
    return MigrateOperation(type=type, class_name=class_name, schema_type=kind, old_schema=old, new_schema=new)


def load(path: Path) -> type:
    """Loads a migration file the way the executor managers do."""
    namespace: dict[str, Any] = {}
    eval(compile(path.read_text(), path, "exec"), namespace)
    return namespace["Migration"]


def writer_with_template(
    tmp_path: Path, text: str, base: type[FileMigrationWriter] = FileMigrationWriter
) -> type[FileMigrationWriter]:
    template = tmp_path / "custom.tmpl"
    template.write_text(text)

    class Writer(base):  # type: ignore[valid-type, misc]
        template_path = template

    return Writer


def test_class_shape() -> None:
    templates = Path(revision_scribe.__file__).parent / "templates"
    assert FileMigrationWriter.__bases__ == (object,)
    assert FileMigrationWriter.__doc__ == "Handles the writing of migration files."
    assert FileMigrationWriter.template_path == templates / "migration.tmpl"
    assert FileMigrationWriter.data_template_path == templates / "data_migration.tmpl"
    assert FileMigrationWriter.template_path.is_file() and FileMigrationWriter.data_template_path.is_file()
    assert list(FileMigrationWriter.operation_name_map.items()) == [
        (CREATE, "CreateClass"),
        (UPDATE, "UpdateClass"),
        (DELETE, "DeleteClass"),
    ]
    assert FileMigrationWriter.__annotations__ == {
        "template_path": Path,
        "data_template_path": Path,
        "operation_name_map": ClassVar[dict[OperationTypes, str]],
    }
    members = [name for name in vars(FileMigrationWriter) if not name.startswith("__")]
    assert members == [
        "template_path",
        "data_template_path",
        "operation_name_map",
        "write",
        "write_data_migration",
        "render",
        "render_operation",
        "reformat",
    ]
    assert str(inspect.signature(FileMigrationWriter.write)) == (
        "(file_path: 'Path', operations: 'list[MigrateOperation]') -> 'None'"
    )


@pytest.mark.parametrize(
    ("op", "expected"),
    [
        (
            operation(new=DumpedSchema('{"a": 1, "b": [true, null]}')),
            'migrations.CreateClass(schema_type=SchemaTypes.USER, class_name="Person", '
            "new_schema={'a': 1, 'b': [True, None]})",
        ),
        (
            operation(UPDATE, "Order", DumpedSchema('{"x": false}'), DumpedSchema("{}"), SchemaTypes.CONTRIB),
            'migrations.UpdateClass(schema_type=SchemaTypes.CONTRIB, class_name="Order", '
            "old_schema={'x': False}, new_schema={})",
        ),
        (
            operation(
                DELETE, "Setting", old=DumpedSchema('{"z": {"y": [1.5, "it\'s", {}]}, "a": -2}'), kind=SchemaTypes.CORE
            ),
            'migrations.DeleteClass(schema_type=SchemaTypes.CORE, class_name="Setting", '
            "old_schema={'z': {'y': [1.5, \"it's\", {}]}, 'a': -2})",
        ),
        # Absent schemas, None or any false value, print neither the keyword nor a value.
        (
            operation(UPDATE, old="", new=0),
            'migrations.UpdateClass(schema_type=SchemaTypes.USER, class_name="Person")',
        ),
    ],
)
def test_render_operation(op: MigrateOperation, expected: str) -> None:
    assert FileMigrationWriter.render_operation(op) == expected


def test_schema_literal_leaves_out_defaults_and_unset_fields() -> None:
    schema = ObjectSchema(title="Person", type="object", properties={"name": {"type": "string"}})
    assert FileMigrationWriter.render_operation(operation(new=schema)).endswith(
        "new_schema={'title': 'Person', 'properties': {'name': {'type': 'string'}}})"
    )


@pytest.mark.parametrize("name", ["Person", "it's", "with space", "Ünïcødé_名前", "a'b{c}$d"])
def test_ordinary_class_names_print_unchanged(name: str) -> None:
    text = FileMigrationWriter.render_operation(operation(class_name=name))
    assert text == f'migrations.CreateClass(schema_type=SchemaTypes.USER, class_name="{name}")'


HOSTILE_NAMES = [
    'quote"inside',
    "back\\slash",
    "trailing\\",
    "line\nbreak\r\ttab",
    "\x00\x1f\x7f\u2028\ud800",
    '"), import os; x=("',
    # Written unescaped into the template, this would close the list and run an import.
    '"),]; import os; smuggled = [dict(x="',
]


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_hostile_class_names_read_back_as_themselves(tmp_path: Path, name: str) -> None:
    path = tmp_path / "0001_hostile.py"
    schema = ObjectSchema(title="Person")
    FileMigrationWriter.write(path, [operation(class_name=name, new=schema)])
    migration = load(path)
    assert [op.class_name for op in migration().operations] == [name]
    assert not hasattr(migration, "smuggled") and not hasattr(migration, "os")


class NamedOnly(FileMigrationWriter):
    """Renders each operation as its class name, so render's joining shows plainly."""

    @classmethod
    def render_operation(cls, operation: MigrateOperation) -> str:
        return f"op({operation.class_name})"


@pytest.mark.parametrize(
    ("template", "names", "expected"),
    [
        ("[{{operations}}]", [], "[]"),
        ("[{{operations}}]", ["a"], "[op(a),]"),
        ("[{{operations}}]", ["a", "b", "c"], "[op(a),op(b),op(c),]"),
        ("x = [{{operations}}]\ny = ({{operations}})\n", ["a"], "x = [op(a),]\ny = (op(a),)\n"),
        ("no placeholder {{ operations }}\n", ["a"], "no placeholder {{ operations }}\n"),
    ],
)
def test_render_fills_every_placeholder(tmp_path: Path, template: str, names: list[str], expected: str) -> None:
    writer = writer_with_template(tmp_path, template, NamedOnly)
    assert writer.render([operation(class_name=name) for name in names]) == expected


def test_render_accepts_list_subclasses(tmp_path: Path) -> None:
    class Operations(list):
        pass

    writer = writer_with_template(tmp_path, "[{{operations}}]")
    assert writer.render(Operations([operation()])).startswith("[migrations.CreateClass(")


def test_unknown_operation_type_stops_before_the_template_is_read(tmp_path: Path) -> None:
    class Writer(FileMigrationWriter):
        template_path = tmp_path / "missing.tmpl"

    later = DumpedSchema("{}")
    with pytest.raises(KeyError) as raised:
        Writer.render([operation(new=DumpedSchema("{}")), operation("RENAME_CLASS"), operation(new=later)])
    assert raised.value.args == ("RENAME_CLASS",)
    assert later.dumps == 0


def test_missing_template_fails_after_rendering(tmp_path: Path) -> None:
    class Writer(FileMigrationWriter):
        template_path = tmp_path / "missing.tmpl"

    schema = DumpedSchema("{}")
    with pytest.raises(FileNotFoundError):
        Writer.render([operation(new=schema)])
    assert schema.dumps == 1


def test_subclass_attributes_change_only_the_subclass(tmp_path: Path) -> None:
    class Writer(FileMigrationWriter):
        operation_name_map: ClassVar[dict[OperationTypes, str]] = {CREATE: "Make"}

    assert Writer.render_operation(operation()).startswith("migrations.Make(")
    assert FileMigrationWriter.render_operation(operation()).startswith("migrations.CreateClass(")
    with pytest.raises(KeyError):
        Writer.render_operation(operation(DELETE, old=DumpedSchema("{}")))

    custom = writer_with_template(tmp_path, "ops = [{{operations}}]\n")
    assert custom.render([]) == "ops = []\n"
    assert "class Migration(migrations.Migration):" in FileMigrationWriter.render([])


@pytest.mark.parametrize(
    "call",
    [
        lambda path: FileMigrationWriter.write(path, None),
        lambda path: FileMigrationWriter.write(path, (operation(),)),
        lambda path: FileMigrationWriter.write(file_path=path, operations={"a": operation()}),
        lambda path: FileMigrationWriter.write(path, "operations"),
    ],
)
def test_write_refuses_a_non_list_before_any_effect(tmp_path: Path, call: Any) -> None:
    path = tmp_path / "new" / "0001_x.py"
    with pytest.raises(TypeError, match="operations"):
        call(path)
    assert not path.parent.exists()


def test_render_and_reformat_refuse_wrong_types(tmp_path: Path) -> None:
    class Writer(FileMigrationWriter):
        template_path = tmp_path / "missing.tmpl"  # a TypeError, not a read error, shows the order

    with pytest.raises(TypeError, match="operations"):
        Writer.render(None)
    for content in (None, b"x = 1\n", ["x = 1\n"]):
        with pytest.raises(TypeError, match="content"):
            FileMigrationWriter.reformat(content)


def test_write_creates_parents_and_the_formatted_file(tmp_path: Path) -> None:
    path = tmp_path / "a" / "b" / "c" / "0001_person.py"
    FileMigrationWriter.write(path, [operation(new=DumpedSchema('{"title": "Person", "required": ["name"]}'))])
    assert path.read_text() == (
        "from velmora.migration import migrations\n"
        "from velmora_utils.models.enums import SchemaTypes\n"
        "\n\n"
        "class Migration(migrations.Migration):\n"
        "    operations = [\n"
        "        migrations.CreateClass(\n"
        '            schema_type=SchemaTypes.USER, class_name="Person", '
        'new_schema={"title": "Person", "required": ["name"]}\n'
        "        ),\n"
        "    ]\n"
    )


def test_write_of_no_operations_loads_with_empty_operations(tmp_path: Path) -> None:
    path = tmp_path / "0000_empty.py"
    path.write_text("old content that is replaced whole, " * 100)
    FileMigrationWriter.write(path, [])
    assert "operations = []\n" in path.read_text()
    migration = load(path)
    assert issubclass(migration, migrations.Migration)
    assert migration().operations == []


def test_round_trip_keeps_names_kinds_and_schemas(tmp_path: Path) -> None:
    person = ObjectSchema(
        title="Person",
        description="A person, \"quoted\" and 'quoted'",
        properties={"name": {"type": "string", "maxLength": 10**3}, "tags": {"items": [None, True, 1.25]}},
        required=["name"],
    )
    renamed = person.model_copy(update={"required": []})
    order = ObjectSchema.model_validate({"title": "Order", "x-index": {"nested": [False, {}]}})
    operations = [
        operation(CREATE, "Person", new=person),
        operation(UPDATE, "Person", old=person, new=renamed, kind=SchemaTypes.CONTRIB),
        operation(DELETE, "Order", old=order, kind=SchemaTypes.CORE),
    ]
    path = tmp_path / "0002_round_trip.py"
    FileMigrationWriter.write(path, operations)

    def as_data(schema: ObjectSchema | None) -> Any:
        return schema and schema.model_dump()

    loaded = load(path)().operations
    assert [type(op).__name__ for op in loaded] == ["CreateClass", "UpdateClass", "DeleteClass"]
    assert [(op.class_name, op.schema_type, as_data(op.old_schema), as_data(op.new_schema)) for op in loaded] == [
        (op.class_name, op.schema_type, as_data(op.old_schema), as_data(op.new_schema)) for op in operations
    ]


class InvalidSource(FileMigrationWriter):
    @classmethod
    def render(cls, operations: list[MigrateOperation]) -> str:
        return "class Migration(:\n"


class UnknownType(FileMigrationWriter):
    operation_name_map: ClassVar[dict[OperationTypes, str]] = {}


@pytest.mark.parametrize(
    ("writer", "error"),
    [(InvalidSource, black.InvalidInput), (UnknownType, KeyError)],
)
@pytest.mark.parametrize("existing", [None, "# kept as it was\n"])
def test_failed_write_leaves_the_directory_and_no_changed_file(
    tmp_path: Path, writer: type[FileMigrationWriter], error: type[Exception], existing: str | None
) -> None:
    path = tmp_path / "made" / "0003_fails.py"
    if existing is not None:
        path.parent.mkdir()
        path.write_text(existing)
    with pytest.raises(error):
        writer.write(path, [operation(new=DumpedSchema("{}"))])
    assert path.parent.is_dir()
    assert (path.read_text() if path.exists() else None) == existing


def test_write_uses_the_subclass_render_and_reformat(tmp_path: Path) -> None:
    calls: list[tuple[str, Any]] = []

    class Writer(FileMigrationWriter):
        @classmethod
        def render(cls, operations: list[MigrateOperation]) -> str:
            calls.append(("render", operations))
            return "rendered"

        @classmethod
        def reformat(cls, content: str) -> str:
            calls.append(("reformat", content))
            return content + " and formatted"

    ops = [operation()]
    Writer.write(tmp_path / "0001_x.py", ops)
    Writer.write_data_migration(tmp_path / "0002_data.py")
    assert (tmp_path / "0001_x.py").read_text() == "rendered and formatted"
    assert calls[:2] == [("render", ops), ("reformat", "rendered")]
    assert calls[2] == ("reformat", FileMigrationWriter.data_template_path.read_text())


def test_write_data_migration_writes_the_formatted_data_template(tmp_path: Path) -> None:
    path = tmp_path / "data" / "0004_fill.py"
    path.parent.mkdir()
    path.write_text("replaced")
    FileMigrationWriter.write_data_migration(path)
    assert path.read_text() == FileMigrationWriter.reformat(FileMigrationWriter.data_template_path.read_text())

    (step,) = load(path)().operations
    assert isinstance(step, migrations.MigrateData)
    step.forward(object())
    step.backward(object())  # runs as it stands, doing nothing


def test_write_data_migration_reads_the_subclass_template(tmp_path: Path) -> None:
    template = tmp_path / "data.tmpl"
    template.write_text("class Migration:\n  operations=()\n")

    class Writer(FileMigrationWriter):
        data_template_path = template

    Writer.write_data_migration(tmp_path / "out" / "0001_data.py")
    assert (tmp_path / "out" / "0001_data.py").read_text() == "class Migration:\n    operations = ()\n"


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ("x = {'a': 'b'}\n", 'x = {"a": "b"}\n'),
        # Longer than Black's default line length, within 120: kept on one line.
        (f"x = [{', '.join(['1000000'] * 12)}]\n", f"x = [{', '.join(['1000000'] * 12)}]\n"),
        (f"x = [{', '.join(['1000000'] * 14)}]\n", "x = [\n" + "    1000000,\n" * 14 + "]\n"),
        ("match x:\n    case 1:\n        pass\n", "match x:\n    case 1:\n        pass\n"),
    ],
)
def test_reformat(content: str, expected: str) -> None:
    assert FileMigrationWriter.reformat(content) == expected


def test_black_is_reached_through_the_module_at_each_call(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    seen: list[tuple[str, Any]] = []

    class FakeBlack:
        class TargetVersion:
            PY310 = "py310"

        @staticmethod
        def FileMode(**settings: Any) -> dict[str, Any]:  # noqa: N802 - Black's own name
            seen.append(("mode", settings))
            return {"mode": len(seen)}

        @staticmethod
        def format_str(content: str, *, mode: Any) -> str:
            seen.append(("format", (content, mode)))
            return "formatted\n"

    monkeypatch.setattr(revision_scribe, "black", FakeBlack)
    assert FileMigrationWriter.reformat("a") == "formatted\n"
    FileMigrationWriter.write_data_migration(tmp_path / "0001_data.py")
    assert (tmp_path / "0001_data.py").read_text() == "formatted\n"

    settings = {"string_normalization": True, "target_versions": {"py310"}, "line_length": 120}
    template = FileMigrationWriter.data_template_path.read_text()
    assert seen == [
        ("mode", settings),
        ("format", ("a", {"mode": 1})),
        ("mode", settings),
        ("format", (template, {"mode": 3})),
    ]


# Each case runs in a fresh interpreter, where nothing has imported Black yet.
BLACK_ON_FIRST_USE = {
    "loading imports nothing of black": """
import sys
import velmora.migration.revision_planner
from velmora.migration import revision_scribe
assert "black" not in sys.modules and "black" not in vars(revision_scribe)
""",
    "formatting imports it into the module": """
import sys
from velmora.migration import revision_scribe
assert revision_scribe.FileMigrationWriter.reformat("x=1") == "x = 1\\n"
assert vars(revision_scribe)["black"] is sys.modules["black"]
""",
    "the attribute imports it": """
import sys
from velmora.migration import revision_scribe
assert revision_scribe.black is sys.modules["black"] and vars(revision_scribe)["black"] is revision_scribe.black
try:
    revision_scribe.no_such_name
except AttributeError as error:
    assert str(error) == "module 'velmora.migration.revision_scribe' has no attribute 'no_such_name'", error
else:
    raise AssertionError("no AttributeError")
""",
    "a replacement set first is what formats": """
import sys
from velmora.migration import revision_scribe
class Formatter:
    class TargetVersion:
        PY310 = "py310"
    FileMode = staticmethod(lambda **settings: settings)
    format_str = staticmethod(lambda content, *, mode: "formatted\\n")
revision_scribe.black = Formatter
assert revision_scribe.FileMigrationWriter.reformat("x=1") == "formatted\\n"
assert "black" not in sys.modules
""",
}


@pytest.mark.parametrize("script", BLACK_ON_FIRST_USE.values(), ids=BLACK_ON_FIRST_USE.keys())
def test_black_is_imported_on_first_use(script: str) -> None:
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr


# --- where and how the file is written ----------------------------------------------------------

WRITES = [
    pytest.param(lambda path: FileMigrationWriter.write(path, [operation(new=DumpedSchema("{}"))]), id="write"),
    pytest.param(FileMigrationWriter.write_data_migration, id="write_data_migration"),
]


class FileStandIn:
    """An object that stands for a file without being a path: it offers only parent and write_text."""

    def __init__(self, parent: Path) -> None:
        self.parent = parent
        self.written: list[str] = []

    def write_text(self, text: str) -> None:
        self.written.append(text)


@pytest.mark.parametrize("write", WRITES)
def test_an_object_that_is_not_a_path_is_asked_to_write_the_text(tmp_path: Path, write: Any) -> None:
    target = FileStandIn(tmp_path / "made")
    write(target)
    assert target.parent.is_dir()
    (text,) = target.written
    assert "class Migration(migrations.Migration):" in text
    assert list(target.parent.iterdir()) == []  # nothing written beside it


@pytest.mark.parametrize("write", WRITES)
def test_a_symbolic_link_is_written_through_to_the_file_it_points_at(tmp_path: Path, write: Any) -> None:
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "kept.py"
    target.write_text("# old\n")
    target.chmod(0o640)
    link = tmp_path / "migrations" / "0001_linked.py"
    link.parent.mkdir()
    link.symlink_to(target)

    write(link)
    assert link.is_symlink() and link.resolve() == target
    assert "class Migration(" in target.read_text()
    assert target.stat().st_mode & 0o777 == 0o640  # the file keeps its permissions
    assert sorted(p.name for p in link.parent.iterdir()) == ["0001_linked.py"]
    assert sorted(p.name for p in elsewhere.iterdir()) == ["kept.py"]  # no temporary file left


@pytest.mark.parametrize("write", WRITES)
def test_a_failed_rename_leaves_the_file_and_no_temporary_file(
    tmp_path: Path, write: Any, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = tmp_path / "0001_x.py"
    path.write_text("# kept\n")

    def refuse(self: Path, target: Any) -> None:
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(Path, "replace", refuse)
    with pytest.raises(OSError, match="No space left"):
        write(path)
    assert [p.name for p in tmp_path.iterdir()] == ["0001_x.py"]
    assert path.read_text() == "# kept\n"


def test_written_as_utf8_whatever_the_locale(tmp_path: Path) -> None:
    # A class name and a schema with characters outside ASCII, read back as UTF-8 bytes.
    path = tmp_path / "0001_umlaut.py"
    schema = ObjectSchema(title="Müller", description="Grüße")
    FileMigrationWriter.write(path, [operation(CREATE, "Müller", new=schema)])
    text = path.read_bytes().decode("utf-8")
    assert 'class_name="Müller"' in text and "Grüße" in text


def test_command_line_under_the_c_locale_writes_and_reads_utf8(tmp_path: Path) -> None:
    # The plain C locale, kept as it is (no coercion, no UTF-8 mode): its encoding is ASCII.
    env = {key: value for key, value in os.environ.items() if not key.startswith(("VELMORA_", "LC_", "PYTHON"))}
    env.update(LC_ALL="C", PYTHONCOERCECLOCALE="0", PYTHONUTF8="0")
    app = tmp_path / "app"
    (app / "models").mkdir(parents=True)
    schema = {"title": "Author", "description": "Müller", "properties": {"name": {"description": "Grüße"}}}
    (app / "models" / "Author.json").write_text(json.dumps(schema, ensure_ascii=False), encoding="utf-8")

    def velmora(*args: str) -> str:
        completed = subprocess.run(
            [sys.executable, "-m", "velmora", *args], cwd=app, env=env, capture_output=True, text=True, timeout=120
        )
        assert completed.returncode == 0, completed.stdout + completed.stderr
        return completed.stdout

    velmora("makemigrations")
    (written,) = (app / "migrations").glob("*.py")
    assert "Müller" in written.read_bytes().decode("utf-8") and "Grüße" in written.read_text(encoding="utf-8")
    assert "Applying app 0000_initial... done" in velmora("migrate")
