"""A real collection: the resource schemas that the PyPI package ``cfn-lint`` vendors, as class
schemas of one application, made into migrations and migrated into SQLite, release to release,
timed whole process against the targets.

Usage: ``python bench/real_collection.py [--runs N] [--old VERSION] [--new VERSION] [--cpu N]
[--keep DIR]``, with velmora installed in the running interpreter's environment.

Nothing of ``cfn-lint`` is kept in this repository: each run downloads the wheels of the two
releases (``pip download cfn-lint==VERSION --no-deps``, served from pip's cache after the first
time) into a temporary folder and reads the schemas out of them. A release keeps one JSON Schema
per resource in ``cfnlint/data/schemas/resources/*.json`` (file names are hashes), or, before
1.3x releases had that folder, in ``cfnlint/data/schemas/providers/us_east_1/*.json``; each
schema's ``typeName`` (``AWS::EC2::Instance``) names the resource. Each becomes the class file
``models/<ClassName>.json`` (``AWS_EC2_Instance``): the schema as it is, with only its ``title``
set to the class name.

The default releases, 1.30.0 (1,380 resources) and 1.58.0 (1,898), give an update of 524
classes added, 1,374 changed and 6 deleted.

Measured (medians of ``--runs`` runs, one warm-up first; each run starts from an application
without migrations and a new database file, so every migration file is new to the command that
reads it, as it is for a user right after ``makemigrations``):

- initial: ``velmora makemigrations`` for the older release (target: at most 1 s);
- migrate initial: ``velmora migrate`` of that initial migration into a new SQLite file;
- update: ``velmora makemigrations`` after the class files were replaced by the newer release's;
- migrate update: ``velmora migrate`` of that update on the same database (target: at most 2 s);
- migrate update, cached: the same ``migrate`` again, on a copy of the database as the initial
  migrate left it, the update's compiled code now cached (as on a second machine, or after a
  ``migrate`` was rolled back): the part that is SQLite's and the executor's (target: at most 2 s).

Each run checks that the files written are the same bytes as the first run's, that each
migration holds one operation per added, changed or deleted class, and that the database has
one table per class of the release (and every migration recorded) after each ``migrate``.
"""

from __future__ import annotations

import argparse
import json
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path
from typing import Any

# The environment of the commands, as the real-world schemas bench gives it (its neighbour here).
from real_world_schemas import environment

TARGETS = {"initial": 1.0, "initial_checked": 1.0, "update_migrate": 2.0, "update_migrate_cached": 2.0}
CASES = ("initial", "initial_checked", "initial_migrate", "update", "update_migrate", "update_migrate_cached")
LABELS = {
    "initial": "makemigrations, initial",
    "initial_checked": "makemigrations, initial, schemas checked before",
    "initial_migrate": "migrate, initial",
    "update": "makemigrations, update",
    "update_migrate": "migrate, update",
    "update_migrate_cached": "migrate, update, cached",
}
RESOURCE_FOLDERS = (
    re.compile(r"cfnlint/data/schemas/resources/[^/]+\.json"),
    re.compile(r"cfnlint/data/schemas/providers/us_east_1/[^/]+\.json"),
)


