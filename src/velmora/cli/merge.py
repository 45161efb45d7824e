"""``makemigrations --merge``: give the migrations that two merged branches numbered alike numbers of
their own.

Where files of a migrations folder (the application's, a contrib package's) share a number, the first by name keeps it
and each later one (by name, then modification time) is renamed to follow the highest number,
its content kept. Name order is the same on every machine, so everyone who merges the same
branches gets the same numbers. Databases that applied a renumbered file follow it on their next
run: their record is matched by the file's content.
"""

from __future__ import annotations

from itertools import count
from pathlib import Path
from typing import TextIO

from velmora.cli.folders import numbered_files
from velmora.cli.paths import show


def _renamed(path: Path, number: int) -> Path:
    prefix, _, label = path.stem.partition("_")
    digits = f"{number:0{len(prefix)}d}"
    return path.with_name(f"{digits}_{label}{path.suffix}" if label else f"{digits}{path.suffix}")


def merge_numbers(folder: Path, out: TextIO) -> list[tuple[Path, Path]]:
    """Renumber the files of ``folder`` that share a number; prints and returns each rename."""
    files = numbered_files(folder)
    if not files:
        return []
    by_number: dict[int, list[Path]] = {}
    for number, path in files:
        by_number.setdefault(number, []).append(path)
    later: list[Path] = []
    for _, paths in sorted(by_number.items()):
        paths.sort(key=lambda path: (path.name, path.stat().st_mtime_ns))
        later += paths[1:]
    numbers = count(max(by_number) + 1)
    renames = [(path, _renamed(path, next(numbers))) for path in later]
    for _, target in renames:
        if target.exists():
            raise FileExistsError(17, "a migration file of that name exists already", str(target))
    for source, target in renames:
        source.rename(target)
        print(f"Renumbered {show(source)} to {show(target)}", file=out)
    return renames

