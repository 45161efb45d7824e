"""The migration generators: the replay registry and stores, operation building, the driver, and
the naming and writing of the new migration file, for both the sync and the async generator."""

import asyncio
import copy
import inspect
import json
import os
import re
from collections import OrderedDict
from collections.abc import Callable
from dataclasses import dataclass
from datetime import date
from pathlib import Path
from typing import Any, ClassVar

import pytest
from hypothesis import given
from hypothesis import settings as hypothesis_settings
from hypothesis import strategies as st

from velmora.configs.main import settings
from velmora.migration import revision_planner, revision_runner
from velmora.migration.base_migration_schemas import BaseMigrationSchemas
from velmora.migration.data_classes import MigrateOperation, MigrationFile, ModuleTypes, OperationTypes
from velmora.migration.file_migration_store import AsyncBaseMigrationStore, BaseMigrationStore, FileMigrationStore
from velmora.migration.migrations import MigrateData
from velmora.migration.revision_catalog import MigrationsLoader
from velmora.migration.revision_planner import (
    AsyncFileMigrationGenerator,
    AsyncStateMigrationStore,
    FileMigrationGenerator,
    StateMigrationSchemas,
    StateMigrationStore,
)
from velmora.migration.revision_scribe import FileMigrationWriter
from velmora.migration.schemas_loaders import StaticClassSchemaLoader
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes, Versions

CREATE, UPDATE, DELETE = OperationTypes.CREATE_CLASS, OperationTypes.UPDATE_CLASS, OperationTypes.DELETE_CLASS
USER, CORE, CONTRIB = SchemaTypes.USER, SchemaTypes.CORE, SchemaTypes.CONTRIB
GENERATOR_CLASSES = [FileMigrationGenerator, AsyncFileMigrationGenerator]


def schema(title: str, **properties: str) -> ObjectSchema:
    return ObjectSchema(title=title, properties={name: {"type": kind} for name, kind in properties.items()})


def operation(type: OperationTypes, old: ObjectSchema | None, new: ObjectSchema | None, kind=USER) -> MigrateOperation:
    class_name = (old or new).title  # type: ignore[union-attr]
    return MigrateOperation(type=type, class_name=class_name, old_schema=old, new_schema=new, schema_type=kind)


def summary(operations: list[MigrateOperation]) -> list[tuple[str, str, str]]:
    return [(op.type, op.class_name, op.schema_type) for op in operations]


def write_migration(directory: Path, file_name: str, *operations: MigrateOperation) -> Path:
    path = directory / file_name
    FileMigrationWriter.write(path, list(operations))
    return path


def load_operations(path: Path) -> list[Any]:
    namespace: dict[str, Any] = {}
    eval(compile(path.read_text(), path, "exec"), namespace)
    return list(namespace["Migration"]().operations)


def tree(root: Path) -> list[str]:
    """Every path under root but the framework database, which a replay opens."""
    return sorted(
        str(path.relative_to(root)) for path in root.rglob("*") if not path.name.startswith("velmora.sqlite3")
    )


@pytest.fixture(autouse=True)
def core_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """An empty core migrations directory of the test's own and no contrib packages."""
    directory = tmp_path / "core"
    directory.mkdir()
    monkeypatch.setattr(revision_runner, "CORE_MIGRATIONS_PATH", directory)
    monkeypatch.setattr(settings, "CONTRIBS", [])
    return directory


@pytest.fixture
def app_dir(tmp_path: Path) -> Path:
    directory = tmp_path / "app" / "migrations"
    directory.mkdir(parents=True)
    return directory


@dataclass(frozen=True)
class Flavour:
    """One generator class and how its driver's results are obtained (awaited for the async one)."""

    generator_class: type
    settle: Callable[[Any], Any]

    def generator(self, directory: Path, *schemas: ObjectSchema) -> Any:
        return self.generator_class(StaticClassSchemaLoader(schemas), directory)

    def make(self, directory: Path, *schemas: ObjectSchema, **options: Any) -> MigrationFile:
        return self.settle(self.generator(directory, *schemas).make_migrations(**options))

    def operations(self, directory: Path, *schemas: ObjectSchema, schema_type=USER) -> list[MigrateOperation]:
        return self.settle(self.generator(directory, *schemas).generate_operations(schema_type))


