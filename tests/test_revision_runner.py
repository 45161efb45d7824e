"""The executor managers, run as one suite against the synchronous and the asynchronous manager.

Migration files are real files in ``tmp_path``; their operations, the executor, the state executor
and the store all record into one shared log, so the order of everything a run does is visible.
Operations and records are named by tag: ``core1``, ``shop0`` (a contrib package), ``app2``.
"""

from __future__ import annotations

import asyncio
import gc
import inspect
import sys
import types
import warnings
import weakref
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given
from hypothesis import settings as hypothesis_settings
from hypothesis import strategies as st

from velmora.configs.main import settings
from velmora.migration import file_migration_store, migrations, revision_runner, revision_scribe
from velmora.migration.base_migration_schemas import MigrationSchemas
from velmora.migration.collector import PAUSED_THRESHOLD
from velmora.migration.data_classes import (
    MigrateOperation,
    MigrationDirection,
    MigrationFile,
    ModuleTypes,
    OperationTypes,
)
from velmora.migration.executors.state_executor import StateMigrationExecutor
from velmora.migration.file_migration_store import AsyncFileMigrationStore, FileMigrationStore, hash_content
from velmora.migration.revision_catalog import MigrationsLoader
from velmora.migration.revision_runner import AsyncFileMigrationExecutorManager, FileMigrationExecutorManager
from velmora_utils.models.data_models.address import Address
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

LOG: list[tuple[Any, ...]] = []
REGISTRY = "registry"  # stands for the executor's schema registry; the replay must build on it


def tag(migration: MigrationFile) -> str:
    return f"{migration.module or migration.type.lower()}{migration.number}"


def summary(results: list) -> list[str]:
    return [
        ("+" if result.direction == MigrationDirection.FORWARD else "-") + tag(result.migration) for result in results
    ]


# --- recording operations, reached by migration files as `runner_probe` --------------------------


class Step(migrations.Operation):
    def __init__(self, name: str) -> None:
        self.name = name

    def forward(self, executor: Any) -> None:
        LOG.append(("forward", self.name, executor.label))

    def backward(self, executor: Any) -> None:
        LOG.append(("backward", self.name, executor.label))

    def forward_schema(self, executor: Any) -> None:
        LOG.append(("forward_schema", self.name, executor.label))


class Data(migrations.MigrateData):
    def __init__(self, name: str) -> None:
        super().__init__(
            lambda executor: LOG.append(("forward", name, executor.label)),
            lambda executor: LOG.append(("backward", name, executor.label)),
        )
        self.name = name

    def forward_schema(self, executor: Any) -> None:
        LOG.append(("forward_schema", self.name, executor.label))


class Boom(Step):
    def forward(self, executor: Any) -> None:
        super().forward(executor)
        raise RuntimeError(self.name)


# --- recording collaborators --------------------------------------------------------------------


class BareExecutor:
    label = "executor"

    def __init__(self) -> None:
        self.schemas = REGISTRY

    def flush_buffer(self) -> None:
        LOG.append(("flush", self.label))


class Executor(BareExecutor):
    def register_schemas(self) -> None:
        LOG.append(("register",))


class AsyncBareExecutor(BareExecutor):
    async def flush_buffer(self) -> None:  # type: ignore[override]
        BareExecutor.flush_buffer(self)


class AsyncExecutor(AsyncBareExecutor):
    async def register_schemas(self) -> None:
        LOG.append(("register",))


class StateExecutor:
    label = "state"

    def __init__(self, schemas: Any, *, do_fetch_latest_version: bool = False) -> None:
        LOG.append(("state", schemas, do_fetch_latest_version))

    def flush_buffer(self) -> None:
        LOG.append(("flush", self.label))


class AsyncStateExecutor(StateExecutor):
    async def flush_buffer(self) -> None:  # type: ignore[override]
        StateExecutor.flush_buffer(self)


class Store:
    def __init__(self, applied: list[MigrationFile] | tuple = ()) -> None:
        self.applied = list(applied)

    def fetch_migrations(self) -> list[MigrationFile]:
        LOG.append(("fetch",))
        return list(self.applied)

    def save_migration(self, migration: MigrationFile) -> None:
        LOG.append(("save", tag(migration)))
        self.applied.append(migration)

    def delete_migration(self, migration: MigrationFile) -> None:
        LOG.append(("delete", tag(migration)))
        self.applied.remove(migration)


class AsyncStore(Store):
    async def fetch_migrations(self) -> list[MigrationFile]:  # type: ignore[override]
        return Store.fetch_migrations(self)

    async def save_migration(self, migration: MigrationFile) -> None:  # type: ignore[override]
        Store.save_migration(self, migration)

    async def delete_migration(self, migration: MigrationFile) -> None:  # type: ignore[override]
        Store.delete_migration(self, migration)


async def _awaited(awaitable: Any) -> Any:
    return await awaitable


@dataclass
class Flavour:
    is_async: bool
    manager: type
    executor: type
    bare_executor: type
    store: type
    default_store: type

    def run(self, outcome: Any) -> Any:
        """The result of a call: awaited on an event loop for the asynchronous manager."""
        return asyncio.run(_awaited(outcome)) if self.is_async else outcome


SYNC = Flavour(False, FileMigrationExecutorManager, Executor, BareExecutor, Store, FileMigrationStore)
ASYNC = Flavour(
    True, AsyncFileMigrationExecutorManager, AsyncExecutor, AsyncBareExecutor, AsyncStore, AsyncFileMigrationStore
)


@pytest.fixture(autouse=True)
def probe(monkeypatch: pytest.MonkeyPatch) -> None:
    LOG.clear()
    module = types.ModuleType("runner_probe")
    module.__dict__.update(Step=Step, Data=Data, Boom=Boom, LOG=LOG)
    monkeypatch.setitem(sys.modules, "runner_probe", module)
    monkeypatch.setattr(revision_runner, "StateMigrationExecutor", StateExecutor)
    monkeypatch.setattr(revision_runner, "AsyncStateMigrationExecutor", AsyncStateExecutor)


@pytest.fixture(params=[SYNC, ASYNC], ids=["sync", "async"])
def flavour(request: pytest.FixtureRequest) -> Flavour:
    return request.param


# --- migration directories ----------------------------------------------------------------------

Spec = dict[int, tuple[str, ...]]


