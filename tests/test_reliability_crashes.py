"""A migrate run killed at any moment leaves the database as before the run or as after it.

Thirty migrations each create a table and fill it in a data step that notes its progress and
sleeps a little. Each trial starts ``velmora migrate`` on a database of its own and kills it with
SIGKILL at a moment chosen at random: early (while it starts, takes the lock or applies the core
migration), a moment after its k-th data step, or once the last one has run (while it commits, or
after). The database is then checked to hold no
applied record and no table of the application, or every record and every table with its row; and
the next run must complete.
"""

from __future__ import annotations

import os
import random
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

import pytest
from support.app import App
from support.reliability import create_class, migration_source, new_app, query, tables

TRIALS = 60
MIGRATIONS = 30
WORKERS = max(2, min(8, os.cpu_count() or 2))

STEP = (
    "def fill(executor):\n"
    "    executor.connection.execute(\"INSERT INTO {table} (label) VALUES ('x')\")\n"
    "    with open(os.environ['PROGRESS_FILE'], 'a') as progress:\n"
    "        progress.write('step\\n')\n"
    "    time.sleep(0.002)\n"
)
EXPECTED_RECORDS = sorted([("CORE", 0)] + [("APP", number) for number in range(MIGRATIONS)])
EXPECTED_TABLES = {"Setting", "velmora_migrations"} | {f"Shelf{number}" for number in range(MIGRATIONS)}


@pytest.fixture(scope="module")
def app(tmp_path_factory: pytest.TempPathFactory) -> App:
    app = new_app(tmp_path_factory.mktemp("crashes") / "library")
    for number in range(MIGRATIONS):
        table = f"Shelf{number}"
        source = migration_source(
            create_class(table, label="string"), "migrations.MigrateData(fill)", functions=STEP.format(table=table)
        )
        app.migration(f"{number:04d}_shelf", source)
    return app


@dataclass
class Trial:
    number: int
    #: Kill after this many data steps; 0 kills after a random short while instead.
    after_steps: int
    delay: float

    @property
    def database(self) -> str:
        return f"trial{self.number}.sqlite3"

    @property
    def progress(self) -> str:
        return f"trial{self.number}.progress"


def state(database: Path) -> str:
    """``before`` or ``after`` the run; anything else fails the test with what was found."""
    if not database.exists() or not tables(database):
        return "before"
    assert query(database, "PRAGMA integrity_check") == [("ok",)]
    records = sorted(query(database, "SELECT type, number FROM velmora_migrations"))
    found = tables(database)
    assert (records, found) == (EXPECTED_RECORDS, EXPECTED_TABLES), "a run was left half-done"
    for number in range(MIGRATIONS):
        assert query(database, f"SELECT label FROM Shelf{number}") == [("x",)]
    return "after"


def run_trial(app: App, trial: Trial) -> tuple[str, int]:
    """Kill one run as the trial says; returns the state it left and the data steps it had done."""
    progress = app.root / trial.progress
    run = app.start("migrate", "--database", trial.database, PROGRESS_FILE=str(progress))
    try:
        if trial.after_steps:
            while run.poll() is None and steps(progress) < trial.after_steps:
                time.sleep(0.0005)
        time.sleep(trial.delay)
        run.send_signal(signal.SIGKILL)
    finally:
        run.communicate(timeout=120)
    left = state(app.root / trial.database)
    done = steps(progress)

    # The next run completes, from wherever the killed one stopped.
    completed = subprocess.run(
        app.command("migrate", "--database", trial.database),
        cwd=app.root,
        env={**app.env, "PROGRESS_FILE": str(progress)},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    assert state(app.root / trial.database) == "after"
    if left == "after":
        assert completed.stdout == "No migrations to apply.\n"
    return left, done


def steps(progress: Path) -> int:
    return len(progress.read_text().splitlines()) if progress.exists() else 0


def test_a_killed_migrate_leaves_the_database_before_or_after_the_run(app: App) -> None:
    chooser = random.Random(20240611)
    trials = []
    for number in range(TRIALS):
        moment = chooser.choices(["early", "middle", "late"], weights=[2, 6, 2])[0]
        if moment == "early":  # while starting, taking the lock or applying the core
            trials.append(Trial(number, 0, chooser.uniform(0, 0.3)))
        elif moment == "middle":
            trials.append(Trial(number, chooser.randint(1, MIGRATIONS - 1), chooser.uniform(0, 0.003)))
        else:  # once the last data step has run: while committing, or after
            trials.append(Trial(number, MIGRATIONS, chooser.uniform(0, 0.01)))
    with ThreadPoolExecutor(WORKERS) as pool:
        outcomes = list(pool.map(lambda trial: run_trial(app, trial), trials))

    # Most kills land in the middle of the run, after some data steps and before the commit.
    mid_run = [done for left, done in outcomes if left == "before" and 0 < done]
    assert len(outcomes) == TRIALS and len(mid_run) >= TRIALS // 3, outcomes
