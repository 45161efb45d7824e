"""``makemigrations --merge``: give the migrations that two merged branches numbered alike numbers of
their own.

Where files of a migrations folder (the application's, a contrib package's) share a number, the
files from that number on are put in the order of their numbers, files of one number by name, and
each takes the next number unless its own is higher; the first by name at the lowest shared
number keeps it, and contents are kept. A branch's migrations have rising numbers, so each
branch's migrations keep their order whichever branch a file came from: a branch that added
two migrations (a property, then its rename) must not see the second run before the first. Name
order is the same on every machine, so everyone who merges the same branches gets the same
numbers. Databases that applied a renumbered file follow it on their next run: their record is
matched by the file's content.
"""

from __future__ import annotations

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
    files = sorted(numbered_files(folder), key=lambda entry: (entry[0], entry[1].name))
    numbers = [number for number, _ in files]
    shared = [number for previous, number in zip(numbers, numbers[1:], strict=False) if number == previous]
    if not shared:
        return []
    renames: list[tuple[Path, Path]] = []
    last: int | None = None
    for number, path in files:
        if number < shared[0]:
            continue
        new_number = number if last is None or number > last else last + 1
        if new_number != number:
            renames.append((path, _renamed(path, new_number)))
        last = new_number
    sources = {source for source, _ in renames}
    for _, target in renames:
        if target.exists() and target not in sources:
            raise FileExistsError(17, "a migration file of that name exists already", str(target))
    # Numbers only grow, and the files keep their order, so a file's new name can only be that of a
    # file renamed to a higher number: renaming from the highest down never overwrites one.
    done: list[tuple[Path, Path]] = []
    try:
        for source, target in reversed(renames):
            source.rename(target)
            done.append((source, target))
    finally:
        for source, target in reversed(done):
            print(f"Renumbered {show(source)} to {show(target)}", file=out)
    return renames
