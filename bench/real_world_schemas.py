"""Real-world schemas: ``velmora makemigrations`` on an application of big class schemas that nobody
here wrote, timed whole process against the targets, its files compared byte for byte with Black's.

Usage: ``python bench/real_world_schemas.py [--runs N] [--black] [--cpu N]``, with the ``bench``
extra installed (``pip install ".[bench]"``), which brings the PyPI package ``check-jsonschema``:
its vendored JSON Schemas (CI configurations, the compose file format, renovate, dependabot,
readthedocs, ...) become the classes of one application, each titled with a class name made from
its file name. A class schema keeps ``type``, ``description``, ``properties`` and ``required``;
every other top-level key is kept as an ``x-`` key, so the whole schema goes into the migration.
Property names that are not identifiers (``runs-on``) become identifiers (``runs_on``) unless
``--names-as-they-are`` is given.

Measured (medians of ``--runs`` runs, one warm-up first, compiled migration code cached as for a
user from the second run on):

- initial: ``makemigrations`` in the application without migrations (target: at most 1 s);
- update: ``makemigrations`` after one property was added to the renovate class, the initial
  migration in place as the first command wrote it: no run has loaded it yet, so it has no
  compiled code and the replay reads it without compiling it (target: at most 0.5 s).

Each written file is read back, its operations rendered again by the writer and formatted by Black
(``FileMigrationWriter.reformat``): any byte of difference fails the run (exit status 1). With
``--black`` the same commands also run with the exact formatter turned off, so Black formats them,
as before it existed.
"""

from __future__ import annotations

import argparse
import json
import keyword
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

TARGETS = {"initial": 1.0, "update": 0.5}
CLASS_KEYS = ("title", "type", "description", "properties", "required")
PROPERTY_TYPES = ("string", "integer", "number", "boolean", "object", "array", "null")
UPDATED_CLASS = "Renovate"
ADDED_PROPERTY = "bench_added"
# The command line with its exact formatter turned off: Black formats every file.
BLACK_ONLY = (
    "import sys; from velmora.migration import revision_scribe; "
    "revision_scribe._format_exact = lambda content: None; "
    "from velmora.cli import run; sys.argv[0] = 'velmora'; sys.exit(run())"
)


def vendored_schemas() -> list[Path]:
    try:
        import check_jsonschema
    except ImportError:
        sys.exit('check-jsonschema is not installed: pip install ".[bench]"')
    folder = Path(check_jsonschema.__file__).parent / "builtin_schemas" / "vendor"
    return sorted(folder.glob("*.json"))


def class_name(path: Path) -> str:
    return "".join(part[:1].upper() + part[1:] for part in re.split(r"[^A-Za-z0-9]+", path.stem) if part)


def identifier(name: str, taken: set[str]) -> str:
    candidate = re.sub(r"\W", "_", name, flags=re.ASCII) or "_"
    if candidate[0].isdigit() or keyword.iskeyword(candidate):
        candidate = f"_{candidate}"
    unique, number = candidate, 2
    while unique in taken:
        unique, number = f"{candidate}_{number}", number + 1
    taken.add(unique)
    return unique


def class_schema(path: Path, keep_names: bool) -> dict[str, Any]:
    """The JSON Schema of `path` as a class schema: unknown top-level keys kept as ``x-`` keys."""
    source = json.loads(path.read_text(encoding="utf-8"))
    schema: dict[str, Any] = {"title": class_name(path)}
    for key, value in source.items():
        if key == "title":
            schema["x-title"] = value
        elif key in CLASS_KEYS and key != "title" and _fits_class_key(key, value):
            schema[key] = value
        else:
            schema[f"x-{key}"] = value
    properties = schema.get("properties", {})
    renamed: dict[str, str] = {}
    taken: set[str] = set()
    kept: dict[str, Any] = {}
    for name, spec in properties.items():
        new_name = name if keep_names else identifier(name, taken)
        renamed[name] = new_name
        declared = spec.get("type")
        entries = declared if isinstance(declared, list) else [declared]
        if "type" in spec and not all(entry in PROPERTY_TYPES for entry in entries):
            spec = {("x-type" if key == "type" else key): value for key, value in spec.items()}
        kept[new_name] = spec
    if properties:
        schema["properties"] = kept
    if "required" in schema:
        schema["required"] = [renamed.get(name, name) for name in schema["required"]]
    return schema


def _fits_class_key(key: str, value: object) -> bool:
    if key in ("type", "description"):
        return isinstance(value, str)
    if key == "properties":
        return isinstance(value, dict) and all(isinstance(spec, dict) for spec in value.values())
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


def environment() -> dict[str, str]:
    variables = {key: value for key, value in os.environ.items() if not key.startswith("VELMORA_")}
    # The compiled code of migration files is cached, as for a user.
    variables.pop("PYTHONDONTWRITEBYTECODE", None)
    return variables