def download(version: str, folder: Path) -> Path:
    """The wheel of cfn-lint ``version``, downloaded into ``folder``."""
    command = [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--only-binary", ":all:"]
    command += ["--dest", str(folder), f"cfn-lint=={version}"]
    finished = subprocess.run(command, capture_output=True, text=True)
    wheels = sorted(folder.glob(f"cfn_lint-{version}-*.whl"))
    if finished.returncode != 0 or not wheels:
        sys.exit(f"could not download cfn-lint {version}:\n{finished.stdout}{finished.stderr}")
    return wheels[0]


def resource_schemas(wheel: Path) -> dict[str, dict[str, Any]]:
    """The resource schemas of a cfn-lint wheel, by ``typeName``."""
    schemas: dict[str, dict[str, Any]] = {}
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        for pattern in RESOURCE_FOLDERS:
            members = [name for name in names if pattern.fullmatch(name)]
            if members:
                break
        else:
            sys.exit(f"{wheel.name}: no resource schemas found")
        for member in sorted(members):
            schema = json.loads(archive.read(member))
            schemas[schema["typeName"]] = schema
    return schemas


def class_name(type_name: str) -> str:
    return re.sub(r"\W", "_", type_name.replace("::", "_"), flags=re.ASCII)


def class_schema(type_name: str, source: dict[str, Any]) -> dict[str, Any]:
    """The class schema of one resource: the schema as it is, with its title set."""
    return {"title": class_name(type_name), **{key: value for key, value in source.items() if key != "title"}}


def write_models(folder: Path, schemas: dict[str, dict[str, Any]]) -> dict[str, str]:
    """Replace the class files of ``folder`` with ``schemas``; returns each class's file text."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    texts: dict[str, str] = {}
    for type_name, source in schemas.items():
        schema = class_schema(type_name, source)
        texts[schema["title"]] = text = json.dumps(schema, indent=2)
        (folder / f"{schema['title']}.json").write_text(text, encoding="utf-8")
    if len({name.lower() for name in texts}) != len(texts):
        sys.exit("two class names differ only in case")
    return texts


def velmora(app: Path, command: str, database: Path, cpu: int | None) -> float:
    arguments = [str(Path(sys.executable).parent / "velmora"), command, "--database", str(database)]
    if cpu is not None:
        arguments = ["taskset", "-c", str(cpu), *arguments]
    started = time.perf_counter()
    finished = subprocess.run(arguments, cwd=app, env=environment(), capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if finished.returncode != 0:
        sys.exit(f"FAILED: velmora {command} ({finished.returncode}):\n{finished.stdout}\n{finished.stderr}")
    return elapsed


#: The files written by the first run, by name: later runs must write the same bytes.
WRITTEN: dict[str, str] = {}


def check_migration(path: Path, expected: dict[str, int]) -> None:
    text = path.read_text(encoding="utf-8")
    if path.name in WRITTEN:
        if text != WRITTEN[path.name]:
            sys.exit(f"FAILED: {path.name} differs from the same file of the first run")
        return
    counts = {kind: len(re.findall(rf"^\s+migrations\.{kind}\(", text, flags=re.MULTILINE)) for kind in expected}
    if counts != expected:
        sys.exit(f"FAILED: {path.name} has {counts} operations, expected {expected}")
    WRITTEN[path.name] = text


def check_database(database: Path, classes: set[str], migrations: int) -> None:
    connection = sqlite3.connect(database)
    try:
        tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    finally:
        connection.close()
    missing = classes - tables
    if missing:
        sys.exit(f"FAILED: {len(missing)} class tables missing after migrate, such as {sorted(missing)[:3]}")
    listed = subprocess.run(
        [str(Path(sys.executable).parent / "velmora"), "showmigrations", "--database", str(database)],
        cwd=database.parent,
        env=environment(),
        capture_output=True,
        text=True,
    )
    applied = len(re.findall(r"^\s*\[X\]", listed.stdout, flags=re.MULTILINE))
    if listed.returncode != 0 or applied < migrations:
        sys.exit(f"FAILED: showmigrations lists {applied} applied, expected at least {migrations}:\n{listed.stdout}")


def measure(
    app: Path,
    old: dict[str, dict[str, Any]],
    new: dict[str, dict[str, Any]],
    runs: int,
    cpu: int | None,
) -> dict[str, float]:
    migrations = app / "migrations"
    old_texts = write_models(app / "models", old)
    old_schemas = {class_name(name): class_schema(name, schema) for name, schema in old.items()}
    new_schemas = {class_name(name): class_schema(name, schema) for name, schema in new.items()}
    added = len(new_schemas.keys() - old_schemas.keys())
    deleted = len(old_schemas.keys() - new_schemas.keys())
    changed = sum(1 for name in new_schemas.keys() & old_schemas.keys() if new_schemas[name] != old_schemas[name])
    times: dict[str, list[float]] = {case: [] for case in CASES}
    for run in range(runs + 1):
        shutil.rmtree(migrations, ignore_errors=True)
        database = app / "bench.sqlite3"
        database.unlink(missing_ok=True)
        if run > 0:
            write_models(app / "models", old)
        elapsed = {"initial": velmora(app, "makemigrations", database, cpu)}
        check_migration(migrations / "0000_initial.py", {"CreateClass": len(old_texts)})
        # Again, the schema files unchanged: the command line noted them as checked (models/__pycache__).
        shutil.rmtree(migrations)
        elapsed["initial_checked"] = velmora(app, "makemigrations", database, cpu)
        check_migration(migrations / "0000_initial.py", {"CreateClass": len(old_texts)})
        elapsed["initial_migrate"] = velmora(app, "migrate", database, cpu)
        check_database(database, set(old_texts), 1)
        shutil.copyfile(database, app / "initial.sqlite3")
        new_texts = write_models(app / "models", new)
        elapsed["update"] = velmora(app, "makemigrations", database, cpu)
        (update,) = migrations.glob("0001_*.py")
        check_migration(update, {"CreateClass": added, "DeleteClass": deleted, "UpdateClass": changed})
        elapsed["update_migrate"] = velmora(app, "migrate", database, cpu)
        check_database(database, set(new_texts), 2)
        # The same update again on the database as the initial migrate left it, now that the
        # update's compiled code is cached.
        shutil.copyfile(app / "initial.sqlite3", database)
        elapsed["update_migrate_cached"] = velmora(app, "migrate", database, cpu)
        check_database(database, set(new_texts), 2)
        if run > 0:  # the first run warms up
            for case, seconds in elapsed.items():
                times[case].append(seconds)
        print(f"  run {run}{' (warm-up)' if run == 0 else ''}: " + ", ".join(f"{elapsed[case]:.3f}" for case in CASES))
        write_models(app / "models", old)
    return {case: statistics.median(values) for case, values in times.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--old", default="1.30.0", help="the older cfn-lint release (default: 1.30.0)")
    parser.add_argument("--new", default="1.58.0", help="the newer cfn-lint release (default: 1.58.0)")
    parser.add_argument("--cpu", type=int, help="pin every command to this CPU")
    parser.add_argument("--keep", type=Path, help="build the application in this folder and keep it")
    arguments = parser.parse_args()
    if arguments.runs < 1:
        parser.error("--runs must be at least 1")

    with tempfile.TemporaryDirectory(prefix="velmora-real-collection-") as scratch:
        wheels = Path(scratch) / "wheels"
        old = resource_schemas(download(arguments.old, wheels))
        new = resource_schemas(download(arguments.new, wheels))
        shutil.rmtree(wheels)
        kept_names = old.keys() & new.keys()
        changed = sum(1 for name in kept_names if old[name] != new[name])
        print(
            f"cfn-lint {arguments.old}: {len(old)} resource schemas; {arguments.new}: {len(new)} "
            f"({len(new.keys() - old.keys())} added, {changed} changed, {len(old.keys() - new.keys())} deleted)"
            + "; as they are"
        )
        app = arguments.keep if arguments.keep is not None else Path(scratch) / "app"
        if arguments.keep is not None:
            shutil.rmtree(app, ignore_errors=True)
        app.mkdir(parents=True)
        print("  seconds per run: " + ", ".join(LABELS[case] for case in CASES))
        medians = measure(app, old, new, arguments.runs, arguments.cpu)
        for case in CASES:
            seconds = medians[case]
            target = TARGETS.get(case)
            verdict = f"  (target at most {target} s: {'met' if seconds <= target else 'missed'})" if target else ""
            print(f"  {LABELS[case]:24} {seconds:7.3f} s{verdict}")


if __name__ == "__main__":
    main()