@pytest.fixture(
    params=[Flavour(FileMigrationGenerator, lambda result: result), Flavour(AsyncFileMigrationGenerator, asyncio.run)],
    ids=["sync", "async"],
)
def flavour(request: pytest.FixtureRequest) -> Flavour:
    return request.param


# --- The replay registry and the stores ----------------------------------------------------------


def test_registry_keeps_the_last_registration_per_name_in_insertion_order() -> None:
    registry = StateMigrationSchemas()
    assert isinstance(registry, BaseMigrationSchemas)
    assert registry.state == {}
    a1, a2, b = schema("A"), schema("A", x="string"), schema("B")

    registry.register_model("A", a1, USER)
    registry.register_model("B", b, CORE, class_version="3")
    registry.register_model("A", a2, CONTRIB, Versions.LATEST)  # kind replaced with the schema
    assert list(registry.state.items()) == [("A", (CONTRIB, a2)), ("B", (CORE, b))]

    registry.unregister_model("A")
    registry.register_model("a", a1, USER)  # names are kept as given
    registry.register_model("A", a1, USER)  # registered again: at the end
    registry.compile_buffered_classes()
    assert list(registry.state.items()) == [("B", (CORE, b)), ("a", (USER, a1)), ("A", (USER, a1))]


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda registry: registry.unregister_model("Missing"), KeyError, "'Missing'"),
        (lambda registry: registry.register_model(1, schema("X"), USER), TypeError, "class_name must be a str"),
        (lambda registry: registry.unregister_model(None), TypeError, "class_name must be a str"),
    ],
    ids=["unknown-name", "register-non-str", "unregister-non-str"],
)
def test_registry_refusals_leave_the_state_unchanged(call: Callable[[Any], None], error: type, message: str) -> None:
    registry = StateMigrationSchemas()
    registry.register_model("Kept", schema("Kept"), USER)
    before = dict(registry.state)
    with pytest.raises(error, match=message):
        call(registry)
    assert registry.state == before


def test_registry_runs_the_base_initialisation(monkeypatch: pytest.MonkeyPatch) -> None:
    calls: list[tuple[Any, ...]] = []
    monkeypatch.setattr(BaseMigrationSchemas, "__init__", lambda self, *args: calls.append(args), raising=False)
    assert StateMigrationSchemas().state == {}
    assert calls == [()]


def test_stores_record_nothing_and_report_nothing_applied() -> None:
    record = MigrationFile(path=Path("0000_initial.py"), type=ModuleTypes.APP, number=0)
    sync_store = StateMigrationStore()
    async_store = AsyncStateMigrationStore()
    assert isinstance(sync_store, BaseMigrationStore) and isinstance(async_store, AsyncBaseMigrationStore)
    assert StateMigrationStore.__doc__ is None and AsyncStateMigrationStore.__doc__ is None

    assert sync_store.save_migration(record) is None and sync_store.delete_migration(record) is None
    first, second = sync_store.fetch_migrations(), sync_store.fetch_migrations()
    first.append(record)
    assert second == [] and sync_store.fetch_migrations() == []

    for name in ("save_migration", "delete_migration", "fetch_migrations"):
        assert inspect.iscoroutinefunction(getattr(AsyncStateMigrationStore, name))
    pending = async_store.save_migration(record)
    assert asyncio.iscoroutine(pending)
    with pytest.raises(StopIteration) as finished:  # completes at its first step: it awaits nothing
        pending.send(None)
    assert finished.value.value is None

    async def use() -> tuple[Any, ...]:
        await async_store.delete_migration(record)
        return await async_store.fetch_migrations(), await async_store.fetch_migrations()

    first, second = asyncio.run(use())
    assert first == [] and second == [] and first is not second


# --- Operation building --------------------------------------------------------------------------