def write_migration(directory: Path, name: str, number: int, operations: tuple[str, ...], stem: str = "step") -> Path:
    """A migration file whose operations are Step(name.op), or Data(name.op) for ops named data*."""
    directory.mkdir(parents=True, exist_ok=True)
    listed = ", ".join(
        f'{"Data" if op.startswith("data") else "Boom" if op.startswith("boom") else "Step"}("{name}{number}.{op}")'
        for op in operations
    )
    path = directory / f"{number:04d}_{stem}.py"
    path.write_text(
        "from runner_probe import LOG, Boom, Data, Step\n"
        "from velmora.migration import migrations\n\n\n"
        "class Migration(migrations.Migration):\n"
        f"    operations = [{listed}]\n"
    )
    return path


class Tree:
    """The core, contrib and application migration directories of one test."""

    def __init__(self, root: Path, monkeypatch: pytest.MonkeyPatch) -> None:
        self.root = root
        self.core_dir = root / "core"
        self.app_dir = root / "app"
        self.packages = root / "packages"
        self.packages.mkdir()
        monkeypatch.setattr(revision_runner, "CORE_MIGRATIONS_PATH", self.core_dir)
        monkeypatch.setattr(settings, "CONTRIBS", [])
        monkeypatch.setattr(settings, "MIGRATIONS_DIRECTORY_NAME", "revisions")
        monkeypatch.syspath_prepend(str(self.packages))

    def contrib_dir(self, package: str) -> Path:
        return self.packages / package / "revisions"

    def write(self, core: Spec | None = None, app: Spec | None = None, **contribs: Spec) -> None:
        for number, operations in (core or {}).items():
            write_migration(self.core_dir, "core", number, operations)
        for package, spec in contribs.items():
            (self.packages / package).mkdir(exist_ok=True)
            (self.packages / package / "__init__.py").write_text("")
            settings.CONTRIBS.append(package)
            for number, operations in spec.items():
                write_migration(self.contrib_dir(package), package, number, operations)
        for number, operations in (app or {}).items():
            write_migration(self.app_dir, "app", number, operations)

    def app_loader(self) -> MigrationsLoader:
        return MigrationsLoader(self.app_dir, ModuleTypes.APP)

    def records(self) -> dict[str, MigrationFile]:
        """Every migration file's loader record, by tag."""
        loaders = [MigrationsLoader(self.core_dir, ModuleTypes.CORE), self.app_loader()]
        loaders += [MigrationsLoader(self.contrib_dir(p), ModuleTypes.CONTRIB, p) for p in settings.CONTRIBS]
        return {tag(record): record for loader in loaders for record in loader}

    def applied(self, *tags: str) -> list[MigrationFile]:
        records = self.records()
        return [records[name] for name in tags]


