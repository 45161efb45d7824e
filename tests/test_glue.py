"""The glue layer on its own, through the test-only probe module: functions that behave like
Python functions, classes built like class statements, and coroutines that behave like Python's."""

import asyncio
import collections.abc
import gc
import importlib
import inspect
import shutil
import subprocess
import sys
import sysconfig
import types
import warnings
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any, ClassVar

import pytest

from velmora.migration import _glue_probe as probe
from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora_utils.models.enums import SchemaTypes


def test_methods_bind_like_python_functions() -> None:
    plain = probe.Plain()
    assert isinstance(plain.echo, types.MethodType)
    assert plain.echo(1, needed=3) == (plain, 1, 2, False, 3)
    assert plain.echo(a=1, b=5, flag=True, needed=0) == (plain, 1, 5, True, 0)
    assert probe.Plain.class_echo(5) == (probe.Plain, 5)
    assert probe.Plain().class_echo(5) == (probe.Plain, 5)
    assert probe.Plain.static_echo(6) == (6,)
    assert probe.Plain.echo.__get__(None, probe.Plain) is probe.Plain.echo


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda p: p.echo(), "Plain.echo() missing 1 required positional argument: 'a'"),
        (lambda p: p.echo(1, 2, 3), "Plain.echo() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda p: p.echo(1, zz=1, needed=1), "Plain.echo() got an unexpected keyword argument 'zz'"),
        (lambda p: p.echo(1, a=2, needed=1), "Plain.echo() got multiple values for argument 'a'"),
        (lambda p: p.echo(1), "Plain.echo() missing 1 required keyword-only argument: 'needed'"),
        (lambda p: probe.Plain.static_echo(), "Plain.static_echo() missing 1 required positional argument: 'value'"),
        (lambda p: probe.Plain.static_echo(1, 2), "Plain.static_echo() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors_use_cpythons_wording(call, message: str) -> None:
    with pytest.raises(TypeError) as raised:
        call(probe.Plain())
    assert str(raised.value) == message


def test_python_function_gives_the_same_messages() -> None:
    # The wording above is the interpreter's own, checked against a Python function of the same shape.
    class Plain:
        def echo(self, a, b=2, *, flag=False, needed):  # noqa: ANN001, ANN202
            return None

    with pytest.raises(TypeError) as raised:
        Plain().echo(1, 2, 3)
    assert str(raised.value).replace("test_python_function_gives_the_same_messages.<locals>.", "") == (
        "Plain.echo() takes from 2 to 3 positional arguments but 4 were given"
    )


def test_function_metadata_and_signature() -> None:
    echo = probe.Plain.echo
    assert (echo.__name__, echo.__qualname__, echo.__module__) == (
        "echo",
        "Plain.echo",
        "velmora.migration._glue_probe",
    )
    assert echo.__doc__ == "Echoes its arguments."
    assert str(inspect.signature(echo)) == "(self, a: 'int', b=2, *, flag=False, needed) -> 'tuple'"
    assert str(inspect.signature(probe.Plain().echo)) == "(a: 'int', b=2, *, flag=False, needed) -> 'tuple'"
    assert str(inspect.signature(probe.Plain.class_echo)) == "(value)"
    assert "echo" in repr(echo)
    echo.__dict__["extra"] = 1  # a real __dict__, as inspect.markcoroutinefunction needs
    assert echo.extra == 1


def test_classes_are_ordinary_python_classes() -> None:
    assert probe.Plain.__doc__ == "A plain class."
    assert probe.Plain.__module__ == "velmora.migration._glue_probe"
    assert probe.Plain.__annotations__ == {"marker": "str"}
    assert probe.Plain().answer == 42
    with pytest.raises(AttributeError):
        probe.Plain().answer = 1

    class Sub(probe.Plain):
        def hook(self, value):  # noqa: ANN001, ANN202
            return ("sub", value)

    assert Sub().call_hook(3) == ("sub", 3)
    assert probe.Plain().call_hook(3) == ("base", 3)


def test_abc_base_sees_the_whole_namespace() -> None:
    assert probe.AbstractDerived.__abstractmethods__ == frozenset({"must"})
    with pytest.raises(TypeError, match="abstract"):
        probe.AbstractDerived()

    class Concrete(probe.AbstractDerived):
        def must(self) -> None:
            return None

    Concrete()


class RecordingNamespace(dict):
    """A class namespace that records the names set in it, in order."""

    def __init__(self) -> None:
        super().__init__()
        self.names: list[str] = []

    def __setitem__(self, key: str, value: Any) -> None:
        self.names.append(key)
        super().__setitem__(key, value)


class PreparingMeta(type):
    """A metaclass with a __prepare__ of its own that keeps what the class call saw."""

    calls: ClassVar[list[tuple[str, tuple[type, ...], list[str]]]] = []

    @classmethod
    def __prepare__(mcls, name: str, bases: tuple[type, ...], **options: Any) -> RecordingNamespace:  # noqa: N804
        return RecordingNamespace()

    def __new__(mcls, name: str, bases: tuple[type, ...], namespace: Any) -> "PreparingMeta":  # noqa: N804
        assert isinstance(namespace, RecordingNamespace)
        mcls.calls.append((name, bases, list(namespace.names)))
        return super().__new__(mcls, name, bases, dict(namespace))


class OtherMeta(type):
    pass


class WithPreparingMeta(metaclass=PreparingMeta):
    pass


class WithOtherMeta(metaclass=OtherMeta):
    pass


def test_the_metaclass_prepares_the_namespace_and_sees_it_whole() -> None:
    PreparingMeta.calls.clear()
    made = probe.make_class([probe.Plain, WithPreparingMeta])  # the most derived metaclass is picked
    assert type(made) is PreparingMeta and made.__mro__[1:3] == (probe.Plain, WithPreparingMeta)
    assert PreparingMeta.calls == [
        ("Made", (probe.Plain, WithPreparingMeta), ["__module__", "__qualname__", "__doc__", "marker", "hook"])
    ]
    assert made.__qualname__ == "Made" and made.__doc__ == "Made at run time." and made().hook(1) == ("base", 1)
    assert type(probe.make_class(())) is type


def test_a_metaclass_conflict_is_refused_as_a_class_statement_refuses_it() -> None:
    with pytest.raises(TypeError) as from_python:

        class Conflict(WithPreparingMeta, WithOtherMeta):
            pass

    with pytest.raises(TypeError) as from_probe:
        probe.make_class((WithPreparingMeta, WithOtherMeta))
    assert str(from_probe.value) == str(from_python.value)
    assert str(from_probe.value).startswith("metaclass conflict")


async def _value(value: int) -> int:
    await asyncio.sleep(0)
    return value


def test_sync_twin_runs_at_once() -> None:
    assert probe.SyncTwins.total([1, 2, 3]) == 6
    with pytest.raises(ZeroDivisionError):
        probe.SyncTwins.await_then_call(1, lambda value: value / 0)


def test_async_twin_is_a_genuine_coroutine() -> None:
    assert inspect.iscoroutinefunction(probe.AsyncTwins.total)
    started = []

    def items():
        started.append(True)
        yield _value(1)

    coroutine = probe.AsyncTwins.total(items())
    assert asyncio.iscoroutine(coroutine)
    assert isinstance(coroutine, collections.abc.Coroutine)
    assert started == []  # nothing runs before the first send
    assert asyncio.run(_await(coroutine)) == 1
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


async def _await(awaitable):  # noqa: ANN001, ANN202
    return await awaitable


def test_async_twin_awaits_each_item_and_keeps_tracebacks() -> None:
    assert asyncio.run(_await(probe.AsyncTwins.total([_value(2), _value(3)]))) == 5

    def fail(value: int) -> None:
        raise LookupError(value)

    with pytest.raises(LookupError) as raised:
        asyncio.run(_await(probe.AsyncTwins.await_then_call(_value(7), fail)))
    assert raised.value.args == (7,)
    assert "fail" in [frame.name for frame in raised.traceback]


def test_close_and_never_awaited() -> None:
    unawaited = probe.AsyncTwins.total([])
    unawaited.close()  # harmless, and no warning afterwards
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del unawaited
        forgotten = probe.AsyncTwins.total([])
        del forgotten
        gc.collect()
    # Only this test's coroutines count: collecting may also report other tests' leftovers.
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [
        "coroutine 'AsyncTwins.total' was never awaited"
    ]


def test_throw_and_close_reach_the_inner_await() -> None:
    events = []

    class Inner:
        def __await__(self):  # noqa: ANN204
            try:
                yield "suspended"
            except GeneratorExit:
                events.append("inner closed")
                raise
            except KeyError as error:
                events.append(f"inner got {error!r}")
                return 10
            return 1

    coroutine = probe.AsyncTwins.total([Inner()])
    assert coroutine.send(None) == "suspended"
    assert coroutine.cr_await is not None
    with pytest.raises(StopIteration) as finished:
        coroutine.throw(KeyError("x"))
    assert finished.value.value == 10
    assert events == ["inner got KeyError('x')"]

    closing = probe.AsyncTwins.total([Inner()])
    assert closing.send(None) == "suspended"
    closing.close()
    assert events[-1] == "inner closed"
    with pytest.raises(RuntimeError, match="cannot reuse"):
        closing.send(None)


def test_misuse_raises_cpythons_errors() -> None:
    fresh = probe.AsyncTwins.total([])
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        fresh.send(1)
    fresh.close()

    with pytest.raises(TypeError, match="can't be awaited"):
        asyncio.run(_await(probe.AsyncTwins.total([object()])))

    # Throwing into a coroutine that never started ends it with that exception.
    unstarted = probe.AsyncTwins.total([])
    with pytest.raises(ValueError, match="early"):
        unstarted.throw(ValueError("early"))

    def reenter(_value: object) -> None:
        reentering.send(None)

    reentering = probe.AsyncTwins.await_then_call(_value(1), reenter)
    with pytest.raises(ValueError, match="coroutine already executing"):
        asyncio.run(_await(reentering))


def test_cancellation_reaches_the_inner_await() -> None:
    async def main() -> bool:
        task = asyncio.ensure_future(probe.AsyncTwins.total([asyncio.sleep(10, 1)]))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return True
        return False

    assert asyncio.run(main())


# --- hostile attributes and re-entry ------------------------------------------------------------


@pytest.fixture
def restored() -> Iterator[None]:
    """Puts back the __dict__ of the probe functions a case changes."""
    functions = [probe.Plain.__dict__["static_echo"].__func__, probe.AsyncTwins.__dict__["total"].__func__]
    saved = [dict(function.__dict__) for function in functions]
    yield
    for function, contents in zip(functions, saved, strict=True):
        function.__dict__ = dict(contents)


def _static_echo():  # noqa: ANN202
    return probe.Plain.__dict__["static_echo"].__func__


def _total():  # noqa: ANN202
    return probe.AsyncTwins.__dict__["total"].__func__


def _set(attribute: str, value: object) -> Callable[[], object]:
    return lambda: setattr(_static_echo(), attribute, value)


def _delete(attribute: str) -> Callable[[], object]:
    return lambda: delattr(_static_echo(), attribute)


def _then(change: Callable[[object], object], use: Callable[[], object]) -> Callable[[], object]:
    def case() -> object:
        change(_static_echo())
        change(_total())
        return use()

    return case


def _wrong_arity() -> object:
    return probe.Plain.static_echo()


def _coroutine_names() -> object:
    coroutine = probe.AsyncTwins.total([])
    try:
        return (coroutine.__name__, coroutine.__qualname__, repr(coroutine).split(" at ")[0])
    finally:
        coroutine.close()


def _never_awaited_warning() -> object:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        forgotten = probe.AsyncTwins.total([])
        del forgotten
        gc.collect()
    return [str(w.message) for w in caught if w.category is RuntimeWarning and "AsyncTwins" in str(w.message)]


def _put(name: str, value: object) -> Callable[[object], object]:
    return lambda function: function.__dict__.__setitem__(name, value)


def _drop(name: str) -> Callable[[object], object]:
    return lambda function: function.__dict__.pop(name)


def _replace_dict(function: object) -> None:
    function.__dict__ = {"__qualname__": b"bytes", "__name__": 3}


MISSING_VALUE = "Plain.static_echo() missing 1 required positional argument: 'value'"
NAMES = ("total", "AsyncTwins.total", "<coroutine object AsyncTwins.total")
NEVER_AWAITED = ["coroutine 'AsyncTwins.total' was never awaited"]


@pytest.mark.parametrize(
    ("case", "expected"),
    [
        # set or delete as an attribute: refused as on a Python function
        (_set("__qualname__", 1), TypeError("__qualname__ must be set to a string object")),
        (_delete("__qualname__"), TypeError("__qualname__ must be set to a string object")),
        (_set("__name__", None), TypeError("__name__ must be set to a string object")),
        (_delete("__name__"), TypeError("__name__ must be set to a string object")),
        # changed behind the attribute, in the __dict__: the names the function was made with
        (_then(_put("__qualname__", 1), _wrong_arity), TypeError(MISSING_VALUE)),
        (_then(_put("__qualname__", 1), lambda: repr(_static_echo()).split(" at ")[0]), "<function Plain.static_echo"),
        (_then(_drop("__qualname__"), _wrong_arity), TypeError(MISSING_VALUE)),
        (_then(_drop("__qualname__"), lambda: _static_echo().__qualname__), "Plain.static_echo"),
        (_then(_replace_dict, _wrong_arity), TypeError(MISSING_VALUE)),
        (_then(_put("__qualname__", 1), _coroutine_names), NAMES),
        (_then(_replace_dict, _coroutine_names), NAMES),
        (_then(_drop("__name__"), _coroutine_names), NAMES),
        (_then(_put("__qualname__", object()), _never_awaited_warning), NEVER_AWAITED),
        (_then(lambda function: function.__dict__.clear(), _never_awaited_warning), NEVER_AWAITED),
        # a str of another class is still a str, and used
        (_then(_put("__qualname__", type("Text", (str,), {})("Renamed")), _wrong_arity),
         TypeError("Renamed() missing 1 required positional argument: 'value'")),
    ],
)  # fmt: skip
def test_attributes_a_user_can_set_or_delete(restored: None, case: Callable[[], object], expected: object) -> None:
    if isinstance(expected, BaseException):
        with pytest.raises(type(expected)) as raised:
            case()
        assert str(raised.value) == str(expected)
    else:
        assert case() == expected


async def reference_total(items):  # noqa: ANN001, ANN201
    """What AsyncTwins.total does, as a Python coroutine: the behaviour to match."""
    total = 0
    for item in items:
        total += await item
    return total


class CallsBack:
    """An awaitable whose iterator yields once and then, on the next send, throw or close, calls
    back into the coroutine awaiting it."""

    def __init__(self, how: str) -> None:
        self.how = how
        self.coroutine: Any = None
        self.steps = 0

    def __await__(self):  # noqa: ANN204
        return self

    def __iter__(self):  # noqa: ANN204
        return self

    def __next__(self) -> object:
        self.steps += 1
        return "suspended" if self.steps == 1 else self.call_back()

    def throw(self, *args: object) -> object:
        return self.call_back()

    def close(self) -> None:
        self.call_back()

    def call_back(self) -> object:
        if self.how == "send":
            return self.coroutine.send(None)
        if self.how == "throw":
            return self.coroutine.throw(KeyError("inner"))
        return self.coroutine.close()


def outcome(action: Callable[[], object]) -> tuple[str, str]:
    try:
        return ("returned", repr(action()))
    except BaseException as error:  # noqa: BLE001
        return (type(error).__name__, str(error))


@pytest.mark.parametrize("outer", ["send", "throw", "close"])
@pytest.mark.parametrize("inner", ["send", "throw", "close"])
def test_reentry_from_the_awaited_iterator_is_refused_as_in_python(outer: str, inner: str) -> None:
    def run(function: Callable[[list[object]], Any]) -> tuple[tuple[str, str], ...]:
        awaitable = CallsBack(inner)
        coroutine = awaitable.coroutine = function([awaitable])
        first = outcome(lambda: coroutine.send(None))
        if outer == "send":
            second = outcome(lambda: coroutine.send(None))
        elif outer == "throw":
            second = outcome(lambda: coroutine.throw(KeyError("outer")))
        else:
            second = outcome(coroutine.close)
        after = outcome(lambda: coroutine.send(None))
        return first, second, after

    expected = run(reference_total)
    assert run(probe.AsyncTwins.total) == expected
    assert expected[1] == ("ValueError", "coroutine already executing")


def _suspended(function: Callable[[list[object]], Any]) -> Any:
    class Pause:
        def __await__(self):  # noqa: ANN204
            yield "paused"
            return 1

    coroutine = function([Pause()])
    assert coroutine.send(None) == "paused"
    return coroutine


@pytest.mark.parametrize(
    "arguments",
    [
        (),
        (ValueError, ValueError("v"), None, None),
        (ValueError("v"),),
        (ValueError,),
        (ValueError, "v"),
        (ValueError, ("a", "b")),
        (ValueError, ValueError("v"), None),
        (ValueError("v"), "extra"),
        (ValueError, "v", "not a traceback"),
        (3,),
    ],
    ids=repr,
)
def test_throw_checks_and_warns_as_python(arguments: tuple[object, ...]) -> None:
    def run(function: Callable[[list[object]], Any]) -> tuple[object, ...]:
        coroutine = _suspended(function)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                coroutine.throw(*arguments)
                result: tuple[object, ...] = ("no error",)
            except BaseException as error:  # noqa: BLE001
                result = (type(error), error.args)
        coroutine.close()
        return (*result, [(w.category, str(w.message)) for w in caught])

    assert run(probe.AsyncTwins.total) == run(reference_total)


async def reference_await_then_call(awaitable, callback):  # noqa: ANN001, ANN201
    return callback(await awaitable)


@pytest.mark.parametrize("stop", [StopIteration, StopAsyncIteration])
def test_stop_iteration_out_of_a_body_is_a_runtime_error(stop: type[Exception]) -> None:
    def fail(_value: object) -> None:
        raise stop("from user code")

    with pytest.raises(RuntimeError) as raised:
        asyncio.run(_await(probe.AsyncTwins.await_then_call(_value(1), fail)))
    assert str(raised.value) == f"coroutine raised {stop.__name__}"
    assert type(raised.value.__cause__) is stop and raised.value.__cause__.args == ("from user code",)
    assert raised.value.__suppress_context__
    if stop is StopIteration:  # Python's own coroutines do the same
        with pytest.raises(RuntimeError, match="coroutine raised StopIteration"):
            asyncio.run(_await(reference_await_then_call(_value(1), fail)))
    # The sync twin is a plain function: it lets the exception through unchanged.
    with pytest.raises(stop):
        probe.SyncTwins.await_then_call(1, fail)


def test_finalizer_reports_through_the_unraisable_hook(monkeypatch: pytest.MonkeyPatch) -> None:
    reported: list[object] = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))

    class FailsToClose:
        def __await__(self):  # noqa: ANN204
            return self

        def __next__(self) -> str:
            return "suspended"

        def close(self) -> None:
            raise LookupError("close failed")

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the never-awaited warning becomes an exception
        forgotten = probe.AsyncTwins.total([])
        del forgotten
    suspended = probe.AsyncTwins.total([FailsToClose()])
    assert suspended.send(None) == "suspended"
    del suspended
    gc.collect()
    assert [(type(error), str(error)) for error in reported] == [
        (RuntimeWarning, "coroutine 'AsyncTwins.total' was never awaited"),
        (LookupError, "close failed"),
    ]


