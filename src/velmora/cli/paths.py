"""How the command line prints a path: relative to the working directory when it lies below it."""

from __future__ import annotations

from pathlib import Path


def show(path: Path | str) -> str:
    """``path`` relative to the working directory when it lies below it, else as it is."""
    path = Path(path)
    try:
        return str(path.absolute().relative_to(Path.cwd()))
    except ValueError:
        return str(path)