@pytest.fixture
def tree(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Tree:
    return Tree(tmp_path, monkeypatch)


def make_manager(flavour: Flavour, tree: Tree, applied: list[MigrationFile] = (), executor: Any = None) -> Any:
    return flavour.manager(tree.app_loader(), executor or flavour.executor(), flavour.store(applied))


# --- applying migrations ------------------------------------------------------------------------


def test_fresh_run_applies_core_contribs_then_app_in_order(flavour: Flavour, tree: Tree) -> None:
    tree.write(core={0: ("a",), 1: ("a", "data", "b")}, shop={0: ("a",)}, blog={0: ()}, app={0: ("a",), 1: ("data",)})
    manager = make_manager(flavour, tree)
    results = flavour.run(manager.execute())
    assert summary(results) == ["+core0", "+core1", "+shop0", "+blog0", "+app0", "+app1"]
    assert [result.migration for result in results] == tree.applied("core0", "core1", "shop0", "blog0", "app0", "app1")
    assert LOG == [
        ("fetch",),
        ("forward", "core0.a", "executor"), ("flush", "executor"), ("save", "core0"),
        # the buffer is flushed before a data operation and after the last operation
        ("forward", "core1.a", "executor"), ("flush", "executor"), ("forward", "core1.data", "executor"),
        ("forward", "core1.b", "executor"), ("flush", "executor"), ("save", "core1"),
        ("register",),
        ("forward", "shop0.a", "executor"), ("flush", "executor"), ("save", "shop0"),
        ("register",),
        ("flush", "executor"), ("save", "blog0"),  # no operations: one flush
        ("register",),
        ("forward", "app0.a", "executor"), ("flush", "executor"), ("save", "app0"),
        ("flush", "executor"), ("forward", "app1.data", "executor"), ("flush", "executor"), ("save", "app1"),
        ("register",),
    ]  # fmt: skip
    assert manager._applied_migration_files == []


def test_applied_migrations_are_replayed_and_get_forward_schema(flavour: Flavour, tree: Tree) -> None:
    tree.write(app={0: ("a", "data", "b"), 1: ("c",)})
    manager = make_manager(flavour, tree, tree.applied("app0"))
    assert summary(flavour.run(manager.execute())) == ["+app1"]
    assert LOG == [
        ("fetch",),
        ("register",),  # the (empty) core
        # replay of the applied migration into the registry: data operations flushed, never run
        ("state", REGISTRY, True),
        ("forward", "app0.a", "state"), ("flush", "state"), ("forward", "app0.b", "state"), ("flush", "state"),
        # the applied migration is brought forward in the schema only, and not recorded again
        ("forward_schema", "app0.a", "executor"), ("forward_schema", "app0.data", "executor"),
        ("forward_schema", "app0.b", "executor"),
        ("forward", "app1.c", "executor"), ("flush", "executor"), ("save", "app1"),
        ("register",),
    ]  # fmt: skip


LAYOUT = {
    "core": {0: ("a",), 1: ("a",), 2: ("a",)},
    "shop": {0: ("a",), 1: ("a",), 2: ("a",)},
    "blog": {0: ("a",), 1: ("a",)},
    "app": {0: ("a",), 1: ("a",), 2: ("a",), 3: ("a",)},
}
ALL_BUT_APP3 = ["core0", "core1", "core2", "shop0", "shop1", "shop2", "blog0", "blog1", "app0", "app1", "app2"]


@pytest.mark.parametrize(
    ("module_type", "target", "expected", "modules_processed"),
    [
        (None, None, ["+app3"], 4),
        (ModuleTypes.APP, None, ["+app3"], 4),
        ("anything else", None, ["+app3"], 4),
        (ModuleTypes.APP, 3, ["+app3"], 4),
        (ModuleTypes.APP, 1, ["-app2"], 4),  # app3 is not applied, so it is not reverted
        (ModuleTypes.APP, 0, ["-app2", "-app1"], 4),
        (ModuleTypes.APP, -1, ["-app2", "-app1", "-app0"], 4),
        (ModuleTypes.CORE, None, [], 1),
        (ModuleTypes.CORE, 3, [], 1),
        (ModuleTypes.CORE, 1, ["-core2"], 1),
        (ModuleTypes.CORE, 0, ["-core2", "-core1"], 1),
        (ModuleTypes.CORE, -1, ["-core2", "-core1", "-core0"], 1),
        (ModuleTypes.CONTRIB, None, [], 3),
        (ModuleTypes.CONTRIB, 1, ["-shop2"], 3),
        (ModuleTypes.CONTRIB, 0, ["-shop2", "-shop1", "-blog1"], 3),
        (ModuleTypes.CONTRIB, -1, ["-shop2", "-shop1", "-shop0", "-blog1", "-blog0"], 3),
    ],
)
def test_targets(
    flavour: Flavour, tree: Tree, module_type: Any, target: int | None, expected: list[str], modules_processed: int
) -> None:
    tree.write(core=LAYOUT["core"], app=LAYOUT["app"], shop=LAYOUT["shop"], blog=LAYOUT["blog"])
    store = flavour.store(tree.applied(*ALL_BUT_APP3))
    manager = flavour.manager(tree.app_loader(), flavour.executor(), store)
    assert summary(flavour.run(manager.execute(target, module_type))) == expected
    assert LOG.count(("register",)) == modules_processed
    reverted = {name[1:] for name in expected if name.startswith("-")}
    applied = {name[1:] for name in expected if name.startswith("+")}
    assert sorted(map(tag, store.applied)) == sorted(set(ALL_BUT_APP3) - reverted | applied)


@pytest.mark.parametrize(
    ("files_listed", "target", "expected"),
    [
        (True, 0, []),  # nothing numbered 0 or lower: nothing selected, nothing reverted
        (True, -1, ["-app2", "-app1"]),
        (False, None, []),  # an empty directory reverts nothing
    ],
)
def test_bounds_when_nothing_is_selected(
    flavour: Flavour, tree: Tree, files_listed: bool, target: int | None, expected: list[str]
) -> None:
    tree.write(app={1: ("a",), 2: ("a",)})
    applied = tree.applied("app1", "app2")
    if not files_listed:  # the records' files stay, outside the directory
        tree.app_dir.rename(tree.root / "moved")
        applied = [MigrationFile(path=tree.root / "moved" / r.path.name, type=r.type, number=r.number) for r in applied]
    manager = make_manager(flavour, tree, applied)
    assert summary(flavour.run(manager.execute(target, ModuleTypes.APP))) == expected


def test_fake_records_without_running_operations_in_the_target_module(flavour: Flavour, tree: Tree) -> None:
    tree.write(core={0: ("a",)}, app={0: ("a",), 1: ("b", "data"), 2: ("c",)})
    manager = make_manager(flavour, tree, tree.applied("app0", "app2"))
    results = flavour.run(manager.execute(1, ModuleTypes.APP, fake=True))
    assert summary(results) == ["+core0", "-app2", "+app1"]
    assert LOG == [
        ("fetch",),
        ("forward", "core0.a", "executor"), ("flush", "executor"), ("save", "core0"),  # the core, for real
        ("register",),
        ("state", REGISTRY, True), ("forward", "app0.a", "state"), ("flush", "state"),
        ("delete", "app2"),
        ("forward_schema", "app0.a", "executor"),
        ("save", "app1"),
        ("register",),
    ]  # fmt: skip


def test_skip_data_migrations_in_both_directions(flavour: Flavour, tree: Tree) -> None:
    tree.write(app={0: ("a", "data", "b"), 1: ("data",), 2: ("c", "data")})
    store = flavour.store(tree.applied("app2"))
    manager = flavour.manager(tree.app_loader(), flavour.executor(), store)
    results = flavour.run(manager.execute(1, skip_data_migrations=True))
    assert summary(results) == ["-app2", "+app0", "+app1"]
    assert LOG == [
        ("fetch",),
        ("register",),
        ("backward", "app2.c", "executor"), ("delete", "app2"),
        ("forward", "app0.a", "executor"), ("flush", "executor"), ("forward", "app0.b", "executor"),
        ("flush", "executor"), ("save", "app0"),
        ("flush", "executor"), ("flush", "executor"), ("save", "app1"),  # a data-only migration, recorded
        ("register",),
    ]  # fmt: skip

    # A later run counts the skipped data migration as applied: its data never runs.
    LOG.clear()
    again = flavour.manager(tree.app_loader(), flavour.executor(), store)
    assert flavour.run(again.execute(1)) == []
    assert [entry for entry in LOG if entry[0] == "forward" and entry[2] == "executor"] == []


def test_contrib_packages_with_overlapping_numbers_stay_apart(flavour: Flavour, tree: Tree) -> None:
    tree.write(shop={0: ("a",), 1: ("a",), 2: ("a",)}, blog={0: ("a",), 1: ("a",)})
    store = flavour.store(tree.applied("shop0", "shop1", "shop2"))
    manager = flavour.manager(tree.app_loader(), flavour.executor(), store)
    # blog's migrations are not taken for shop's, and blog's pass does not revert shop2.
    assert summary(flavour.run(manager.execute())) == ["+blog0", "+blog1"]
    assert sorted(map(tag, store.applied)) == ["blog0", "blog1", "shop0", "shop1", "shop2"]
    replayed = [entry[1] for entry in LOG if entry[0] == "forward" and entry[2] == "state"]
    assert replayed == ["shop0.a", "shop1.a", "shop2.a"]

    LOG.clear()
    rerun = flavour.manager(tree.app_loader(), flavour.executor(), store)
    assert summary(flavour.run(rerun.execute(0, ModuleTypes.CONTRIB))) == ["-shop2", "-shop1", "-blog1"]


def test_reverting_undoes_newest_first_and_operations_last_first(flavour: Flavour, tree: Tree) -> None:
    tree.write(app={0: ("z",), 1: ("a", "b"), 2: ("c", "data"), 3: ("d",)})
    # A second applied record numbered 2, saved after the first one (its file lies outside the directory).
    again = MigrationFile(
        path=write_migration(tree.root / "elsewhere", "again", 2, ("x",), stem="again"), type=ModuleTypes.APP, number=2
    )
    app0, app1, app2, app3 = tree.applied("app0", "app1", "app2", "app3")
    manager = make_manager(flavour, tree, [app0, app1, app2, app3, again])
    results = flavour.run(manager.execute(0))
    assert [result.migration for result in results] == [app3, again, app2, app1]
    assert {result.direction for result in results} == {MigrationDirection.BACKWARD}
    assert [entry[1] for entry in LOG if entry[0] == "backward"] == [
        "app3.d", "again2.x", "app2.data", "app2.c", "app1.b", "app1.a"
    ]  # fmt: skip


LOAD_MARKER = "from runner_probe import LOG\nLOG.append(('load', {name!r}))\n"


@pytest.mark.parametrize(
    ("content", "error", "loaded"),
    [
        ("\nclass Migration(:\n    pass\n", SyntaxError, ["app0"]),
        ("not_a_migration = 1\n", KeyError, ["app0", "app1"]),
    ],
    ids=["syntax-error", "no-migration"],
)
def test_a_broken_file_stops_the_run(
    flavour: Flavour, tree: Tree, content: str, error: type, loaded: list[str]
) -> None:
    tree.write(app={0: ("a",), 2: ("a",)})
    for path in tree.app_dir.iterdir():
        path.write_text(LOAD_MARKER.format(name=f"app{int(path.stem[:4])}") + path.read_text())
    broken = tree.app_dir / "0001_broken.py"
    broken.write_text(LOAD_MARKER.format(name="app1") + content)
    manager = make_manager(flavour, tree)
    with pytest.raises(error) as raised:
        flavour.run(manager.execute())
    if error is SyntaxError:
        assert (raised.value.filename, raised.value.lineno) == (str(broken), 4)
    else:
        assert raised.value.args == ("Migration",)
    # The replay fails at app1: app2 is never loaded, and nothing of the application is applied.
    assert LOG == [("fetch",), ("register",)] + [("load", name) for name in loaded]


def test_a_failing_operation_stops_the_run(flavour: Flavour, tree: Tree) -> None:
    tree.write(app={0: ("a",), 1: ("b", "boom", "c"), 2: ("d",)})
    manager = make_manager(flavour, tree)
    with pytest.raises(RuntimeError, match="app1.boom"):
        flavour.run(manager.execute())
    assert LOG[-3:] == [("save", "app0"), ("forward", "app1.b", "executor"), ("forward", "app1.boom", "executor")]
    assert manager.store.applied == tree.applied("app0")


@pytest.mark.parametrize(
    "arguments",
    [
        {},
        {"migration_number": 0, "module_type": ModuleTypes.CONTRIB},
        {"migration_number": 1, "fake": True},
        {"migration_number": 0, "skip_data_migrations": True},
    ],
)
def test_async_manager_matches_the_sync_manager(tree: Tree, arguments: dict[str, Any]) -> None:
    tree.write(
        core={0: ("a",), 1: ("data", "b")},
        shop={0: ("a",), 1: ("data",)},
        blog={0: ("a", "b")},
        app={0: ("a", "data"), 1: ("b",), 2: ("c", "data", "d")},
    )
    applied = tree.applied("core0", "shop0", "shop1", "app0", "app2")
    outcomes = []
    for flavour in (SYNC, ASYNC):
        LOG.clear()
        manager = make_manager(flavour, tree, applied)
        results = flavour.run(manager.execute(**arguments))
        outcomes.append((results, list(LOG), manager.store.applied))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0]  # the comparison is over a run that did something


