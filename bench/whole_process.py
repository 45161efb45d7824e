"""Whole-process wall times: the ``velmora`` command line beside Django's ``manage.py``.

Usage: ``python bench/whole_process.py N RUNS`` prints one JSON object with the wall times in
seconds of each command, in run order. Each command is run once more first, as a warm-up that
is not counted: Django then reads its migration modules from cached bytecode, as it does for a
user from the second run on, and velmora's command line its migration files from the compiled
code and values it keeps in each folder's ``__pycache__`` (see below). The two systems take turns
within each run.

- makemigrations: N migrations exist, N + 1 classes (models) are defined; the command writes the
  migration of the new one, which is checked and removed again after each run;
- migrate: all N + 1 migrations are applied to a new SQLite database file;
- migrate_applied / makemigrations_unchanged (velmora only): a ``migrate`` of a database where all
  N + 1 are applied, and a ``makemigrations`` that finds no change, each beside its floor
  (``floor_migrate_applied``, ``floor_makemigrations_unchanged``, from ``process_floor.py``): a
  fresh interpreter importing what that command imports and reading and executing each migration
  file twice from its cached code; ``floor_makemigrations_unchanged_schemas`` also reads and parses
  each class schema file once.

velmora's command line keeps the compiled code of each migration file in the folder's
``__pycache__`` (``PYTHONDONTWRITEBYTECODE``, which would turn that off, is dropped from the
environment), so after the warm-up it reads cached code as Django does: those are the
``velmora_*`` times. The ``velmora_*_cold`` times are the same commands with that cache removed
before each run, as on a first run after a checkout, taking turns with the others.

Django's writer runs Black over a new migration file when a ``black`` executable is on ``PATH``;
the commands run with the virtual environment's ``bin`` off ``PATH``, so Django skips that step
(velmora's writer always formats, in process).
"""

from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import django_project  # noqa: E402
import synth  # noqa: E402

PYTHON = sys.executable
FLOOR = Path(__file__).resolve().with_name("process_floor.py")


def clean_environment() -> dict[str, str]:
    environment = {key: value for key, value in os.environ.items() if not key.startswith("VELMORA_")}
    venv_bin = str(Path(PYTHON).parent)
    environment["PATH"] = os.pathsep.join(
        entry for entry in environment.get("PATH", "").split(os.pathsep) if entry and entry != venv_bin
    )
    environment.pop("PYTHONDONTWRITEBYTECODE", None)
    return environment


