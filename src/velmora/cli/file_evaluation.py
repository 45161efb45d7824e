"""Running a migration file's statements as read by the writer module's reader, without compiling.

The reader gives the literals as the objects the compiler makes of them and leaves names,
attribute reads and calls as a small tree. This runs that tree as executing the file's code
does, in the same order, with the same lookups: the imports through ``__import__``, each class
body in a namespace of its own before the class is made, a name looked up in the class body,
then the file's globals, then the builtins. It runs only files of the writer's subset of
Python; anything else is compiled and executed as it is.
"""

from __future__ import annotations

import builtins
import marshal
import sys
import types
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

from velmora.cli.compiled_code import cached_code, migration_code, read_file, read_source
from velmora.cli.values_cache import cached_statements, keep_statements

Node = tuple[Any, ...]


def evaluate_file(statements: tuple[Node, ...]) -> dict[str, Any]:
    """The globals of a file whose statements are ``statements`` once it has run, as ``exec``
    leaves them in a new dictionary."""
    namespace: dict[str, Any] = {"__builtins__": builtins.__dict__}
    for statement in statements:
        kind = statement[0]
        if kind == "from":
            _, module_name, names = statement
            module = __import__(module_name, namespace, None, names, 0)
            for name in names:
                namespace[name] = _imported(module, name)
        elif kind == "import":
            for dotted in statement[1]:
                module = __import__(dotted, namespace, None, None, 0)
                namespace[dotted.partition(".")[0]] = module
        else:
            _, class_name, base_nodes, body = statement
            bases = tuple(_evaluated(node, namespace, None) for node in base_nodes)
            namespace[class_name] = _made_class(class_name, bases, body, namespace)
    return namespace


#: The last file run from what the reader read: its name, its bytes and the statements read,
#: marshalled, so that each load of it gets objects of its own, as each run of its code makes them.
_last_read: tuple[str, bytes, bytes] | None = None


def _read_statements(filename: str, data: bytes) -> tuple[Node, ...] | None:
    """The statements the writer module's reader reads of a file's bytes: kept from an earlier
    read of the same bytes (by this run, which loads each file twice, or in the values cache), or
    read now and kept."""
    global _last_read
    from velmora.migration import revision_scribe

    if _last_read is not None and _last_read[0] == filename and _last_read[1] == data:
        return marshal.loads(_last_read[2])  # type: ignore[no-any-return]
    kept = cached_statements(filename, data)
    if kept is not None:
        statements = _unmarshalled(kept)
        if statements is not None:
            _last_read = (filename, data, kept)
            return statements
    statements = revision_scribe._read_values(read_source(data))
    if statements is None:
        _last_read = None
        return None
    marshalled = marshal.dumps(statements)
    _last_read = (filename, data, marshalled)
    keep_statements(Path(filename), data, marshalled)
    return statements


def _unmarshalled(kept: bytes) -> tuple[Node, ...] | None:
    # Whatever the checks of the cache let through that is not statements is not used either.
    try:
        statements = marshal.loads(kept)
    except (EOFError, ValueError, TypeError):
        return None
    return statements if isinstance(statements, tuple) else None


#: While the generator's replay runs (``reusing_runs``): the globals of each file run from what the
#: reader read, with the bytes they were run from, by file name. The replay loads every file twice,
#: once to replay the applied migrations (its store reports none) and once to apply it; a file of
#: the writer's subset binds the same imports and makes the same classes whenever it runs, and
#: nothing ran the first load's operations, so the second load takes the first's globals.
_replay_runs: dict[str, tuple[bytes, dict[str, Any]]] | None = None


@contextmanager
def reusing_runs() -> Iterator[None]:
    """Within this, a file run from what the reader read is run once for the same bytes."""
    global _replay_runs
    outer = _replay_runs
    _replay_runs = {}
    try:
        yield
    finally:
        _replay_runs = outer


def run_migration_file(path: Path) -> dict[str, Any]:
    """The globals of the migration file at ``path`` once it has run: from its cached code, or,
    without one, from what the writer module's reader reads of it or read of the same bytes before
    (kept in the values cache; a file written by the command line is then compiled when a run
    first loads it), or else from its code, compiled and kept."""
    filename = str(path)
    data = read_file(filename)
    runs = _replay_runs
    # A file run from what the reader read had no cached code when it first ran here; its second
    # load takes the first's globals (a cache another process wrote meanwhile would run the same).
    if runs is not None and (run := runs.get(filename)) is not None and run[0] == data:
        return run[1]
    code = cached_code(path, data)
    if code is None:
        statements = _read_statements(filename, data)
        if statements is not None:
            try:
                namespace = evaluate_file(statements)
            except Exception:  # noqa: BLE001 - raised again below, by the file's own code
                # A file that fails is loaded from its code, which fails the same way with the
                # file's frames in the traceback, by which the command line names the file.
                pass
            else:
                if runs is not None:
                    runs[filename] = (data, namespace)
                return namespace
        code = migration_code(path)
    namespace: dict[str, Any] = {}
    eval(code, namespace)
    return namespace


def _imported(module: types.ModuleType, name: str) -> object:
    """``from module import name``: the attribute, or the submodule of that name once imported."""
    try:
        return getattr(module, name)
    except AttributeError:
        pass
    package = getattr(module, "__name__", None)
    if isinstance(package, str) and f"{package}.{name}" in sys.modules:
        return sys.modules[f"{package}.{name}"]
    where = getattr(module, "__file__", None)
    raise ImportError(
        f"cannot import name {name!r} from {package!r}" + (f" ({where})" if where else " (unknown location)"),
        name=package,
        path=where,
    )


def _made_class(name: str, bases: tuple[object, ...], body: tuple[Node, ...], namespace: dict[str, Any]) -> type:
    module = namespace["__name__"] if "__name__" in namespace else builtins.__name__

    def run_body(class_namespace: dict[str, Any]) -> None:
        class_namespace["__module__"] = module
        class_namespace["__qualname__"] = name
        for target, node in body:
            class_namespace[target] = _evaluated(node, namespace, class_namespace)

    return types.new_class(name, bases, {}, run_body)


def _evaluated(node: Node, namespace: dict[str, Any], class_namespace: dict[str, Any] | None) -> Any:
    kind = node[0]
    if kind == "const":
        return node[1]
    if kind == "name":
        first, *attributes = node[1]
        value = _looked_up(first, namespace, class_namespace)
        for attribute in attributes:
            value = getattr(value, attribute)
        return value
    if kind == "call":
        _, callee, positional, keywords = node
        function = _evaluated(callee, namespace, class_namespace)
        arguments = [_evaluated(argument, namespace, class_namespace) for argument in positional]
        named = {keyword: _evaluated(value, namespace, class_namespace) for keyword, value in keywords}
        return function(*arguments, **named)
    if kind == "list":
        return [_evaluated(item, namespace, class_namespace) for item in node[1]]
    if kind == "dict":
        result = {}
        for key, value in node[1]:
            result[key] = _evaluated(value, namespace, class_namespace)
        return result
    raise AssertionError(f"unknown node {kind!r}")


def _looked_up(name: str, namespace: dict[str, Any], class_namespace: dict[str, Any] | None) -> Any:
    if class_namespace is not None and name in class_namespace:
        return class_namespace[name]
    if name in namespace:
        return namespace[name]
    try:
        return getattr(builtins, name)
    except AttributeError:
        raise NameError(f"name {name!r} is not defined", name=name) from None
