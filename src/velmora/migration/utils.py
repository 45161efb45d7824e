"""Helpers for locating migration directories."""

from __future__ import annotations

import importlib.util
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