# --- the asynchronous manager's coroutines ------------------------------------------------------

COROUTINE_OPERATIONS = [
    "execute",
    "_apply",
    "_apply_migrations",
    "_init_state_from_applied_migrations",
    "_register_schemas",
]
PLAIN_OPERATIONS = [
    "get_migration_class",
    "_is_migration_applied",
    "_get_contrib_loaders",
    "_map_module_type_to_schema_type",
]


def test_async_operations_are_genuine_coroutines(tree: Tree) -> None:
    tree.write(app={0: ("a",)})
    manager = make_manager(ASYNC, tree)
    sync_manager = make_manager(SYNC, tree)
    for name in COROUTINE_OPERATIONS:
        assert inspect.iscoroutinefunction(getattr(AsyncFileMigrationExecutorManager, name)), name
        assert inspect.iscoroutinefunction(getattr(manager, name)), name
        assert not inspect.iscoroutinefunction(getattr(sync_manager, name)), name
    for name in PLAIN_OPERATIONS:
        assert not inspect.iscoroutinefunction(getattr(manager, name)), name

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pending = [
            manager.execute(),
            manager._apply(),
            manager._apply_migrations(manager.app_loader, ModuleTypes.APP),
            manager._init_state_from_applied_migrations(list(manager.app_loader), ModuleTypes.APP),
            manager._register_schemas(manager.executor),
        ]
        assert all(asyncio.iscoroutine(coroutine) for coroutine in pending)
        assert LOG == []  # nothing runs before the first send
        for coroutine in pending:
            coroutine.close()
            coroutine.close()
        del pending
        gc.collect()
    assert LOG == []
    assert [str(warning.message) for warning in caught] == []


def test_async_execute_suspends_on_the_event_loop_at_its_awaits(tree: Tree) -> None:
    tree.write(app={0: ("a",)})

    async def main() -> list:
        released = asyncio.Event()

        class WaitingStore(AsyncStore):
            async def save_migration(self, migration: MigrationFile) -> None:  # type: ignore[override]
                await released.wait()
                await super().save_migration(migration)

        async def release() -> None:
            LOG.append(("released",))
            released.set()

        manager = AsyncFileMigrationExecutorManager(tree.app_loader(), AsyncExecutor(), WaitingStore())
        other = asyncio.create_task(release())  # runs only once the run is suspended
        results = await manager.execute()
        await other
        return results

    assert summary(asyncio.run(main())) == ["+app0"]
    assert LOG == [("fetch",), ("register",), ("forward", "app0.a", "executor"), ("flush", "executor"),
                   ("released",), ("save", "app0"), ("register",)]  # fmt: skip


# --- the state replay and schema registration ---------------------------------------------------


@pytest.mark.parametrize("migrations_value", [(), None, "0001_a.py"])
def test_init_state_refuses_anything_but_a_list(flavour: Flavour, tree: Tree, migrations_value: Any) -> None:
    manager = make_manager(flavour, tree)
    # The one wording of the modules' type checks.
    with pytest.raises(TypeError, match=f"^migrations must be a list, not {type(migrations_value).__name__}$"):
        flavour.run(manager._init_state_from_applied_migrations(migrations_value, ModuleTypes.APP))
    assert LOG == []