# --- the build ----------------------------------------------------------------------------------

SOURCE = Path(__file__).resolve().parent.parent


def configure(build: Path, *definitions: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["cmake", "-S", str(SOURCE), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}", *definitions],
        capture_output=True,
        text=True,
        timeout=300,
    )


def installs_the_probe(build: Path) -> bool:
    return "_glue_probe" in (build / "cmake_install.cmake").read_text()


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake, as the build does")
def test_the_probe_is_built_for_the_tests_only_and_a_missing_module_fails_the_build(tmp_path: Path) -> None:
    build = tmp_path / "build"
    assert configure(build).returncode == 0
    assert not installs_the_probe(build)  # a plain `pip install .`
    assert configure(build, "-DVELMORA_PROBE=ON").returncode == 0
    assert installs_the_probe(build)  # the test commands
    assert configure(build).returncode == 0
    assert not installs_the_probe(build)  # nothing stays behind in the build directory's cache

    missing = configure(tmp_path / "narrowed", "-DVELMORA_MODULES=revision_catalog;revision_nowhere")
    assert missing.returncode != 0
    assert "cpp/revision_nowhere.cpp is missing" in missing.stderr


UNPACKING = """
#include "glue/function.hpp"
constexpr auto pair_declaration =
    glue::declare("pair", glue::parameters(glue::required("a"), glue::required("b")), nullptr);
glue::Ref pair(glue::ArgumentsOf<pair_declaration> arguments) {
    auto unpacked = arguments.unpack<COUNT>();
    return glue::Ref::borrow(unpacked[0]);
}
glue::FunctionSpec made() { return glue::spec<pair>(); }
"""