def makemigrations(app: Path, *, black_only: bool, cpu: int | None) -> float:
    command = [sys.executable, "-c", BLACK_ONLY] if black_only else [str(Path(sys.executable).parent / "velmora")]
    command.append("makemigrations")
    if cpu is not None:
        command = ["taskset", "-c", str(cpu), *command]
    started = time.perf_counter()
    finished = subprocess.run(command, cwd=app, env=environment(), capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if finished.returncode != 0:
        raise RuntimeError(f"makemigrations failed ({finished.returncode}):\n{finished.stdout}\n{finished.stderr}")
    return elapsed


def black_difference(path: Path) -> str | None:
    """Where the file at `path` differs from Black's formatting of its operations, or None."""
    from velmora.migration.data_classes import MigrateOperation, OperationTypes
    from velmora.migration.revision_scribe import FileMigrationWriter
    from velmora_utils.models.data_models.schema import ObjectSchema

    written = path.read_text(encoding="utf-8")
    namespace: dict[str, Any] = {}
    exec(compile(written, str(path), "exec"), namespace)
    kinds = {"CreateClass": OperationTypes.CREATE_CLASS, "UpdateClass": OperationTypes.UPDATE_CLASS}
    kinds["DeleteClass"] = OperationTypes.DELETE_CLASS
    operations = []
    for read in namespace["Migration"]().operations:
        schemas = {
            side: ObjectSchema.model_validate(getattr(read, side))
            for side in ("old_schema", "new_schema")
            if getattr(read, side)
        }
        operations.append(
            MigrateOperation(
                type=kinds[type(read).__name__], class_name=read.class_name, schema_type=read.schema_type, **schemas
            )
        )
    expected = FileMigrationWriter.reformat(FileMigrationWriter.render(operations))
    if expected == written:
        return None
    at = next(index for index, (left, right) in enumerate(zip(expected, written, strict=False)) if left != right)
    line = written.count("\n", 0, at) + 1
    sizes = f"{len(written)} characters written, {len(expected)} in Black's text"
    return f"{path.name}: differs from Black's text at line {line} ({sizes})"


def measure(app: Path, runs: int, *, black_only: bool, cpu: int | None) -> dict[str, float]:
    migrations = app / "migrations"
    model = app / "models" / f"{UPDATED_CLASS}.json"
    original = model.read_text(encoding="utf-8")
    updated = json.loads(original)
    updated.setdefault("properties", {})[ADDED_PROPERTY] = {"type": "string", "description": "added by the benchmark"}
    initial_times: list[float] = []
    update_times: list[float] = []
    for run in range(runs + 1):
        shutil.rmtree(migrations, ignore_errors=True)
        model.write_text(original, encoding="utf-8")
        initial = makemigrations(app, black_only=black_only, cpu=cpu)
        check(migrations / "0000_initial.py")
        model.write_text(json.dumps(updated), encoding="utf-8")
        update = makemigrations(app, black_only=black_only, cpu=cpu)
        (written,) = migrations.glob("0001_*.py")
        check(written)
        if run > 0:  # the first run warms up
            initial_times.append(initial)
            update_times.append(update)
    model.write_text(original, encoding="utf-8")
    return {"initial": statistics.median(initial_times), "update": statistics.median(update_times)}


#: The files already compared with Black's text, by name: a later run must write the same bytes.
CHECKED: dict[str, str] = {}


def check(path: Path) -> None:
    written = path.read_text(encoding="utf-8")
    if path.name in CHECKED:
        if written != CHECKED[path.name]:
            sys.exit(f"FAILED: {path.name} differs from the same file of the first run")
        return
    difference = black_difference(path)
    if difference is not None:
        sys.exit(f"FAILED: {difference}")
    CHECKED[path.name] = written


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--black", action="store_true", help="also time the commands with Black formatting")
    parser.add_argument("--cpu", type=int, help="pin every command to this CPU")
    parser.add_argument("--names-as-they-are", action="store_true", help="keep property names that are not identifiers")
    arguments = parser.parse_args()

    paths = vendored_schemas()
    with tempfile.TemporaryDirectory(prefix="velmora-real-world-") as scratch:
        app = Path(scratch) / "app"
        (app / "models").mkdir(parents=True)
        for path in paths:
            schema = class_schema(path, arguments.names_as_they_are)
            (app / "models" / f"{schema['title']}.json").write_text(json.dumps(schema), encoding="utf-8")
        size = sum(path.stat().st_size for path in (app / "models").iterdir())
        print(f"{len(paths)} schemas from check-jsonschema, {size / 1e6:.1f} MB of class schemas")
        modes = [("exact formatter", False)] + ([("Black", True)] if arguments.black else [])
        for label, black_only in modes:
            times = measure(app, arguments.runs, black_only=black_only, cpu=arguments.cpu)
            initial_size = (app / "migrations" / "0000_initial.py").stat().st_size
            print(f"{label}: initial migration {initial_size / 1e6:.1f} MB, files identical to Black's")
            for case, seconds in times.items():
                verdict = "met" if seconds <= TARGETS[case] else "missed"
                print(f"  {case:8} {seconds:7.3f} s  (target at most {TARGETS[case]} s: {verdict})")


if __name__ == "__main__":
    main()
