"""Helpers for locating migration directories and reading their files."""

from __future__ import annotations

import importlib.util
import os
import stat
from pathlib import Path


def contrib_to_module_root_path(contrib: str) -> Path:
    """Return the directory of the importable package named ``contrib``.

    Finding a submodule imports its parent packages. Raises ``ModuleNotFoundError`` when the
    package cannot be found and ``ValueError`` when the name is not a package held by exactly
    one directory (a plain module, a relative or empty name, a namespace package spread over
    several directories).
    """
    if not isinstance(contrib, str):
        raise TypeError(f"contrib entry must be a str, not {type(contrib).__name__}")
    if not contrib or contrib.startswith("."):
        raise ValueError(f"contrib entry {contrib!r} is not an absolute package name")
    try:
        spec = importlib.util.find_spec(contrib)
    except ModuleNotFoundError as error:
        raise ModuleNotFoundError(
            f"contrib package {contrib!r} cannot be found: {error}", name=contrib
        ) from error
    if spec is None:
        raise ModuleNotFoundError(f"contrib package {contrib!r} cannot be found", name=contrib)
    locations = list(spec.submodule_search_locations or [])
    if not locations:
        raise ValueError(f"contrib entry {contrib!r} is a module, not a package")
    if len(locations) > 1:
        raise ValueError(
            f"contrib package {contrib!r} spans several directories: " + ", ".join(map(repr, locations))
        )
    return Path(locations[0])


def read_file(filename: str | os.PathLike[str]) -> bytes:
    """The bytes of a file, as ``Path.read_bytes`` gives them (and its errors, naming the file).

    Runs read every migration file (and its cached code) more than once: a regular file is read through its
    descriptor, in one read of the size it has, without the layers of a file object around it.
    """
    descriptor = os.open(filename, os.O_RDONLY | getattr(os, "O_BINARY", 0))
    try:
        status = os.fstat(descriptor)
        if stat.S_ISREG(status.st_mode):
            content = os.read(descriptor, status.st_size + 1)
            if len(content) <= status.st_size:
                return content  # read short of the size asked for: at its end
            parts = [content]
            while part := os.read(descriptor, 1 << 16):
                parts.append(part)
            return b"".join(parts)
    finally:
        os.close(descriptor)
    # Anything else (a directory, a pipe) as Python's own file reading treats it.
    return Path(filename).read_bytes()