@pytest.mark.parametrize("generator_class", GENERATOR_CLASSES)
@pytest.mark.parametrize(
    ("new", "old", "expected"),
    [
        (schema("A", x="string"), None, [(CREATE, "A")]),
        (schema("A", x="string"), schema("A", x="string"), []),  # same content, other object
        (
            ObjectSchema(title="A", properties={"x": {}, "y": {}}),
            ObjectSchema(title="A", properties={"y": {}, "x": {}}),
            [],
        ),
        (schema("A", x="integer"), schema("A", x="string"), [(UPDATE, "A")]),
        (schema("B"), schema("A"), [(UPDATE, "A")]),  # title differs: named after the old schema
        # Values JSON cannot hold natively compare through their string form.
        (ObjectSchema(title="A", since=date(2024, 1, 2)), ObjectSchema(title="A", since="2024-01-02"), []),
        (ObjectSchema(title="A", at=Path("x")), ObjectSchema(title="A", at=Path("y")), [(UPDATE, "A")]),
        # Equal in Python, written apart in JSON, and the other way round.
        (ObjectSchema(title="A", v=0.0), ObjectSchema(title="A", v=-0.0), [(UPDATE, "A")]),
        (ObjectSchema(title="A", v=1), ObjectSchema(title="A", v=1.0), [(UPDATE, "A")]),
        (ObjectSchema(title="A", v=1), ObjectSchema(title="A", v=True), [(UPDATE, "A")]),
        (ObjectSchema(title="A", v=float("nan")), ObjectSchema(title="A", v=float("nan")), []),
        (ObjectSchema(title="A", v=[1, "x"]), ObjectSchema(title="A", v=(1, "x")), []),
        (ObjectSchema(title="A", v={"k": USER}), ObjectSchema(title="A", v={"k": "USER"}), []),
        (ObjectSchema(title="A", v=[[1, [2]]]), ObjectSchema(title="A", v=[[1, [3]]]), [(UPDATE, "A")]),
    ],
)
def test_build_operations(generator_class: type, new: ObjectSchema, old: ObjectSchema | None, expected) -> None:
    built = generator_class.build_operations(CONTRIB, new, old)
    assert [(op.type, op.class_name) for op in built] == expected
    for op in built:  # the old schema is None for a create
        assert op.old_schema is old and op.new_schema is new and op.schema_type == CONTRIB


@pytest.mark.parametrize("equal", [True, False])
def test_a_replaced_json_encoder_sees_both_dumps_new_first(monkeypatch: pytest.MonkeyPatch, equal: bool) -> None:
    import json

    seen: list[Any] = []

    class RecordingJson:
        @staticmethod
        def dumps(value: Any, **options: Any) -> str:
            seen.append(value["title"])
            return json.dumps(value, **options)

    monkeypatch.setattr(revision_planner, "json", RecordingJson)
    old = schema("Old", x="string")
    new = schema("Old" if equal else "New", x="string")
    FileMigrationGenerator.build_operations(USER, new, old)
    assert seen == [new.title, "Old"]


class PlainStr(str):
    """A str subclass with str's own equality: plain to Python, not to the comparison shortcut."""


@dataclass
class DumpedAs:
    """A schema whose dump is any given value."""

    title: str
    dump: Any

    def model_dump(self) -> Any:
        return self.dump


# Values the JSON encoder writes without help, and a few it writes through default=str or its own
# conversions, nested in lists, tuples and dicts (str keys, int keys, and a dict subclass).
FLOATS = st.sampled_from([0.0, -0.0, 1.0, 2.5, float("nan"), float("inf")])
JSON_SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-2, 2),
    FLOATS,
    FLOATS,  # twice as likely: 0.0 and -0.0 are the pair that compares equal and prints apart
    st.sampled_from(["", "a", "b", "1"]),
    st.sampled_from([USER, date(2024, 1, 2), "2024-01-02", Path("a"), PlainStr("a")]),
)
JSON_VALUES = st.recursive(
    JSON_SCALARS,
    lambda children: st.one_of(
        st.lists(children, max_size=3),
        st.lists(children, max_size=3).map(tuple),
        st.dictionaries(st.sampled_from(["a", "b", "1"]), children, max_size=3),
        st.dictionaries(st.integers(0, 1), children, max_size=2),
        st.dictionaries(st.sampled_from(["a", "b"]), children, max_size=2).map(OrderedDict),
    ),
    max_leaves=8,
)


def retyped(value: Any) -> Any:
    """The same data with lists and tuples swapped and dict keys in reverse order."""
    if isinstance(value, list):
        return tuple(retyped(item) for item in value)
    if isinstance(value, tuple):
        return [retyped(item) for item in value]
    if type(value) is dict:
        return {key: retyped(value[key]) for key in reversed(list(value))}
    return value