def test_init_state_loads_every_record_but_replays_only_applied_ones(flavour: Flavour, tree: Tree) -> None:
    tree.write(app={0: ("data",), 1: ("a", "data", "b")})
    loaded: list[str] = []

    class Manager(flavour.manager):  # type: ignore[name-defined, misc]
        @staticmethod
        def get_migration_class(migration: MigrationFile) -> type:
            loaded.append(tag(migration))
            return flavour.manager.get_migration_class(migration)

    manager = Manager(tree.app_loader(), flavour.executor(), flavour.store())
    records = list(manager.app_loader)
    assert flavour.run(manager._init_state_from_applied_migrations(records, ModuleTypes.APP)) is None
    assert (loaded, LOG) == (["app0", "app1"], [])  # before execute nothing counts as applied

    manager._applied_migration_files = tree.applied("app0", "app1")
    flavour.run(manager._init_state_from_applied_migrations(records, ModuleTypes.APP))
    assert LOG == [
        ("state", REGISTRY, True), ("flush", "state"), ("flush", "state"),  # data only: flushed, not run
        ("state", REGISTRY, True),
        ("forward", "app1.a", "state"), ("flush", "state"), ("forward", "app1.b", "state"), ("flush", "state"),
    ]  # fmt: skip


class RaisingLookup:
    label = "executor"

    @property
    def register_schemas(self) -> Any:
        raise RuntimeError("lookup fails")


@pytest.mark.parametrize(
    ("make_executor", "registered"),
    [
        (lambda flavour: flavour.executor(), 1),
        (lambda flavour: flavour.bare_executor(), 0),
        (lambda flavour: RaisingLookup(), 0),  # any failure of the lookup counts as absent
    ],
    ids=["with", "without", "failing-lookup"],
)
def test_register_schemas_only_when_offered(
    flavour: Flavour, tree: Tree, make_executor: Callable[[Flavour], Any], registered: int
) -> None:
    manager = make_manager(flavour, tree)
    assert flavour.run(manager._register_schemas(make_executor(flavour))) is None
    assert LOG.count(("register",)) == registered


def test_an_error_raised_by_register_schemas_propagates(flavour: Flavour, tree: Tree) -> None:
    def fail(self: Any) -> None:
        raise LookupError("register failed")

    async def fail_async(self: Any) -> None:
        fail(self)

    executor_class = type(
        "Failing", (flavour.executor,), {"register_schemas": fail_async if flavour.is_async else fail}
    )
    manager = make_manager(flavour, tree, executor=executor_class())
    with pytest.raises(LookupError, match="register failed"):
        flavour.run(manager.execute())


# --- which records count as applied -------------------------------------------------------------


def record(number: Any, type_: ModuleTypes = ModuleTypes.APP, module: str | None = None) -> MigrationFile:
    return MigrationFile(path=Path(f"{number}.py"), type=type_, number=number, module=module)


class AnyNumber:
    """A number equal to every number: only a comparison-by-comparison scan sees that."""

    def __eq__(self, other: object) -> bool:
        return True

    __hash__ = None  # type: ignore[assignment]


@pytest.mark.parametrize(
    ("applied", "migration", "module_type", "expected"),
    [
        ([record(3, ModuleTypes.CORE)], record(3), ModuleTypes.APP, False),
        ([record(3, ModuleTypes.CORE)], record(3), ModuleTypes.CORE, True),  # the argument decides, not the file
        ([record(2), record(3)], record(3, ModuleTypes.CORE), ModuleTypes.APP, True),
        ([record(4)], record(3), ModuleTypes.APP, False),
        ([record(1, ModuleTypes.CONTRIB, "shop")], record(1, ModuleTypes.CONTRIB, "blog"), ModuleTypes.CONTRIB, False),
        ([record(1, ModuleTypes.CONTRIB, "shop")], record(1, ModuleTypes.CONTRIB, "shop"), ModuleTypes.CONTRIB, True),
        ([record(1, ModuleTypes.CORE, "x")], record(1), ModuleTypes.CORE, True),  # module only tells contribs apart
        # records and questions that are not plain are answered by the scan, comparison by comparison
        ([types.SimpleNamespace(number=3, type=ModuleTypes.APP, module=None)], record(3), ModuleTypes.APP, True),
        ([record(7)], record(AnyNumber()), ModuleTypes.APP, True),
        ([record(3)], record(3), "APP", True),
        ((record(3),), record(3), ModuleTypes.APP, True),
        ([record(True)], record(1), ModuleTypes.APP, True),
    ],
)
def test_is_migration_applied(
    flavour: Flavour, tree: Tree, applied: Any, migration: Any, module_type: Any, expected: bool
) -> None:
    manager = make_manager(flavour, tree)
    assert manager._is_migration_applied(migration, module_type) is False  # nothing before a run
    manager._applied_migration_files = applied
    assert manager._is_migration_applied(migration, module_type) is expected


def test_applied_index_follows_the_applied_records(flavour: Flavour, tree: Tree) -> None:
    manager = make_manager(flavour, tree)
    history = [record(number) for number in range(500)]
    manager._applied_migration_files = history
    assert all(manager._is_migration_applied(record(number), ModuleTypes.APP) for number in range(500))
    assert not manager._is_migration_applied(record(500), ModuleTypes.APP)
    history.append(record(500))  # the same list, grown
    assert manager._is_migration_applied(record(500), ModuleTypes.APP)
    manager._applied_migration_files = [record(1000)]  # another list
    assert not manager._is_migration_applied(record(3), ModuleTypes.APP)
    assert manager._is_migration_applied(record(1000), ModuleTypes.APP)
    # Nothing is kept on the instance, and nothing keeps the manager alive.
    assert set(vars(manager)) == {"core_loader", "contrib_loaders", "app_loader", "executor",
                                  "_applied_migration_files", "store"}  # fmt: skip
    gone = weakref.ref(manager)
    del manager
    gc.collect()
    assert gone() is None


def plain_rule(records: Any, migration: Any, module_type: Any) -> bool:
    """_is_migration_applied as documented: a scan of the current records."""
    for record in records:
        if record.number != migration.number or record.type != module_type:
            continue
        if module_type == ModuleTypes.CONTRIB and record.module != migration.module:
            continue
        return True
    return False


ANY_RECORD = st.builds(
    record,
    st.integers(0, 5),
    st.sampled_from([ModuleTypes.CORE, ModuleTypes.CONTRIB, ModuleTypes.APP]),
    st.sampled_from([None, "shop", "blog"]),
)
# How user code may change the applied records between two questions: in place or by rebinding.
# Records before, at and after the first match all matter: the index looks only as far as the
# scan would. A rewritten number may be one that equals an int without being one.
EDITS = st.one_of(
    st.tuples(st.just("replace"), st.integers(0, 7), ANY_RECORD),
    st.tuples(st.just("insert"), st.integers(0, 7), ANY_RECORD),
    st.tuples(st.just("lookalike"), st.integers(0, 7), ANY_RECORD),
    st.tuples(st.just("append"), ANY_RECORD),
    st.tuples(st.just("delete"), st.integers(0, 7)),
    st.tuples(
        st.just("rewrite field"),
        st.integers(0, 7),
        st.sampled_from(["number", "type", "module"]),
        st.one_of(st.integers(0, 5), st.sampled_from([True, 2.0, "3", None, *ModuleTypes, "shop"])),
    ),
    st.tuples(st.just("rebind"), st.lists(ANY_RECORD, max_size=6)),
    st.tuples(st.just("reverse")),
)


