"""The whole-process floor of a velmora command: what any command line must do for the same work.

Usage:

- ``python bench/process_floor.py modules OUT ARGUMENT...`` runs ``velmora ARGUMENT...`` in this
  interpreter, as ``python -m velmora`` would, and writes the names of every module loaded by its
  end to ``OUT`` (JSON): what that command needs;
- ``python bench/process_floor.py floor MODULES [--schemas FOLDER] FOLDER...`` imports those
  modules, then reads and executes each migration file of the folders twice, from the compiled
  code kept in its ``__pycache__``, as a run with a warm cache loads each migration once for the
  replay and once for the forward pass; with ``--schemas``, it also reads and parses (``json.loads``)
  each class schema file of that folder once, as ``makemigrations`` must.

``whole_process.py`` times the second form as a fresh process beside the command itself: starting
the interpreter, importing what the command needs, and reading and executing each file twice is
the floor of a ``migrate`` with everything applied and of a ``makemigrations`` that finds no
change. The source is read beside its code (a cache is only valid with it), but not hashed.
"""

from __future__ import annotations

import gc
import importlib
import importlib.util
import json
import marshal
import os
import sys
from pathlib import Path

#: Modules that are the program being run, not what it needs.
NOT_NEEDED = {"__main__", "velmora.__main__"}
#: What a compiled-code file starts with before the code: magic number, flags, source hash.
HEADER = 16


def record_modules(out: Path, arguments: list[str]) -> None:
    from velmora.cli import run

    sys.argv = ["velmora", *arguments]
    try:
        run()
    except SystemExit as ended:
        if ended.code not in (0, None):
            raise
    out.write_text(json.dumps(sorted(set(sys.modules) - NOT_NEEDED)))


def read(filename: str) -> bytes:
    """A regular file's bytes, in one read through its descriptor."""
    descriptor = os.open(filename, os.O_RDONLY)
    try:
        return os.read(descriptor, os.fstat(descriptor).st_size)
    finally:
        os.close(descriptor)


def load(path: Path) -> None:
    filename = str(path)
    read(filename)
    cached = read(importlib.util.cache_from_source(filename))
    eval(marshal.loads(memoryview(cached)[HEADER:]), {})


def floor(modules: Path, folders: list[Path], schemas: Path | None) -> None:
    # A floor keeps nothing alive beyond each load: the cyclic collector has nothing to find.
    gc.disable()
    for name in json.loads(modules.read_text()):
        if name not in sys.modules:
            importlib.import_module(name)
    if schemas is not None:
        for path in sorted(schemas.glob("*.json")):
            json.loads(read(str(path)))
    for folder in folders:
        files = sorted(folder.glob("[0-9]*.py"))
        if not files:
            raise SystemExit(f"no migration files in {folder}")
        for _ in range(2):
            for path in files:
                load(path)


def main(argv: list[str]) -> None:
    if argv[0] == "modules":
        record_modules(Path(argv[1]), argv[2:])
    elif argv[0] == "floor":
        folders = argv[2:]
        schemas = None
        if folders[:1] == ["--schemas"]:
            schemas, folders = Path(folders[1]), folders[2:]
        floor(Path(argv[1]), [Path(folder) for folder in folders], schemas)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