def lookalike(value: Any) -> Any:
    """A value that Python or JSON may take for this one, whose canonical text may still differ."""
    if isinstance(value, bool):
        return int(value)
    if type(value) is int:
        return float(value)
    if type(value) is float:
        return -value  # 0.0 and -0.0 compare equal and print apart; -nan prints as nan does
    if type(value) is str:
        return PlainStr(value)
    if isinstance(value, date):
        return value.isoformat()
    if isinstance(value, SchemaTypes):
        return value.value
    return value


def nudged(value: Any, data: st.DataObject) -> Any:
    """The same structure with some leaves replaced by a lookalike."""
    if isinstance(value, (list, tuple)):
        return type(value)(nudged(item, data) for item in value)
    if isinstance(value, dict):
        return type(value)((key, nudged(item, data)) for key, item in value.items())
    return lookalike(value) if data.draw(st.booleans()) else value


def canonical_text(dump: Any) -> str:
    return json.dumps(dump, sort_keys=True, default=str)


@hypothesis_settings(max_examples=1000, deadline=None)
@given(data=st.data())
def test_build_operations_agrees_with_comparing_the_canonical_texts(data: st.DataObject) -> None:
    new_dump = data.draw(JSON_VALUES, label="new")
    how = data.draw(st.sampled_from(["copied", "retyped", "nudged", "nudged", "drawn"]), label="old")
    if how == "copied":
        old_dump = copy.deepcopy(new_dump)
    elif how == "retyped":
        old_dump = retyped(new_dump)
    elif how == "nudged":
        old_dump = nudged(new_dump, data)
    else:
        old_dump = data.draw(JSON_VALUES)
    new, old = DumpedAs("A", new_dump), DumpedAs("A", old_dump)
    expected = [] if canonical_text(new_dump) == canonical_text(old_dump) else [UPDATE]
    assert [op.type for op in FileMigrationGenerator.build_operations(USER, new, old)] == expected  # type: ignore[arg-type]


@pytest.mark.parametrize("generator_class", GENERATOR_CLASSES)
def test_operations_table_holds_plain_factories_per_class(generator_class: type) -> None:
    table = generator_class._operations
    assert list(table) == [CREATE, UPDATE, DELETE]
    assert FileMigrationGenerator._operations is not AsyncFileMigrationGenerator._operations
    old, new = schema("Old"), schema("New")
    assert table[CREATE](new, CORE) == operation(CREATE, None, new, CORE)
    assert table[UPDATE](old_schema=old, new_schema=new, schema_type=CORE) == MigrateOperation(
        type=UPDATE, class_name="Old", old_schema=old, new_schema=new, schema_type=CORE
    )
    assert table[DELETE](old, CORE) == operation(DELETE, old, None, CORE)

    class Custom(generator_class):
        _operations = {**table, CREATE: lambda object_schema, schema_type: "custom"}

    assert Custom.build_operations(USER, new, None) == ["custom"]


# --- The driver ----------------------------------------------------------------------------------


def test_nothing_yielded_into_an_empty_directory_is_no_change(flavour: Flavour, app_dir: Path) -> None:
    with pytest.raises(UserWarning, match="^No changes detected$"):
        flavour.make(app_dir)
    assert list(app_dir.iterdir()) == []


def test_initial_migration_creates_the_classes_in_loader_order(flavour: Flavour, app_dir: Path) -> None:
    person, address = schema("Person", name="string"), schema("Address", city="string")
    record = flavour.make(app_dir, person, address)

    assert record == MigrationFile(path=app_dir / "0000_initial.py", type=ModuleTypes.APP, number=0)
    written = load_operations(record.path)
    assert [(type(op).__name__, op.class_name, op.new_schema) for op in written] == [
        ("CreateClass", "Person", person),
        ("CreateClass", "Address", address),
    ]
    # The replay records nothing in any real store.
    assert FileMigrationStore().fetch_migrations() == []


def test_replayed_state_equal_to_the_schemas_is_no_change(flavour: Flavour, app_dir: Path) -> None:
    person, address = schema("Person", name="string"), schema("Address")
    write_migration(app_dir, "0000_initial.py", operation(CREATE, None, person), operation(CREATE, None, address))
    # Data operations are skipped by the replay: this one would fail if it ran.
    (app_dir / "0001_fill.py").write_text(
        "from velmora.migration import migrations\n\n"
        "def forward(executor):\n    raise RuntimeError('data operation ran')\n\n"
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(forward)]\n"
    )
    with pytest.raises(UserWarning, match="No changes detected"):
        flavour.make(app_dir, person, address)
    assert len(list(app_dir.iterdir())) == 2


