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
import importlib.util
import locale
import marshal
import os
import sys
from pathlib import Path
from types import CodeType

#: Flags of a checked hash-based bytecode file.
_CHECKED_HASH = 0b11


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
    data = path.read_bytes()
    source_hash = importlib.util.source_hash(data)
    try:
        cache = Path(importlib.util.cache_from_source(os.fspath(path)))
    except (NotImplementedError, ValueError):
        cache = None
    if cache is not None:
        code = _cached(cache, source_hash)
        if code is not None:
            # The cache may come from the same file at another place (a moved checkout).
            _imp._fix_co_filename(code, os.fspath(path))
            return code
    code = compile(read_source(data), path, "exec")
    if cache is not None and not sys.dont_write_bytecode:
        _write(cache, code, source_hash)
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


def _cached(cache: Path, source_hash: bytes) -> CodeType | None:
    try:
        data = cache.read_bytes()
    except OSError:
        return None
    header = importlib.util.MAGIC_NUMBER + _CHECKED_HASH.to_bytes(4, "little") + source_hash
    if not data.startswith(header):
        return None
    try:
        code = marshal.loads(memoryview(data)[len(header) :])
    except (EOFError, ValueError, TypeError):
        return None
    return code if isinstance(code, CodeType) else None


def _write(cache: Path, code: CodeType, source_hash: bytes) -> None:
    data = importlib.util.MAGIC_NUMBER + _CHECKED_HASH.to_bytes(4, "little") + source_hash + marshal.dumps(code)
    temporary = cache.with_name(f"{cache.name}.{os.getpid()}.tmp")
    # As the import system does: a cache that cannot be written (a read-only checkout, a full
    # disk) costs only the next compile.
    try:
        cache.parent.mkdir(parents=True, exist_ok=True)
        temporary.write_bytes(data)
        os.replace(temporary, cache)
    except OSError:
        try:
            temporary.unlink()
        except OSError:
            pass
