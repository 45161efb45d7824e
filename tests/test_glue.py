"""The glue layer on its own, through the test-only probe module: functions that behave like
Python functions, classes built like class statements, and coroutines that behave like Python's."""

import asyncio
import collections.abc
import gc
import inspect
import types
import warnings

import pytest

from velmora.migration import _glue_probe as probe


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