@pytest.mark.skipif(shutil.which("c++") is None, reason="needs a C++ compiler, as the build does")
@pytest.mark.parametrize("count", [1, 2, 3])
def test_unpacking_a_miscounted_declaration_does_not_compile(tmp_path: Path, count: int) -> None:
    source = tmp_path / "unpacking.cpp"
    source.write_text(UNPACKING)
    compiled = subprocess.run(
        ["c++", "-std=c++20", "-fsyntax-only", f"-DCOUNT={count}", f"-I{SOURCE / 'cpp'}",
         f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True, timeout=300,
    )  # fmt: skip
    if count == 2:
        assert compiled.returncode == 0, compiled.stderr
    else:
        assert compiled.returncode != 0
        assert "unpack names every declared parameter" in compiled.stderr



# --- a module imported again --------------------------------------------------------------------


def reimported(name: str, monkeypatch: pytest.MonkeyPatch) -> tuple[types.ModuleType, types.ModuleType]:
    """The module as imported now and a fresh import of it; both are put back as they were after the
    test."""
    package_name, _, attribute = name.rpartition(".")
    package = importlib.import_module(package_name)
    old = importlib.import_module(name)
    monkeypatch.setattr(package, attribute, old)
    monkeypatch.delitem(sys.modules, name)
    new = importlib.import_module(name)
    setattr(package, attribute, old)  # the import bound the package's attribute to the new module
    assert new is not old
    return old, new


def _loader_reads_its_own_module(old: types.ModuleType, new: types.ModuleType, tmp_path: Path) -> None:
    (tmp_path / "0001_a.py").write_text("")
    real = old.MigrationFile
    old.MigrationFile = lambda **fields: types.SimpleNamespace(origin="old module", **fields)
    try:
        assert [record.origin for record in old.MigrationsLoader(tmp_path, ModuleTypes.APP)] == ["old module"]
        assert [type(record) for record in new.MigrationsLoader(tmp_path, ModuleTypes.APP)] == [MigrationFile]
    finally:
        old.MigrationFile = real


def _writers_write(old: types.ModuleType, new: types.ModuleType, tmp_path: Path) -> None:
    for module in (old, new):
        module.FileMigrationWriter.write(tmp_path / module.__name__ / "0001_x.py", [])
        assert "operations = []" in (tmp_path / module.__name__ / "0001_x.py").read_text()


def _managers_answer(old: types.ModuleType, new: types.ModuleType, tmp_path: Path) -> None:
    applied = MigrationFile(path=tmp_path / "0001_x.py", type=ModuleTypes.APP, number=1)
    for module in (old, new, old):
        for name in ("FileMigrationExecutorManager", "AsyncFileMigrationExecutorManager"):
            manager_class = getattr(module, name)
            manager = manager_class.__new__(manager_class)
            manager._applied_migration_files = [applied]
            assert manager._is_migration_applied(applied, ModuleTypes.APP)


def _registries_initialise(old: types.ModuleType, new: types.ModuleType, tmp_path: Path) -> None:
    assert old.StateMigrationSchemas is not new.StateMigrationSchemas
    for module in (old, new):
        registry = module.StateMigrationSchemas()
        registry.register_model("A", {}, SchemaTypes.USER)
        assert list(registry.state) == ["A"]


def _coroutines_run(old: types.ModuleType, new: types.ModuleType, tmp_path: Path) -> None:
    for module, value in ((old, 1), (new, 2)):
        assert asyncio.run(_await(module.AsyncTwins.total([_value(value)]))) == value
    first, second = old.AsyncTwins.total([]), new.AsyncTwins.total([])
    assert type(first) is not type(second)  # a type of each module's own
    # (asyncio.iscoroutine would keep the type in asyncio's own cache, and the module with it.)
    assert isinstance(first, collections.abc.Coroutine) and isinstance(second, collections.abc.Coroutine)
    first.close()
    second.close()


@pytest.mark.parametrize(
    ("name", "check"),
    [
        ("velmora.migration.revision_catalog", _loader_reads_its_own_module),
        ("velmora.migration.revision_scribe", _writers_write),
        ("velmora.migration.revision_runner", _managers_answer),
        ("velmora.migration.revision_planner", _registries_initialise),
        ("velmora.migration._glue_probe", _coroutines_run),
    ],
    ids=lambda value: value.rpartition(".")[2] if isinstance(value, str) else "",
)
def test_a_module_imported_again_is_independent_and_the_first_keeps_working(
    name: str, check: Callable[..., None], monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    old, new = reimported(name, monkeypatch)
    check(old, new, tmp_path)
    # Nothing outside the new module holds on to it: it goes, with its state, once dropped.
    gone = weakref.ref(new)
    del new
    sys.modules.pop(name)
    gc.collect()
    assert gone() is None
