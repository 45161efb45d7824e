"""The compiled code of migration files, kept between runs of the command line.

A run loads every selected migration file twice (for the replay, then for the forward pass), and
compiling is most of what loading costs. The command line therefore keeps each file's code in
Python's own checked hash-based bytecode form (PEP 552) in the folder's ``__pycache__`` (or below
``sys.pycache_prefix``), keyed by the file's source: the file is still read and its code still
executed on every load, as the executor managers do, but compiled only once per edit. A cache
written by another Python version, or for other source, is not used; with
``sys.dont_write_bytecode`` nothing is written.
"""

from __future__ import annotations

import _imp
import functools
import importlib.util
import locale
import marshal
import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from types import CodeType

from velmora.migration.utils import read_file

#: Flags of a checked hash-based bytecode file.
_CHECKED_HASH = 0b11
_CHECKED_HASH_FLAGS = _CHECKED_HASH.to_bytes(4, "little")


def read_source(data: bytes) -> str:
    """A migration file's text: UTF-8 (with a byte order mark allowed), or, for bytes that are
    not UTF-8, the locale's encoding, as the executor managers read it."""
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        return data.decode(locale.getpreferredencoding(False))


def migration_code(path: Path) -> CodeType:
    """The code of the migration file at ``path``, compiled as the managers compile it.

    The code comes from the cache when the cache was made from the same source by this Python.
    """
    global _last_source
    filename = os.fspath(path)
    data = _read_earlier.pop(filename, None) if _read_earlier else None
    if data is None:
        data = read_file(filename)
    _last_source = (filename, data)
    source_hash = importlib.util.source_hash(data)
    try:
        cache = compiled_code_path(filename, sys.pycache_prefix)
    except (NotImplementedError, ValueError):
        cache = None
    if cache is not None:
        code = _cached(cache, source_hash)
        if code is not None:
            # The cache may come from the same file at another place (a moved checkout).
            _imp._fix_co_filename(code, filename)
            return code
    code = compile(read_source(data), path, "exec")
    if cache is not None and not sys.dont_write_bytecode:
        _write(Path(cache), code, source_hash)
    return code


#: Bytes of migration files this run read already, each taken by the next load of its file in place
#: of reading it again (see ``reading_from``).
_read_earlier: dict[str, bytes] = {}


@contextmanager
def reading_from(contents: dict[str, bytes]) -> Iterator[None]:
    """Within the block, the next load of each file named in ``contents`` (by its path's text)
    takes those bytes instead of reading the file, and removes them from ``contents``: each is
    used once, and none outside the block.

    ``migrate`` reads every applied file to hash it just before it replays them, and hands those
    bytes to the replay's loads: the migrations replayed are the content that was checked.
    """
    global _read_earlier
    outer, _read_earlier = _read_earlier, contents
    try:
        yield
    finally:
        _read_earlier = outer


@functools.lru_cache(maxsize=1 << 16)
def compiled_code_path(filename: str, pycache_prefix: str | None) -> str:
    """Where the compiled code of the file ``filename`` is kept under the ``sys.pycache_prefix``
    given (``importlib.util.cache_from_source``)."""
    # A run asks for the cache of every file twice; where it is depends only on the file's path
    # and the prefix (and on this interpreter, which does not change).
    return importlib.util.cache_from_source(filename)


def cached_code(path: Path, data: bytes) -> CodeType | None:
    """The cached code of the file at ``path`` if its cache was made from ``data`` by this Python,
    else None (nothing is compiled)."""
    filename = os.fspath(path)
    try:
        cache = compiled_code_path(filename, sys.pycache_prefix)
    except (NotImplementedError, ValueError):
        return None
    if not may_exist(cache):
        return None
    code = _cached(cache, importlib.util.source_hash(data))
    if code is not None:
        _imp._fix_co_filename(code, filename)
    return code


def keep_code(path: Path, data: bytes, code: CodeType) -> None:
    """Keep ``code``, compiled from ``data`` (the bytes just written to ``path``), as the file's
    cached code, so that loading the new file does not compile it again."""
    try:
        cache = Path(importlib.util.cache_from_source(os.fspath(path)))
    except (NotImplementedError, ValueError):
        return
    if not sys.dont_write_bytecode:
        _write(cache, code, importlib.util.source_hash(data))


#: The file whose code was asked for last, and the bytes it was compiled from (or found cached for).
_last_source: tuple[str, bytes] | None = None


def last_source(path: Path) -> bytes | None:
    """The bytes of the file at ``path`` as its code was last loaded, if it was the last loaded."""
    if _last_source is None or _last_source[0] != os.fspath(path):
        return None
    return _last_source[1]


def _cached(cache: str, source_hash: bytes) -> CodeType | None:
    try:
        data = read_file(cache)
    except OSError:
        return None
    if data[:4] != importlib.util.MAGIC_NUMBER or data[4:16] != _CHECKED_HASH_FLAGS + source_hash:
        return None
    try:
        code = marshal.loads(memoryview(data)[16:])
    except (EOFError, ValueError, TypeError):
        return None
    return code if isinstance(code, CodeType) else None


def _write(cache: Path, code: CodeType, source_hash: bytes) -> None:
    write_cache_file(cache, importlib.util.MAGIC_NUMBER + _CHECKED_HASH_FLAGS + source_hash + marshal.dumps(code))


def write_cache_file(cache: Path, content: bytes) -> None:
    """Write a cache file whole: to a temporary file beside it, renamed over it, so no reader ever
    takes a half-written one. As the import system does, a cache that cannot be written (a
    read-only checkout, a full disk) costs only the next read, so the failure is not raised."""
    temporary = cache.with_name(f"{cache.name}.{os.getpid()}.tmp")
    try:
        cache.parent.mkdir(parents=True, exist_ok=True)
        temporary.write_bytes(content)
        os.replace(temporary, cache)
        _listed_now(os.fspath(cache))
    except OSError:
        try:
            temporary.unlink()
        except OSError:
            pass


#: While ``listing_cache_folders`` is in force: the names in each cache folder asked about, each
#: folder listed once, by the folder's path.
_listed_folders: dict[str, set[str]] | None = None


@contextmanager
def listing_cache_folders() -> Iterator[None]:
    """Within the block, a cache is looked for only where the listing of its folder, taken once,
    names it (and the caches this process writes meanwhile).

    The generator's replay asks for the caches of every file twice, and most files it replays
    have only one kind of cache: opening each missing one fails with an error made and dropped.
    A cache that another process writes after the listing is not taken, which costs only the
    time that cache would have saved: a cache stands for its source, which is read either way.
    """
    global _listed_folders
    outer = _listed_folders
    _listed_folders = {}
    try:
        yield
    finally:
        _listed_folders = outer


def may_exist(cache: str) -> bool:
    """Whether the cache file ``cache`` may be there: False only when the listing of its folder in
    force does not name it."""
    listed = _listed_folders
    if listed is None:
        return True
    folder, name = os.path.split(cache)
    names = listed.get(folder)
    if names is None:
        try:
            names = set(os.listdir(folder))
        except OSError:
            # No folder (no cache was ever written) or none that can be listed: nothing is there
            # to take, and a cache written later is noted as it is written.
            names = set()
        listed[folder] = names
    return name in names


def _listed_now(cache: str) -> None:
    # A cache this process wrote is there for its next load within the listing's block.
    listed = _listed_folders
    if listed is None:
        return
    folder, name = os.path.split(cache)
    names = listed.get(folder)
    if names is not None:
        names.add(name)