def test_changed_class_is_updated_before_the_missing_one_is_deleted(flavour: Flavour, app_dir: Path) -> None:
    gone, kept = schema("Gone"), schema("Kept", a="string")
    write_migration(app_dir, "0000_initial.py", operation(CREATE, None, gone), operation(CREATE, None, kept))
    changed = schema("Kept", a="string", b="integer")

    record = flavour.make(app_dir, changed)
    assert record.path.name == "0001_update_class_kept.py" and record.number == 1
    assert [
        (type(op).__name__, op.class_name, op.old_schema, op.new_schema) for op in load_operations(record.path)
    ] == [
        ("UpdateClass", "Kept", kept, changed),
        ("DeleteClass", "Gone", gone, None),
    ]


def test_replay_follows_updates_and_deletes_of_earlier_migrations(flavour: Flavour, app_dir: Path) -> None:
    a1, a2, b = schema("A"), schema("A", x="string"), schema("B")
    write_migration(app_dir, "0000_initial.py", operation(CREATE, None, a1), operation(CREATE, None, b))
    write_migration(app_dir, "0001_next.py", operation(UPDATE, a1, a2), operation(DELETE, b, None))
    assert flavour.operations(app_dir, a2) == []
    assert summary(flavour.operations(app_dir, a2, b)) == [(CREATE, "B", USER)]


class CaseInsensitiveName(str):
    """A title that equals any spelling of itself, so only the plain equality rule finds it seen."""

    def __eq__(self, other: object) -> bool:
        return isinstance(other, str) and self.lower() == other.lower()

    def __hash__(self) -> int:
        return hash(self.lower())


@dataclass
class LooseSchema:
    """A schema whose title is not exactly a str."""

    title: str

    def model_dump(self) -> dict[str, Any]:
        return {"title": str(self.title)}


def test_titles_that_are_not_plain_str_are_seen_by_equality(flavour: Flavour, app_dir: Path) -> None:
    kept, gone = operation(CREATE, None, schema("Kept")), operation(CREATE, None, schema("Gone"))
    write_migration(app_dir, "0000_initial.py", kept, gone)
    operations = flavour.operations(app_dir, LooseSchema(CaseInsensitiveName("KEPT")))  # type: ignore[arg-type]
    # "Kept" of the state equals the yielded "KEPT" and is not deleted; "Gone" is.
    assert [(op.type, op.class_name) for op in operations] == [(CREATE, "KEPT"), (DELETE, "Gone")]


class GivenStateGenerator(FileMigrationGenerator):
    """A generator whose replay leaves the state it is given."""

    given_state: ClassVar[dict[Any, Any]] = {}

    def _init_state(self) -> None:
        self._state = dict(self.given_state)


class AsyncGivenStateGenerator(AsyncFileMigrationGenerator):
    given_state: ClassVar[dict[Any, Any]] = {}

    async def _init_state(self) -> None:
        self._state = dict(self.given_state)


# Titles that are exactly str, str subclasses with str's equality, and ones with an equality of
# their own ("a" and "A" equal), so that both the set and the list answer.
TITLES = st.sampled_from(
    ["A", "a", "B", PlainStr("A"), PlainStr("B"), CaseInsensitiveName("a"), CaseInsensitiveName("B")]
)


@hypothesis_settings(max_examples=300, deadline=None)
@given(
    replayed=st.lists(st.tuples(TITLES, st.sampled_from([USER, CORE])), max_size=5),
    yielded=st.lists(TITLES, max_size=5),
)
def test_deleted_classes_are_those_whose_title_is_not_in_the_list_of_seen_titles(
    replayed: list[tuple[str, SchemaTypes]], yielded: list[str]
) -> None:
    for generator_class, settle in (
        (GivenStateGenerator, lambda result: result),
        (AsyncGivenStateGenerator, asyncio.run),
    ):
        state = {title: (kind, LooseSchema(title)) for title, kind in replayed}
        schemas = [LooseSchema(title) for title in yielded]
        generator_class.given_state = state
        generator = generator_class(StaticClassSchemaLoader(schemas), Path("/nonexistent/migrations"))  # type: ignore[arg-type]
        operations = settle(generator.generate_operations(USER))

        # The plain rule, on the state as the loop leaves it: `title in seen`, a list search.
        final_state, seen = dict(state), []
        for schema_item in schemas:
            seen.append(schema_item.title)
            final_state[schema_item.title] = (USER, schema_item)
        expected = [old for kind, old in final_state.values() if kind == USER and old.title not in seen]
        deleted = [op.old_schema for op in operations if op.type == DELETE]
        assert [id(old) for old in deleted] == [id(old) for old in expected]


