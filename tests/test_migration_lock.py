"""The migration lock: concurrent runs on one database serialize, and the second applies nothing."""

import os
import sqlite3
import subprocess
import sys
import textwrap
from contextlib import closing
from pathlib import Path

import pytest
from support.lock_holders import velmora_run_holding_the_lock

from velmora.configs.main import settings
from velmora_data.database import close_connection, get_connection
from velmora_data.locks import MigrationLockTimeout, migration_lock, migrations_folder_lock
from velmora_data.transactions import transaction_scope

# One run: under the lock, read which migrations are applied, apply the rest (slowly, so that
# runs overlap), and record them; prints how many it applied.
RUN = textwrap.dedent(
    """
    import sys, time
    from pathlib import Path
    from velmora.configs.main import settings
    from velmora.migration.data_classes import MigrationFile, ModuleTypes
    from velmora.migration.file_migration_store import FileMigrationStore
    from velmora_data.locks import migration_lock

    settings.database_path = Path(sys.argv[1])
    wanted = [MigrationFile(path=Path(f"/app/{n:04d}_m.py"), type=ModuleTypes.APP, number=n) for n in range(3)]
    store = FileMigrationStore()
    with migration_lock(timeout=30):
        applied = {record.number for record in store.fetch_migrations()}
        todo = [record for record in wanted if record.number not in applied]
        for record in todo:
            time.sleep(0.01)
            store.save_migration(record)
    print(len(todo))
    """
)


def test_two_runs_started_together_serialize(tmp_path: Path) -> None:
    script = tmp_path / "run.py"
    script.write_text(RUN)
    for round_ in range(10):
        database = tmp_path / f"round{round_}.sqlite3"
        runs = [
            subprocess.Popen([sys.executable, str(script), str(database)], stdout=subprocess.PIPE, text=True)
            for _ in range(2)
        ]
        applied = sorted(int(run.communicate(timeout=60)[0]) for run in runs)
        assert [run.returncode for run in runs] == [0, 0]
        assert applied == [0, 3]
        with closing(sqlite3.connect(database)) as connection:
            rows = connection.execute("SELECT number FROM velmora_migrations").fetchall()
        assert sorted(number for (number,) in rows) == [0, 1, 2]


def test_a_held_lock_times_out_with_a_clear_message(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    with velmora_run_holding_the_lock(settings.database_path):
        with pytest.raises(MigrationLockTimeout, match="another velmora run holds the migration lock"):
            with migration_lock(timeout=0.2):
                pass
        assert get_connection().transaction_depth == 0


def test_lock_is_the_outermost_scope_and_rolls_back_on_error() -> None:
    with pytest.raises(RuntimeError, match="before any transaction"):
        with transaction_scope():
            with migration_lock():
                pass
    with pytest.raises(KeyError):
        with migration_lock() as connection:
            connection.execute("CREATE TABLE t (x)")
            with transaction_scope():  # the run's own transaction joins the lock's
                connection.execute("INSERT INTO t VALUES (1)")
            raise KeyError("fail")
    close_connection()
    tables = get_connection().execute("SELECT name FROM sqlite_master WHERE name = 't'").fetchall()
    assert tables == []


def test_a_held_migrations_folder_times_out_naming_the_folder(tmp_path: Path) -> None:
    app = tmp_path / "library"
    (app / "models").mkdir(parents=True)
    (app / "models" / "Book.json").write_text('{"title": "Book"}')
    # Another run writing into library/migrations (not there yet: the first run creates it).
    holder = subprocess.Popen(
        [
            sys.executable,
            "-c",
            "import fcntl, os, sys, time; fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX);"
            " print('held', flush=True); time.sleep(30)",
            str(app),
        ],
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        assert holder.stdout is not None and holder.stdout.readline().strip() == "held"
        with pytest.raises(MigrationLockTimeout, match="another velmora run is writing a migration into this folder"):
            with migrations_folder_lock(app / "migrations", timeout=0.2):
                pass
        # The command line waits as long, whichever database it is set to, and writes nothing.
        completed = subprocess.run(
            [sys.executable, "-m", "velmora", "--database", "other.sqlite3", "makemigrations"],
            cwd=app,
            env={**os.environ, "VELMORA_LOCK_TIMEOUT": "0.2"},
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert (completed.returncode, completed.stderr) == (
            2,
            "velmora: error: migrations: another velmora run is writing a migration into this folder "
            "(waited 0.2 s; raise VELMORA_LOCK_TIMEOUT to wait longer)\n",
        )
        assert not (app / "migrations").exists()
    finally:
        holder.kill()
        holder.wait()
    with migrations_folder_lock(app / "migrations", timeout=0):
        pass