def apply_edit(manager: Any, edit: tuple[Any, ...]) -> None:
    records = manager._applied_migration_files
    kind = edit[0]
    if kind == "replace" and records:
        records[edit[1] % len(records)] = edit[2]
    elif kind == "insert":
        records.insert(edit[1], edit[2])
    elif kind == "lookalike" and records:
        copied = edit[2]
        records[edit[1] % len(records)] = types.SimpleNamespace(
            number=copied.number, type=copied.type, module=copied.module
        )
    elif kind == "append":
        records.append(edit[1])
    elif kind == "delete" and records:
        del records[edit[1] % len(records)]
    elif kind == "rewrite field" and records:
        record = records[edit[1] % len(records)]
        if isinstance(record, MigrationFile):
            object.__setattr__(record, edit[2], edit[3])  # past the frozen dataclass
        else:
            setattr(record, edit[2], edit[3])
    elif kind == "rebind":
        manager._applied_migration_files = list(edit[1])
    elif kind == "reverse":
        records.reverse()


@hypothesis_settings(max_examples=600, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    start=st.lists(ANY_RECORD, max_size=6),
    edits=st.lists(EDITS, max_size=6),
    questions=st.lists(st.tuples(ANY_RECORD, st.sampled_from(list(ModuleTypes))), min_size=1, max_size=4),
)
def test_is_migration_applied_gives_the_plain_rule_after_any_edit(
    start: list[MigrationFile], edits: list[tuple[Any, ...]], questions: list[tuple[MigrationFile, ModuleTypes]]
) -> None:
    # Records are made afresh for each example, so no edit of one example reaches another.
    for flavour_manager in (FileMigrationExecutorManager, AsyncFileMigrationExecutorManager):
        manager = flavour_manager.__new__(flavour_manager)
        manager._applied_migration_files = [record(r.number, r.type, r.module) for r in start]
        for edit in [None, *edits]:
            if edit is not None:
                apply_edit(manager, edit)
            for migration, module_type in questions:
                expected = plain_rule(manager._applied_migration_files, migration, module_type)
                assert manager._is_migration_applied(migration, module_type) is expected


def test_is_migration_applied_follows_a_record_replaced_in_place(flavour: Flavour, tree: Tree) -> None:
    manager = make_manager(flavour, tree)
    manager._applied_migration_files = [record(number) for number in range(100)]
    assert manager._is_migration_applied(record(0), ModuleTypes.APP)
    manager._applied_migration_files[0] = record(500)  # same list, same length
    assert not manager._is_migration_applied(record(0), ModuleTypes.APP)
    assert manager._is_migration_applied(record(500), ModuleTypes.APP)
    lookalike = types.SimpleNamespace(number=7, type=ModuleTypes.APP, module=None)
    manager._applied_migration_files[1] = lookalike  # not a MigrationFile: the scan answers
    assert manager._is_migration_applied(record(7), ModuleTypes.APP)


class RaisingNumber:
    def __eq__(self, other: object) -> bool:
        raise LookupError("compared")

    __hash__ = None  # type: ignore[assignment]


def test_is_migration_applied_compares_exactly_the_records_the_scan_reaches(flavour: Flavour, tree: Tree) -> None:
    manager = make_manager(flavour, tree)
    records = manager._applied_migration_files = [record(number) for number in range(10)]
    assert manager._is_migration_applied(record(7), ModuleTypes.APP)
    raising = types.SimpleNamespace(number=RaisingNumber(), type=ModuleTypes.APP, module=None)
    records[2] = raising  # before the first match: the scan compares it
    with pytest.raises(LookupError, match="compared"):
        manager._is_migration_applied(record(7), ModuleTypes.APP)
    records[2], records[9] = record(2), raising  # after it: the scan stops first
    assert manager._is_migration_applied(record(7), ModuleTypes.APP)
    with pytest.raises(LookupError, match="compared"):  # a "no" goes through every record
        manager._is_migration_applied(record(12), ModuleTypes.APP)


def test_is_migration_applied_reads_no_field_after_a_finaliser_edits_the_record_class(
    flavour: Flavour, tree: Tree, monkeypatch: pytest.MonkeyPatch
) -> None:
    class Meddling(type(Path())):  # type: ignore[misc]
        def __del__(self) -> None:
            # Reading "number" now gives 99, whatever a record's slot holds.
            monkeypatch.setattr(MigrationFile, "number", property(lambda record: 99))

    manager = make_manager(flavour, tree)
    manager._applied_migration_files = [
        MigrationFile(path=Meddling("1.py"), type=ModuleTypes.APP, number=1),
        record(2),
    ]
    assert not manager._is_migration_applied(record(99), ModuleTypes.APP)
    # The index drops the first list's records while it rebuilds: the path's finaliser runs then.
    manager._applied_migration_files = [record(2), record(3)]
    assert manager._is_migration_applied(record(99), ModuleTypes.APP)


# --- the framework transaction ------------------------------------------------------------------


def test_a_failed_run_leaves_the_real_store_as_it_was(flavour: Flavour, tree: Tree) -> None:
    tree.write(app={0: ("a",)})
    first = flavour.manager(tree.app_loader(), flavour.executor())  # the default store
    assert isinstance(first.store, flavour.default_store)
    assert summary(flavour.run(first.execute())) == ["+app0"]
    before = FileMigrationStore().fetch_migrations()

    write_migration(tree.app_dir, "app", 1, ("a",))
    write_migration(tree.app_dir, "app", 2, ("boom",))
    second = flavour.manager(tree.app_loader(), flavour.executor())
    with pytest.raises(RuntimeError, match="app2.boom"):
        flavour.run(second.execute())
    assert ("forward", "app1.a", "executor") in LOG  # app1 went through, store included, before app2 failed
    assert FileMigrationStore().fetch_migrations() == before
    assert [tag(migration) for migration in before] == ["app0"]


