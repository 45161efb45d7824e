"""Two command-line runs at once on one application: they take turns, and nothing is done twice."""

from __future__ import annotations

import subprocess
import time
from pathlib import Path

import pytest
from support.app import App
from support.lock_holders import velmora_run_holding_the_lock
from support.reliability import create_class, migration_source, new_app, query, schema

ROUNDS = 15
MIGRATIONS = 6

# Each data step notes that it ran, so a test can start the second run while the first is
# inside its transaction, and sleeps a little so the runs overlap.
STEP = (
    "def step(executor):\n"
    "    with open(os.environ['PROGRESS_FILE'], 'a') as progress:\n"
    "        progress.write('step\\n')\n"
    "    time.sleep(0.01)\n"
)


@pytest.fixture
def app(tmp_path: Path) -> App:
    app = new_app(tmp_path / "library")
    for number in range(MIGRATIONS):
        source = migration_source(create_class(f"Shelf{number}", label="string"), "migrations.MigrateData(step)")
        app.migration(f"{number:04d}_shelf", source.replace("\n\n\nclass", f"\n{STEP}\n\nclass", 1))
    return app


def wait_for_progress(progress: Path, run: subprocess.Popen[str]) -> None:
    """Until the run has done one data step (or has ended)."""
    while run.poll() is None and not (progress.exists() and progress.read_text()):
        time.sleep(0.002)


def test_two_migrate_runs_at_once_take_turns(app: App) -> None:
    for round_ in range(ROUNDS):
        database = f"round{round_}.sqlite3"
        progress = app.root / f"round{round_}.progress"
        # Each run pauses after reading the applied records, so that both would read them before
        # either applies anything, were the reading not under the lock.
        env = {"PROGRESS_FILE": str(progress), "VELMORA_TEST_PAUSE": "after-fetch:0.05"}
        first = app.start("migrate", "--database", database, **env)
        # Odd rounds start the second run once the first holds the lock; even ones start both at once.
        if round_ % 2:
            wait_for_progress(progress, first)
        second = app.start("migrate", "--database", database, **env)
        outputs = [run.communicate(timeout=120) for run in (first, second)]
        assert [run.returncode for run in (first, second)] == [0, 0], outputs
        assert all(error == "" for _, error in outputs)

        applied = sorted(outputs, key=lambda output: len(output[0]))
        assert applied[0][0] == "No migrations to apply.\n"
        assert applied[1][0].count("... done") == MIGRATIONS + 1  # and the core's
        assert len(progress.read_text().splitlines()) == MIGRATIONS  # every data step ran once
        records = query(app.root / database, "SELECT type, number FROM velmora_migrations")
        assert sorted(records) == sorted([("CORE", 0)] + [("APP", number) for number in range(MIGRATIONS)])


@pytest.mark.parametrize(
    ("arguments", "expected", "written"),
    [
        # The schema changed once: one run writes the migration, the other finds nothing to do.
        ([], ["Created migrations/0000_initial.py", "No changes detected"], ["0000_initial.py"]),
        # Data migrations are written every time: the second takes the next number.
        (
            ["--data", "--name", "fill"],
            ["Created migrations/0000_fill.py", "Created migrations/0001_fill.py"],
            ["0000_fill.py", "0001_fill.py"],
        ),
    ],
    ids=["schema", "data"],
)
# The lock belongs to the folder: runs set to different databases share it too.
@pytest.mark.parametrize(
    "databases", [["velmora.sqlite3"] * 2, ["one.sqlite3", "two.sqlite3"]], ids=["one-database", "two-databases"]
)
def test_two_makemigrations_at_once_never_share_a_number(
    tmp_path: Path, arguments: list[str], expected: list[str], written: list[str], databases: list[str]
) -> None:
    for round_ in range(3):
        app = new_app(tmp_path / f"round{round_}")
        app.model(schema("Book", title="string"))
        # Each run pauses between listing the migrations folder and writing into it, so that
        # both would list it before either writes, were the listing not under the lock.
        runs = [
            app.start("makemigrations", "--database", database, *arguments, VELMORA_TEST_PAUSE="after-listing:0.1")
            for database in databases
        ]
        outputs = [run.communicate(timeout=120) for run in runs]
        assert [run.returncode for run in runs] == [0, 0], outputs
        assert sorted(output.splitlines()[0] for output, _ in outputs) == expected
        assert sorted(path.name for path in app.migrations.iterdir()) == written


def test_a_held_lock_gives_up_with_a_clear_message(app: App) -> None:
    app.model(schema("Book", title="string"))
    app.run("migrate", PROGRESS_FILE=str(app.root / "progress"))
    before = app.state()
    with velmora_run_holding_the_lock(app.database):
        for command in (["migrate", "zero"], ["makemigrations"], ["makemigrations", "--data"]):
            error = app.fails(*command, VELMORA_LOCK_TIMEOUT="0.2")
            assert error == (
                f"{app.database}: another velmora run holds the migration lock "
                "(waited 0.2 s; raise VELMORA_LOCK_TIMEOUT to wait longer)"
            )
    assert app.state() == before
    # The file that marks a run holding the lock as a velmora run's, left by the killed one, goes
    # with the next run.
    app.run("migrate")
    assert not Path(f"{app.database}-velmora-run").exists()