@pytest.mark.parametrize("kind", [CORE, CONTRIB])
def test_classes_of_other_kinds_are_compared_but_never_deleted(
    flavour: Flavour, app_dir: Path, core_dir: Path, kind: SchemaTypes
) -> None:
    setting = schema("Setting", key="string")
    write_migration(core_dir, "0000_initial.py", operation(CREATE, None, setting, kind))

    with pytest.raises(UserWarning, match="No changes detected"):
        flavour.make(app_dir)  # not yielded: not deleted
    with pytest.raises(UserWarning, match="No changes detected"):
        flavour.make(app_dir, schema("Setting", key="string"))  # yielded alike: not created
    changed = schema("Setting", key="string", value="string")
    assert [(op.type, op.old_schema) for op in flavour.operations(app_dir, changed)] == [(UPDATE, setting)]


def test_requested_schema_type_is_carried_by_every_operation(flavour: Flavour, app_dir: Path, core_dir: Path) -> None:
    write_migration(core_dir, "0000_initial.py", operation(CREATE, None, schema("Core"), CORE))
    write_migration(
        app_dir, "0000_initial.py", operation(CREATE, None, schema("A")), operation(CREATE, None, schema("B"))
    )

    operations = flavour.operations(app_dir, schema("A", x="string"), schema("C"), schema_type=CONTRIB)
    # Only classes of the user kind are deleted, whatever kind was requested.
    assert summary(operations) == [(UPDATE, "A", CONTRIB), (CREATE, "C", CONTRIB), (DELETE, "B", CONTRIB)]


def test_a_title_yielded_twice_is_compared_with_its_first_schema(flavour: Flavour, app_dir: Path) -> None:
    a0, a1, a2 = schema("A"), schema("A", x="string"), schema("A", y="string")
    assert [(op.type, op.old_schema, op.new_schema) for op in flavour.operations(app_dir, a1, a2)] == [
        (CREATE, None, a1),
        (UPDATE, a1, a2),
    ]
    write_migration(app_dir, "0000_initial.py", operation(CREATE, None, a0))
    assert [(op.type, op.old_schema, op.new_schema) for op in flavour.operations(app_dir, a1, a2)] == [
        (UPDATE, a0, a1),
        (UPDATE, a1, a2),
    ]
    assert flavour.operations(app_dir, a1, a0) == [operation(UPDATE, a0, a1), operation(UPDATE, a1, a0)]