def test_a_record_keeps_the_hash_of_the_bytes_that_ran(flavour: Flavour, tree: Tree) -> None:
    # The file changes on disk after its last load (an editor saving, a checkout in another
    # terminal): what was applied is what ran, and the next run sees the file as changed since.
    tree.app_dir.mkdir()
    path = tree.app_dir / "0000_edits.py"
    path.write_text(
        "from runner_probe import Step\n"
        "from velmora.migration import migrations\n\n\n"
        "class Edit(Step):\n"
        "    def forward(self, executor):\n"
        f"        open({str(path)!r}, 'a').write('# edited while the run went on\\n')\n\n\n"
        "class Migration(migrations.Migration):\n"
        "    operations = [Edit('app0.edit')]\n"
    )
    ran = path.read_bytes()
    assert summary(flavour.run(flavour.manager(tree.app_loader(), flavour.executor()).execute())) == ["+app0"]
    [saved] = FileMigrationStore().fetch_migrations()
    assert path.read_bytes() != ran
    assert saved.content_hash == hash_content(ran)
    assert file_migration_store._last_loaded is None  # nothing of the run's files is kept after it
    flavour.manager.get_migration_class(saved)
    assert file_migration_store._last_loaded is None  # nor of a load outside a run


@pytest.mark.parametrize("stop", [StopIteration, StopAsyncIteration])
def test_stop_iteration_from_user_code_fails_the_run_and_commits_nothing(
    flavour: Flavour, tree: Tree, stop: type[Exception]
) -> None:
    tree.write(app={0: ("a",)})
    assert summary(flavour.run(flavour.manager(tree.app_loader(), flavour.executor()).execute())) == ["+app0"]
    before = FileMigrationStore().fetch_migrations()

    write_migration(tree.app_dir, "app", 1, ("a",))
    (tree.app_dir / "0002_stops.py").write_text(f"raise {stop.__name__}('from user code')\n")
    manager = flavour.manager(tree.app_loader(), flavour.executor())
    if flavour.is_async:
        # Python's coroutines turn it into RuntimeError: left as it is, it would read as a return,
        # and the transaction around the run would commit app1.
        with pytest.raises(RuntimeError, match=f"coroutine raised {stop.__name__}") as raised:
            flavour.run(manager.execute())
        assert type(raised.value.__cause__) is stop and raised.value.__cause__.args == ("from user code",)
    else:
        with pytest.raises(stop, match="from user code"):  # a plain function lets it through unchanged
            manager.execute()
    assert FileMigrationStore().fetch_migrations() == before


# --- migration class loading --------------------------------------------------------------------


def test_get_migration_class_runs_the_file_afresh_in_an_empty_namespace(flavour: Flavour, tmp_path: Path) -> None:
    path = tmp_path / "0001_x.py"
    path.write_text(
        "from runner_probe import LOG\n"
        "LOG.append(('top level', sorted(globals())))\n"
        "helper = 1\n"
        "Migration = ('not', 'a', 'class')\n"
    )
    migration = MigrationFile(path=path, type=ModuleTypes.APP, number=1)
    first = flavour.manager.get_migration_class(migration)
    second = flavour.manager.get_migration_class(migration=migration)
    assert first == ("not", "a", "class") and first is not second
    assert LOG == [("top level", ["LOG", "__builtins__"])] * 2


def test_get_migration_class_gives_distinct_classes(flavour: Flavour, tree: Tree) -> None:
    tree.write(app={0: ("a",)})
    (migration,) = tree.app_loader()
    first, second = (flavour.manager.get_migration_class(migration) for _ in range(2))
    assert first is not second and issubclass(first, migrations.Migration)
    assert [op.name for op in first().operations] == [op.name for op in second().operations] == ["app0.a"]


@pytest.mark.parametrize(
    ("content", "error"),
    [
        ("x = __file__\n", NameError),  # the namespace holds no file name
        (None, FileNotFoundError),
        ("import velmora_no_such_module\n", ModuleNotFoundError),
    ],
)
def test_get_migration_class_errors(flavour: Flavour, tmp_path: Path, content: str | None, error: type) -> None:
    path = tmp_path / "0001_x.py"
    if content is not None:
        path.write_text(content)
    with pytest.raises(error):
        flavour.manager.get_migration_class(MigrationFile(path=path, type=ModuleTypes.APP, number=1))