def run(command: list[str], cwd: Path, environment: dict[str, str]) -> tuple[float, str]:
    started = time.perf_counter()
    finished = subprocess.run(command, cwd=cwd, env=environment, capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if finished.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({finished.returncode}):\n{finished.stdout}\n{finished.stderr}")
    return elapsed, finished.stdout


class Velmora:
    def __init__(self, root: Path, count: int, environment: dict[str, str]) -> None:
        self.root, self.count, self.environment = root, count, environment
        self.migrations = root / "migrations"
        synth.build_app(self.migrations, count)
        synth.check_sample(self.migrations, count)
        synth.write_schema_folder(root / "models", count + 1)
        self.new_file = self.migrations / synth.file_name(count)
        self.serial = 0

    def command(self, *arguments: str, database: Path) -> list[str]:
        return [
            PYTHON,
            "-m",
            "velmora",
            *arguments,
            "--migrations",
            "migrations",
            "--models",
            "models",
            "--database",
            str(database),
        ]

    def drop_compiled_code(self) -> None:
        shutil.rmtree(self.migrations / "__pycache__", ignore_errors=True)

    def makemigrations_cold(self) -> float:
        self.drop_compiled_code()
        return self.makemigrations()

    def migrate_cold(self) -> float:
        self.drop_compiled_code()
        return self.migrate()

    def makemigrations(self, keep: bool = False) -> float:
        elapsed, _ = run(
            self.command("makemigrations", database=self.root / "make.sqlite3"), self.root, self.environment
        )
        text = self.new_file.read_text()
        if text.count("migrations.CreateClass(") != 1 or synth.class_name(self.count) not in text:
            raise AssertionError("velmora makemigrations did not write exactly the new class")
        if not keep:
            self.new_file.unlink()
        return elapsed

    def folders(self) -> list[str]:
        from velmora.configs.constants import CORE_MIGRATIONS_PATH

        return [str(CORE_MIGRATIONS_PATH), str(self.migrations)]

    def prepare_unchanged(self) -> None:
        """The database every migration is applied to, and what each command imports."""
        self.applied = self.root / "applied.sqlite3"
        run(self.command("migrate", database=self.applied), self.root, self.environment)
        for name, arguments in (
            ("migrate_applied", self.command("migrate", database=self.applied)[3:]),
            ("makemigrations_unchanged", self.command("makemigrations", database=self.root / "make.sqlite3")[3:]),
        ):
            modules = self.root / f"{name}.modules.json"
            run([PYTHON, str(FLOOR), "modules", str(modules), *arguments], self.root, self.environment)

    def migrate_applied(self) -> float:
        elapsed, out = run(self.command("migrate", database=self.applied), self.root, self.environment)
        if out != "No migrations to apply.\n":
            raise AssertionError(f"velmora migrate found work on an applied database: {out}")
        return elapsed

    def makemigrations_unchanged(self) -> float:
        elapsed, out = run(
            self.command("makemigrations", database=self.root / "make.sqlite3"), self.root, self.environment
        )
        if out != "No changes detected\n":
            raise AssertionError(f"velmora makemigrations found a change: {out}")
        return elapsed

    def floor(self, name: str, *, schemas: bool = False) -> float:
        modules = self.root / f"{name}.modules.json"
        reading = ["--schemas", str(self.root / "models")] if schemas else []
        command = [PYTHON, str(FLOOR), "floor", str(modules), *reading, *self.folders()]
        elapsed, _ = run(command, self.root, self.environment)
        return elapsed

    def migrate(self) -> float:
        self.serial += 1
        database = self.root / f"migrate-{self.serial}.sqlite3"
        elapsed, _ = run(self.command("migrate", database=database), self.root, self.environment)
        connection = sqlite3.connect(database)
        applied = connection.execute("SELECT count(*) FROM velmora_migrations").fetchone()[0]
        tables = connection.execute("SELECT count(*) FROM sqlite_master WHERE type = 'table'").fetchone()[0]
        connection.close()
        database.unlink()
        # The core's migration, then the application's N + 1; one table per class and the store.
        if applied != self.count + 2 or tables != self.count + 3:
            raise AssertionError(f"velmora migrate applied {applied} migrations and made {tables} tables")
        return elapsed


class Django:
    def __init__(self, root: Path, count: int, environment: dict[str, str]) -> None:
        self.root, self.count = root, count
        subprocess.run([PYTHON, str(Path(__file__).with_name("django_project.py")), str(root), str(count)], check=True)
        self.environment = dict(environment, BENCH_DJANGO_DB=str(root / "make.sqlite3"))
        self.new_file = root / "benchapp" / "migrations" / f"{django_project.migration_name(count)}.py"
        self.serial = 0

    def makemigrations(self, keep: bool = False) -> float:
        elapsed, _ = run([PYTHON, "manage.py", "makemigrations", "benchapp"], self.root, self.environment)
        text = self.new_file.read_text()
        if text.count("migrations.CreateModel(") != 1 or django_project.model_name(self.count) not in text:
            raise AssertionError("Django makemigrations did not write exactly the new model")
        if not keep:
            self.new_file.unlink()
            for cached in (self.new_file.parent / "__pycache__").glob(f"{self.new_file.stem}.*"):
                cached.unlink()
        return elapsed

    def migrate(self) -> float:
        self.serial += 1
        database = self.root / f"migrate-{self.serial}.sqlite3"
        environment = dict(self.environment, BENCH_DJANGO_DB=str(database))
        elapsed, _ = run([PYTHON, "manage.py", "migrate"], self.root, environment)
        connection = sqlite3.connect(database)
        applied = connection.execute("SELECT count(*) FROM django_migrations WHERE app = 'benchapp'").fetchone()[0]
        connection.close()
        database.unlink()
        if applied != self.count + 1:
            raise AssertionError(f"Django migrate applied {applied} migrations")
        return elapsed


def rounds(runs: int, steps: dict[str, Callable[[], float]]) -> dict[str, list[float]]:
    times: dict[str, list[float]] = {name: [] for name in steps}
    for index in range(runs + 1):
        for name, step in steps.items():
            elapsed = step()
            if index:
                times[name].append(elapsed)
    return times


def main(argv: list[str]) -> None:
    count, runs = int(argv[0]), int(argv[1])
    root = Path(tempfile.mkdtemp(prefix=f"velmora-bench-process-{count}-"))
    try:
        environment = clean_environment()
        velmora = Velmora(root / "velmora", count, environment)
        django = Django(root / "django", count, environment)
        times = rounds(
            runs,
            {
                "velmora_makemigrations": velmora.makemigrations,
                "django_makemigrations": django.makemigrations,
                "velmora_makemigrations_cold": velmora.makemigrations_cold,
            },
        )
        # Both histories get their new migration, then are migrated from scratch.
        velmora.makemigrations(keep=True)
        django.makemigrations(keep=True)
        times |= rounds(
            runs,
            {
                "velmora_migrate": velmora.migrate,
                "django_migrate": django.migrate,
                "velmora_migrate_cold": velmora.migrate_cold,
            },
        )
        velmora.prepare_unchanged()
        times |= rounds(
            runs,
            {
                "velmora_migrate_applied": velmora.migrate_applied,
                "floor_migrate_applied": lambda: velmora.floor("migrate_applied"),
                "velmora_makemigrations_unchanged": velmora.makemigrations_unchanged,
                "floor_makemigrations_unchanged": lambda: velmora.floor("makemigrations_unchanged"),
                "floor_makemigrations_unchanged_schemas": lambda: velmora.floor(
                    "makemigrations_unchanged", schemas=True
                ),
            },
        )
        print(json.dumps({"n": count, "runs": runs, "times": times}))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