def test_data_migration_is_written_without_replay(
    flavour: Flavour, app_dir: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    def no_replay(**_: Any) -> None:
        raise AssertionError("replayed")

    monkeypatch.setattr(revision_planner, "FileMigrationExecutorManager", no_replay)
    monkeypatch.setattr(revision_planner, "AsyncFileMigrationExecutorManager", no_replay)

    record = flavour.make(app_dir, schema("Changed"), is_data=True)
    assert re.fullmatch(r"0000_[0-9a-f]{32}\.py", record.path.name)
    assert (record.type, record.number, record.path.parent) == (ModuleTypes.APP, 0, app_dir)
    assert [type(op) for op in load_operations(record.path)] == [MigrateData]
    assert flavour.make(app_dir, name="Fill", is_data=True).path.name == "0001_Fill.py"


def test_a_failing_replay_keeps_the_previous_state_and_writes_nothing(flavour: Flavour, app_dir: Path) -> None:
    write_migration(app_dir, "0000_initial.py", operation(DELETE, schema("Never"), None))
    generator = flavour.generator(app_dir, schema("A"))
    previous = generator._state = {"A": (USER, schema("A"))}
    with pytest.raises(KeyError, match="Never"):
        flavour.settle(generator.make_migrations())
    assert generator._state is previous
    assert [path.name for path in app_dir.iterdir()] == ["0000_initial.py"]


@pytest.mark.parametrize("where", ["replayed migration", "schema loader"])
def test_stop_iteration_from_user_code_writes_nothing(flavour: Flavour, app_dir: Path, where: str) -> None:
    write_migration(app_dir, "0000_initial.py", operation(CREATE, None, schema("A")))
    if where == "replayed migration":
        (app_dir / "0001_stops.py").write_text("raise StopIteration('from user code')\n")
        generator = flavour.generator(app_dir, schema("A"), schema("B"))
    else:

        class StoppingLoader(StaticClassSchemaLoader):
            def iter_app_schemas(self) -> Any:
                raise StopIteration("from user code")

        generator = flavour.generator_class(StoppingLoader([]), app_dir)
    before = sorted(path.name for path in app_dir.iterdir())
    if flavour.generator_class is AsyncFileMigrationGenerator:
        # Left as it is, it would read as a return: the replay as complete (and A as new), the
        # generation as no operations.
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration") as raised:
            flavour.settle(generator.make_migrations())
        assert raised.value.__cause__.args == ("from user code",)
    else:
        with pytest.raises(StopIteration, match="from user code"):
            generator.make_migrations()
    assert sorted(path.name for path in app_dir.iterdir()) == before


def test_async_driver_does_nothing_until_awaited(app_dir: Path) -> None:
    generator = AsyncFileMigrationGenerator(StaticClassSchemaLoader([schema("A")]), app_dir)
    for name in ("make_migrations", "generate_operations", "_init_state"):
        assert inspect.iscoroutinefunction(getattr(generator, name))
    for name in ("build_operations", "write_migration_file", "_make_data_migrations"):
        assert not inspect.iscoroutinefunction(getattr(generator, name))

    pending = [generator.make_migrations(), generator.make_migrations(is_data=True), generator._init_state()]
    assert all(asyncio.iscoroutine(coroutine) for coroutine in pending)
    for coroutine in pending:
        coroutine.close()
    assert list(app_dir.iterdir()) == [] and generator._state == {}

    empty = AsyncFileMigrationGenerator(StaticClassSchemaLoader([]), app_dir)
    no_changes = empty.make_migrations()  # raised when awaited, not when called
    with pytest.raises(UserWarning, match="No changes detected"):
        asyncio.run(no_changes)


# --- Construction, naming and writing ------------------------------------------------------------


@pytest.mark.parametrize("generator_class", GENERATOR_CLASSES)
@pytest.mark.parametrize("given", [None, ""])
def test_constructor_defaults_to_the_settings_directory(
    generator_class: type, given: Any, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    directory = tmp_path / "configured"
    directory.mkdir()
    (directory / "0003_x.py").write_text("")
    monkeypatch.setattr(settings, "migrations_root_path", directory)
    loader = StaticClassSchemaLoader([])

    generator = generator_class(loader, app_migrations_path=given)
    assert generator._app_migrations_path is directory and generator._schema_loader is loader
    assert isinstance(generator._app_revision_catalog, MigrationsLoader)
    assert generator._app_revision_catalog.last_migration_number == 3
    assert generator._state == {}


@pytest.mark.parametrize(
    ("number", "name", "expected"),
    [
        (0, "initial", "0000_initial.py"),
        (7, "Setup", "0007_Setup.py"),
        (12345, "x", "12345_x.py"),
        (-1, "x", "-001_x.py"),
    ],
)
def test_migration_file_name(number: int, name: str, expected: str) -> None:
    for generator_class in GENERATOR_CLASSES:
        assert generator_class._get_migration_file_name(number=number, name=name) == expected


@pytest.mark.parametrize(("number", "name"), [("1", "x"), (1.0, "x"), (1, None), (1, b"x")])
def test_migration_file_name_refuses_other_types(number: Any, name: Any) -> None:
    with pytest.raises(TypeError, match="number must be an int|name must be a str"):
        FileMigrationGenerator._get_migration_file_name(number, name)


@pytest.mark.parametrize("generator_class", GENERATOR_CLASSES)
@pytest.mark.parametrize(
    ("existing", "name", "expected"),
    [
        ([], None, "0000_initial.py"),
        ([], "", "0000_initial.py"),
        ([], "Setup", "0000_Setup.py"),
        (["0000_initial.py", "0003_more.py"], None, "0004_create_class_person.py"),
        (["0000_initial.py", "0003_more.py"], "AddPerson", "0004_AddPerson.py"),
        (["0001_not_initial.py"], None, "0002_initial.py"),  # still no initial migration
        (["12344_big.py"], "next", "12345_next.py"),
    ],
)
def test_schema_migration_names(
    generator_class: type, app_dir: Path, existing: list[str], name: str | None, expected: str
) -> None:
    for file_name in existing:
        (app_dir / file_name).write_text("")
    operations = [operation(CREATE, None, schema("Person")), operation(DELETE, schema("Other"), None)]
    generator = generator_class(StaticClassSchemaLoader([]), app_dir)

    record = generator.write_migration_file(operations, name)
    assert record == MigrationFile(path=app_dir / expected, type=ModuleTypes.APP, number=int(expected.split("_")[0]))
    assert [op.class_name for op in load_operations(record.path)] == ["Person", "Other"]


@pytest.mark.parametrize("generator_class", GENERATOR_CLASSES)
def test_data_migration_names(generator_class: type, app_dir: Path) -> None:
    generator = generator_class(StaticClassSchemaLoader([]), app_dir)
    first = generator.write_data_migration_file()
    second = generator.write_data_migration_file("")
    labels = [re.fullmatch(r"0000_([0-9a-f]{32})\.py", record.path.name) for record in (first, second)]
    assert all(labels) and labels[0][1] != labels[1][1]  # type: ignore[index]
    assert generator.write_data_migration_file(name="Fill") == MigrationFile(
        path=app_dir / "0000_Fill.py", type=ModuleTypes.APP, number=0
    )


def test_names_derived_from_the_first_operation() -> None:
    name = FileMigrationGenerator.generate_name_from_operations
    assert name([operation(UPDATE, schema("MixedCase"), schema("X")), operation(CREATE, None, schema("B"))]) == (
        "update_class_mixedcase"
    )
    with pytest.raises(IndexError):
        name([])
    with pytest.raises(TypeError, match="operations must be a list"):
        name((operation(CREATE, None, schema("A")),))


@pytest.mark.parametrize("generator_class", GENERATOR_CLASSES)
def test_write_migration_file_refuses_a_non_list_before_writing(generator_class: type, app_dir: Path) -> None:
    generator = generator_class(StaticClassSchemaLoader([]), app_dir)
    with pytest.raises(TypeError, match="operations must be a list"):
        generator.write_migration_file((operation(CREATE, None, schema("A")),))
    with pytest.raises(TypeError, match="name must be a str"):
        generator.write_migration_file([operation(CREATE, None, schema("A"))], name=5)
    assert list(app_dir.iterdir()) == []


REFUSED_LABELS = ["../outside", "sub/inner", "/absolute", "nul\0byte", ".", ".."]
if os.altsep:
    REFUSED_LABELS += [f"back{os.sep}slash", f"alt{os.altsep}sep"]


@pytest.mark.parametrize("label", REFUSED_LABELS)
def test_labels_that_would_leave_the_migrations_directory_are_refused(
    flavour: Flavour, app_dir: Path, tmp_path: Path, label: str
) -> None:
    before = tree(tmp_path)
    with pytest.raises(ValueError, match=re.escape(repr(label))):
        flavour.make(app_dir, schema("A"), name=label)
    with pytest.raises(ValueError, match=re.escape(repr(label))):
        flavour.make(app_dir, name=label, is_data=True)
    assert tree(tmp_path) == before


def test_a_class_name_that_would_leave_the_directory_is_refused(flavour: Flavour, app_dir: Path) -> None:
    write_migration(app_dir, "0000_initial.py", operation(CREATE, None, schema("A")))
    with pytest.raises(ValueError, match="invalid migration name '.*../escape'"):
        flavour.make(app_dir, schema("A"), schema("../escape"))
    assert [path.name for path in app_dir.iterdir()] == ["0000_initial.py"]


@pytest.mark.parametrize("label", ["add.user", "...", "with space", "Ünïcode", "trailing."])
def test_other_labels_are_used_unchanged(app_dir: Path, label: str) -> None:
    record = FileMigrationGenerator(StaticClassSchemaLoader([]), app_dir).write_data_migration_file(label)
    assert record.path == app_dir / f"0000_{label}.py" and record.path.is_file()