def test_a_written_migration_file_is_applied_end_to_end(
    tmp_path: Path, tree: Tree, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(revision_runner, "StateMigrationExecutor", StateMigrationExecutor)
    person = ObjectSchema(title="Person", properties={"name": {"type": "string"}}, required=["name"])
    operation = MigrateOperation(
        type=OperationTypes.CREATE_CLASS, class_name="Person", old_schema=None, new_schema=person,
        schema_type=SchemaTypes.USER,
    )  # fmt: skip
    revision_scribe.FileMigrationWriter.write(tree.app_dir / "0000_initial.py", [operation])

    (migration,) = tree.app_loader()
    for manager_class in (FileMigrationExecutorManager, AsyncFileMigrationExecutorManager):
        (created,) = manager_class.get_migration_class(migration)().operations
        assert created == migrations.CreateClass(schema_type=SchemaTypes.USER, class_name="Person", new_schema=person)

    executor = StateMigrationExecutor(MigrationSchemas())
    manager = FileMigrationExecutorManager(tree.app_loader(), executor, Store())
    assert summary(manager.execute()) == ["+app0"]
    assert executor.schemas.compiled == {"Person": (SchemaTypes.USER, person)}


# --- set-up -------------------------------------------------------------------------------------


def test_construction_discovers_core_and_contrib_loaders(flavour: Flavour, tree: Tree) -> None:
    tree.write(core={0: ("a",)}, shop={0: ("a",)}, blog={1: ("a",)})
    app_loader, executor, store = tree.app_loader(), flavour.executor(), flavour.store()
    manager = flavour.manager(app_loader, executor, store)
    assert (manager.app_loader, manager.executor, manager.store) == (app_loader, executor, store)
    assert manager._applied_migration_files == []
    assert (manager.core_loader._migrations_path, manager.core_loader._module_type) == (tree.core_dir, ModuleTypes.CORE)
    assert manager.core_loader._module_name is None
    assert [
        (loader._migrations_path, loader._module_type, loader._module_name) for loader in manager.contrib_loaders
    ] == [
        (tree.contrib_dir("shop"), ModuleTypes.CONTRIB, "shop"),
        (tree.contrib_dir("blog"), ModuleTypes.CONTRIB, "blog"),
    ]
    assert [tag(r) for loader in manager.contrib_loaders for r in loader] == ["shop0", "blog1"]

    settings.CONTRIBS.clear()
    assert flavour.manager(app_loader, executor, store).contrib_loaders == []
    assert flavour.manager._get_contrib_loaders() == []


class FalsyStore(Store):
    def __len__(self) -> int:
        return 0


@pytest.mark.parametrize("store", ["omitted", None, FalsyStore()], ids=["omitted", "none", "falsy"])
def test_default_store(flavour: Flavour, tree: Tree, store: Any) -> None:
    if store == "omitted":
        manager = flavour.manager(tree.app_loader(), flavour.executor())
    else:
        manager = flavour.manager(app_revision_catalog=tree.app_loader(), executor=flavour.executor(), store=store)
    assert type(manager.store) is flavour.default_store


@pytest.mark.parametrize(
    ("module_type", "expected"),
    [
        (ModuleTypes.CORE, SchemaTypes.CORE),
        (ModuleTypes.CONTRIB, SchemaTypes.CONTRIB),
        (ModuleTypes.APP, SchemaTypes.USER),
        ("APP", SchemaTypes.USER),
    ],
)
def test_map_module_type_to_schema_type(flavour: Flavour, module_type: Any, expected: SchemaTypes) -> None:
    assert flavour.manager._map_module_type_to_schema_type(module_type) is expected


@pytest.mark.parametrize("value", [None, "USER", 3])
def test_map_module_type_refuses_unknown_values(flavour: Flavour, value: Any) -> None:
    with pytest.raises(ValueError) as raised:
        flavour.manager._map_module_type_to_schema_type(value)
    assert str(raised.value) == f"Unknown module type: {value}"


def test_module_and_class_attributes(tree: Tree) -> None:
    assert revision_runner.logger.name == "velmora.migration.revision_runner"
    first, second = make_manager(SYNC, tree), make_manager(SYNC, tree)
    assert first.migration_address is second.migration_address is FileMigrationExecutorManager.migration_address
    assert FileMigrationExecutorManager.migration_address == Address.from_string("resource#Migration")
    assert AsyncFileMigrationExecutorManager.migration_address == FileMigrationExecutorManager.migration_address
    assert AsyncFileMigrationExecutorManager.migration_address is not FileMigrationExecutorManager.migration_address
    for manager_class in (FileMigrationExecutorManager, AsyncFileMigrationExecutorManager):
        assert manager_class.__annotations__ == {"migration_address": Address}
        assert manager_class.__bases__ == (object,)
    assert not issubclass(AsyncFileMigrationExecutorManager, FileMigrationExecutorManager)


def test_execute_signature_and_documentation(flavour: Flavour) -> None:
    execute = flavour.manager.execute
    assert str(inspect.signature(execute)) == (
        "(self, migration_number: 'int | None' = None, module_type: 'ModuleTypes | None' = None, *, "
        "fake: 'bool' = False, skip_data_migrations: 'bool' = False) -> 'list[MigrationResult]'"
    )
    for text in (
        "The migration number to execute up to.",
        "The type of module to migrate.",
        "If True, simulates the migration without applying changes.",
        "If True, skips data migrations.",
    ):
        assert text in execute.__doc__
    assert execute.__doc__ == SYNC.manager.execute.__doc__ == ASYNC.manager.execute.__doc__
    assert str(inspect.signature(flavour.manager._apply_migrations)).startswith(
        "(self, loader: 'MigrationsLoader', module_type: 'ModuleTypes', migration_number: 'int | None' = None, *, "
    )


@pytest.mark.parametrize(
    ("written", "encoding"),
    [
        ("class_name = 'Müller'\n", "utf-8"),
        ("\ufeffclass_name = 'Müller'\n", "utf-8"),
        ("class_name = 'Müller'\n", "latin-1"),
    ],
    ids=["utf-8", "utf-8 with a byte order mark", "locale's encoding"],
)
def test_get_migration_class_reads_utf8_then_the_locales_encoding(
    flavour: Flavour, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, written: str, encoding: str
) -> None:
    # The locale's encoding stands in for what an older version wrote without saying the encoding.
    monkeypatch.setattr(revision_runner, "locale", types.SimpleNamespace(getpreferredencoding=lambda _: "latin-1"))
    path = tmp_path / "0001_umlaut.py"
    path.write_bytes((written + "Migration = class_name\n").encode(encoding))
    assert flavour.manager.get_migration_class(MigrationFile(path=path, type=ModuleTypes.APP, number=1)) == "Müller"


# --- the collector over a run -------------------------------------------------------------------


class Collect(Step):
    def forward(self, executor: Any) -> None:
        gc.collect(1)
        LOG.append(("during the run", (gc.get_threshold(), gc.get_freeze_count())))


@pytest.mark.parametrize("fails", [False, True], ids=["ends", "fails"])
@pytest.mark.parametrize("host_froze", [False, True], ids=["host-froze-nothing", "host-froze-its-own"])
def test_a_run_holds_full_collections_off_and_leaves_the_collector_as_it_was(
    flavour: Flavour, tree: Tree, monkeypatch: pytest.MonkeyPatch, fails: bool, host_froze: bool
) -> None:
    sys.modules["runner_probe"].Collect = Collect  # type: ignore[attr-defined]
    operations = 'Collect("app0.c")' + (', Boom("app0.boom")' if fails else "")
    tree.app_dir.mkdir(parents=True)
    (tree.app_dir / "0000_collect.py").write_text(
        "from runner_probe import Boom, Collect\n"
        "from velmora.migration import migrations\n\n\n"
        f"class Migration(migrations.Migration):\n    operations = [{operations}]\n"
    )
    gc.collect()
    if host_froze:
        gc.freeze()
    try:
        before = (gc.isenabled(), gc.get_threshold(), gc.get_freeze_count(), list(gc.callbacks))
        manager = make_manager(flavour, tree)
        if fails:
            with pytest.raises(RuntimeError, match="app0.boom"):
                flavour.run(manager.execute())
        else:
            flavour.run(manager.execute())
        ((thresholds, frozen),) = [entry[1] for entry in LOG if entry[0] == "during the run"]
        # Young and middle collections go on; the oldest generation waits; what the host froze
        # stays frozen, and afterwards the collector is as it was.
        assert thresholds == (*before[1][:2], PAUSED_THRESHOLD)
        assert frozen == before[2]
        assert (gc.isenabled(), gc.get_threshold(), gc.get_freeze_count(), list(gc.callbacks)) == before
    finally:
        gc.unfreeze()


def test_a_run_keeps_thresholds_that_its_migrations_set(flavour: Flavour, tree: Tree) -> None:
    tree.app_dir.mkdir(parents=True)
    (tree.app_dir / "0000_tune.py").write_text(
        "import gc\n"
        "from velmora.migration import migrations\n\n"
        "gc.set_threshold(1234, 5, 6)\n\n\n"
        "class Migration(migrations.Migration):\n    operations = []\n"
    )
    before = gc.get_threshold()
    try:
        flavour.run(make_manager(flavour, tree).execute())
        assert gc.get_threshold() == (1234, 5, 6)
    finally:
        gc.set_threshold(*before)
