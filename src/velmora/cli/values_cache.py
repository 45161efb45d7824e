"""The statements the writer module's reader reads of a migration file, kept between runs of the
command line beside the file's compiled code.

A file that the command line wrote has no compiled code until a migration run first loads it, and
reading its text is then most of what loading it costs: ``makemigrations`` replays every file it
wrote before. The statements read are therefore kept, marshalled, in the folder's
``__pycache__`` (or below ``sys.pycache_prefix``), keyed as a checked hash-based pyc keeps code: by
the hash of the file's bytes, this Python's magic number and cache tag, and the version of the
reader that read them, with a checksum of the statements themselves. A cache that differs in any
of these, or that cannot be read whole, is not used: the file is read as if there were none. It is
written to a temporary file and renamed into place, and with ``sys.dont_write_bytecode`` nothing is
written.
"""

from __future__ import annotations

import functools
import importlib.util
import os
import sys
from pathlib import Path

from velmora.cli.compiled_code import compiled_code_path, may_exist, write_cache_file
from velmora.migration.utils import read_file

#: The first bytes of every values cache.
_KIND = b"VLMV"

#: The file name's ending, after the cache tag (``0000_initial.cpython-312.values``).
_SUFFIX = ".values"


def _header(source: bytes) -> bytes:
    from velmora.migration import revision_scribe

    return _reader_header(revision_scribe._values_format) + importlib.util.source_hash(source)


@functools.lru_cache(maxsize=4)
def _reader_header(values_format: int) -> bytes:
    # What the header says of the reader and this Python, the same for every file a run reads.
    tag = (sys.implementation.cache_tag or "").encode("ascii")
    magic = importlib.util.MAGIC_NUMBER
    return _KIND + values_format.to_bytes(4, "little") + magic + len(tag).to_bytes(1, "little") + tag


def values_cache_path(path: Path) -> Path | None:
    """Where the statements read of the file at ``path`` are kept, or None where this Python keeps
    no caches (no cache tag)."""
    try:
        return Path(_cache_text(os.fspath(path), sys.pycache_prefix))
    except (NotImplementedError, ValueError):
        return None


@functools.lru_cache(maxsize=1 << 16)
def _cache_text(filename: str, pycache_prefix: str | None) -> str:
    # A replay asks for the cache of every file it loads; where it is depends only on the file's
    # path and the prefix (and on this interpreter, which does not change): the name of the
    # file's compiled code without an optimization level, with this suffix in place of ``.pyc``.
    # Without ``-O`` that is the compiled code's own name, which its loads work out already.
    if sys.flags.optimize:
        compiled = importlib.util.cache_from_source(filename, optimization="")
    else:
        compiled = compiled_code_path(filename, pycache_prefix)
    return os.path.splitext(compiled)[0] + _SUFFIX


def cached_statements(path: str | os.PathLike[str], data: bytes) -> bytes | None:
    """The marshalled statements kept for the file at ``path`` if they were read of ``data`` by
    this Python and this reader and are whole, else None."""
    try:
        cache = _cache_text(os.fspath(path), sys.pycache_prefix)
    except (NotImplementedError, ValueError):
        return None
    if not may_exist(cache):
        return None
    try:
        kept = read_file(cache)
    except OSError:
        return None
    header = _header(data)
    checksum_end = len(header) + 8
    if len(kept) < checksum_end or not kept.startswith(header):
        return None
    statements = kept[checksum_end:]
    if kept[len(header) : checksum_end] != importlib.util.source_hash(statements):
        return None
    return statements


def keep_statements(path: Path, data: bytes, statements: bytes) -> None:
    """Keep ``statements`` (marshalled), read of ``data`` (the bytes of the file at ``path``), for
    the next load of that file."""
    if sys.dont_write_bytecode:
        return
    cache = values_cache_path(path)
    if cache is None:
        return
    write_cache_file(cache, _header(data) + importlib.util.source_hash(statements) + statements)
