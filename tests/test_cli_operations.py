"""The command line for CI and operations, on SQLite and PostgreSQL: the SQL a run executes
(``migrate --sql``, ``sqlmigrate``), progress as it happens (on a terminal and without one,
``-q``, ``-v``, a reader that goes away), and the guard of the working folder."""

from __future__ import annotations

import os
import select
import sqlite3
import subprocess
import sys
import time
from contextlib import closing
from pathlib import Path
from typing import Any

import pytest
from support.app import DATA_STEP_HEADER as HEADER
from support.app import App, lines, migrate_output
from support.backends import Database

BOOK = {"title": "Book", "properties": {"title": {"type": "string"}, "year": {"type": "string"}}}
BOOK_V2 = {"title": "Book", "properties": {"title": {"type": "string"}, "year": {"type": "integer"}}}
FILL = (
    "\n\ndef fill(executor):\n"
    "    executor.connection.execute('UPDATE \"Book\" SET \"title\" = \\'filled\\'')\n\n\n"
    "class Migration(migrations.Migration):\n"
    "    operations = [migrations.MigrateData(fill)]\n"
)
# Waits, holding the run open, until the file named by GATE exists; RUNNING tells it has begun.
WAIT = (
    "\n\ndef wait(executor):\n"
    "    Path(os.environ['GATE'] + '.running').touch()\n"
    "    deadline = time.monotonic() + 60\n"
    "    while not Path(os.environ['GATE']).exists() and time.monotonic() < deadline:\n"
    "        time.sleep(0.02)\n\n\n"
    "class Migration(migrations.Migration):\n"
    "    operations = [migrations.MigrateData(wait)]\n"
)


def library(root: Path, database: Database | None = None) -> App:
    """Book at version 0 applied (with a row), an update of it and a data step not applied yet."""
    app = App(root, database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.run("migrate")
    app.model(BOOK_V2)
    app.run("makemigrations", "--name", "year")
    app.migration("0002_fill", FILL)
    return app


def run_script(database: Database, script: str) -> None:
    """Run a listing by hand, as a DBA would, committed."""
    if database.dialect == "sqlite":
        with closing(sqlite3.connect(str(database.path), isolation_level=None)) as connection:
            connection.executescript(script)
        return
    import psycopg

    with psycopg.connect(str(database.url), autocommit=True) as connection:
        connection.execute(script.encode())


def store_as_listed(snapshot: list[Any]) -> list[Any]:
    """A snapshot with the store's ``applied_at`` and ``id`` left out: the moment differs from run to
    run, and so does PostgreSQL's next identity value (a rolled-back run takes values too)."""
    kept = []
    for table, columns, rows in snapshot:
        if table == "velmora_migrations":
            left_out = [columns.index("applied_at"), columns.index("id")]
            columns = [name for index, name in enumerate(columns) if index not in left_out]
            rows = [tuple(value for index, value in enumerate(row) if index not in left_out) for row in rows]
        kept.append((table, columns, rows))
    return kept


def statements(listing: str) -> list[str]:
    """The first lines of the statements of a listing (comments left out)."""
    found = []
    for line in listing.splitlines():
        if line.startswith(("CREATE", "ALTER", "DROP", "INSERT", "DELETE", "UPDATE", "PRAGMA", "BEGIN", "COMMIT")):
            found.append(line)
    return found


# --- The SQL of a run ---------------------------------------------------------------------------


def test_migrate_sql_is_what_migrate_then_executes(
    tmp_path: Path, database: Database, other_database: Database
) -> None:
    # Two databases at the same state; one gets the listing by hand, the other the real run.
    app = library(tmp_path / "app", database)
    twin = App(tmp_path / "twin", other_database, header=HEADER)
    twin.migrations = app.migrations
    twin.env["VELMORA_MIGRATIONS_ROOT_PATH"] = str(app.migrations)
    twin.env["VELMORA_MODELS_PATH"] = str(app.models)
    twin.run("migrate", "0")
    p = database.placeholder
    for db in (database, other_database):
        db.query(f'INSERT INTO "Book" ("title", "year") VALUES ({p}, {p})', ("It's", "1965"))
    before = database.snapshot()

    listing = app.run("migrate", "--sql")
    assert database.snapshot() == before  # the run was rolled back
    assert listing.startswith("-- The SQL of the run on ")
    begin = "BEGIN IMMEDIATE;" if database.dialect == "sqlite" else "BEGIN;"
    listed = statements(listing)
    assert (listed[0], listed[-1]) == (begin, "COMMIT;")
    # The reads the executors make to look at the tables, and savepoints, are not listed.
    assert not any(line.startswith(("SELECT", "PRAGMA table_info", "SAVEPOINT", "RELEASE")) for line in listed)
    assert "-- Apply app 0001_year (migrations/0001_year.py)" in listing
    assert "--   Update class Book (change year)" in listing
    assert "-- Data step, not run: fill() in migrations/0002_fill.py, line 9" in listing
    # Parameters are literals, as the database quotes them.
    inserts = [line for line in listed if line.startswith('INSERT INTO "velmora_migrations"')]
    assert [line.split("VALUES ('APP', NULL, ", 1)[1][:17] for line in inserts] == [
        "1, '0001_year.py'",
        "2, '0002_fill.py'",
    ]

    run_script(other_database, listing)
    app.run("migrate", "--skip-data")  # the listing runs no data step either
    assert store_as_listed(other_database.snapshot()) == store_as_listed(database.snapshot())
    assert database.rows("Book", "title", "year") == [("It's", 1965)]


def test_migrate_sql_lists_reverts_before_a_data_step_that_sees_them(tmp_path: Path, database: Database) -> None:
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.migration(
        "0001_note",
        "\n\ndef ahead(executor):\n    pass\n\n\ndef back(executor):\n"
        "    executor.execute('UPDATE \"Book\" SET \"year\" = ?', ('007',))\n\n\n"
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(ahead, back)]\n",
    )
    app.model(BOOK_V2)
    app.run("makemigrations", "--name", "year")
    app.run("migrate")

    # Reverting 0002 makes year text again before 0001's backward step writes text into it.
    listing = app.run("migrate", "--sql", "0").splitlines()
    retype = 'CAST("year" AS TEXT)' if database.dialect == "sqlite" else "TYPE text"
    first_retype = next(index for index, line in enumerate(listing) if retype in line)
    data_step = listing.index("-- Data step, not run: back() in migrations/0001_note.py, line 13")
    assert first_retype < data_step, "\n".join(listing)


@pytest.mark.parametrize(
    ("arguments", "all_applied", "expected"),
    [
        # 0000 is applied; 0001 not yet, listed forwards from the state 0000 leaves.
        (["sqlmigrate", "1"], False, {"sqlite": 'CAST("year" AS INTEGER)', "postgresql": 'TYPE bigint USING "year"'}),
        # All applied: 0000 is listed all the same, from the state before it.
        (["sqlmigrate", "0"], True, {"sqlite": 'CREATE TABLE "Book"', "postgresql": 'CREATE TABLE "Book"'}),
        # Backwards, whether applied or not.
        (["sqlmigrate", "1", "--backwards"], False, {"sqlite": 'CAST("year" AS TEXT)', "postgresql": "TYPE text"}),
        (["sqlmigrate", "0", "--backwards"], False, {"sqlite": 'DROP TABLE "Book"', "postgresql": 'DROP TABLE "Book"'}),
        (["sqlmigrate", "--module", "core", "0"], True, {"sqlite": 'TABLE "Setting"', "postgresql": 'TABLE "Setting"'}),
    ],
    ids=["forwards", "applied", "backwards", "backwards-applied", "core"],
)
def test_sqlmigrate_lists_one_migration_whatever_is_applied(
    tmp_path: Path, database: Database, arguments: list[str], all_applied: bool, expected: dict[str, str]
) -> None:
    app = library(tmp_path / "app", database)
    if all_applied:
        app.run("migrate", "--skip-data")
    before = database.snapshot()

    listing = app.run(*arguments)
    assert database.snapshot() == before
    headings = [line for line in listing.splitlines() if line.startswith(("-- Apply ", "-- Revert "))]
    number = int(arguments[-2] if arguments[-1] == "--backwards" else arguments[-1])
    module = "core" if "core" in arguments else "app"
    verb = "Revert" if "--backwards" in arguments else "Apply"
    assert len(headings) == 1 and headings[0].startswith(f"-- {verb} {module} {number:04d}_"), listing
    assert expected[database.dialect] in listing
    store = [line for line in statements(listing) if "velmora_migrations" in line]
    assert len(store) == 1 and store[0].startswith("DELETE" if verb == "Revert" else "INSERT")


def test_a_listing_that_fails_names_the_file_and_keeps_nothing(tmp_path: Path, database: Database) -> None:
    app = library(tmp_path / "app", database)
    before = database.snapshot()
    p = database.placeholder
    database.query(f'INSERT INTO "Book" ("title", "year") VALUES ({p}, {p})', ("Dune", "many"))
    changed = database.snapshot()
    assert changed != before
    error = app.fails("sqlmigrate", "1")
    assert error.startswith("migrations/0001_year.py: cannot change column Book.year"), error
    assert "'many'" in error
    assert database.snapshot() == changed


def test_a_listing_that_fails_after_a_data_step_says_the_step_did_not_run(tmp_path: Path, database: Database) -> None:
    # The values a retype cannot take are cleaned by a data step before it, which a listing skips.
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.run("migrate")
    p = database.placeholder
    database.query(f'INSERT INTO "Book" ("title", "year") VALUES ({p}, {p})', ("Dune", "many"))
    app.migration(
        "0001_clean",
        "\n\ndef clean(executor):\n    executor.execute('UPDATE \"Book\" SET \"year\" = NULL')\n\n\n"
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(clean)]\n",
    )
    app.model(BOOK_V2)
    app.run("makemigrations", "--name", "year")

    error = app.run("migrate", "--sql", status=2).splitlines()
    assert error[0] == (
        "velmora: note: the listing runs no data step, and 1 data step before the failure did not run: migrate runs "
        "them, and may not fail here"
    )
    assert error[1].startswith("velmora: error: migrations/0002_year.py: cannot change column Book.year"), error
    assert "Applying app 0002_year... done" in app.run("migrate")


def test_migrate_sql_on_a_new_database_makes_no_file(tmp_path: Path) -> None:
    app = App(tmp_path / "app", header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    assert not app.database.exists()  # makemigrations makes none
    listing = app.run("migrate", "--sql")
    assert 'CREATE TABLE IF NOT EXISTS "velmora_migrations"' in listing  # the store, made on first use
    assert 'CREATE TABLE "Book"' in listing
    assert not app.database.exists()
    assert app.run("sqlmigrate", "0", "--backwards").count('DROP TABLE "Book";') == 1
    assert not app.database.exists()
    assert app.run("migrate", "--sql", "--fake").count("(faked: only recorded, nothing runs)") == 1
    assert app.fails("sqlmigrate", "3") == (
        "migrations: no app migration is numbered 3; the last is 0 (0000_initial), and zero reverts them all"
    )


def test_migrate_sql_lists_the_store_following_a_renumbered_file(tmp_path: Path, database: Database) -> None:
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    empty = "\nclass Migration(migrations.Migration):\n    operations = []\n"
    app.migration("0001_b", empty)
    app.run("migrate")
    # A merged branch brings another 0001, which sorts first: the applied 0001_b becomes 0002_b.
    drop_book = "[migrations.DeleteClass(schema_type='USER', class_name='Book', old_schema={'title': 'Book'})]"
    app.migration("0001_a", empty.replace("[]", drop_book))
    app.run("makemigrations", "--merge")
    before = database.snapshot()

    listing = app.run("migrate", "--sql")
    assert database.snapshot() == before
    assert "-- Renumbered: app 0001_b is now 0002_b (its record follows the file)" in listing
    updates = [line for line in statements(listing) if line.startswith("UPDATE")]
    assert len(updates) == 1 and "SET number = 2, name = '0002_b.py'" in updates[0], listing
    assert "-- Apply app 0001_a (migrations/0001_a.py)" in listing
    assert 'DROP TABLE "Book";' in listing


# --- Progress -----------------------------------------------------------------------------------


def _read_until(master: int, wanted: str | None, seen: bytes = b"", timeout: float = 60) -> bytes:
    """What the command wrote, read until ``wanted`` shows (``None``: until it closed its output)."""
    deadline = time.monotonic() + timeout
    while (wanted is None or wanted.encode() not in seen) and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal's other end closed
                break
            if not chunk:
                break
            seen += chunk
    return seen


@pytest.mark.parametrize("terminal", [True, False], ids=["terminal", "pipe"])
def test_progress_shows_each_migration_as_it_happens(tmp_path: Path, database: Database, terminal: bool) -> None:
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.migration("0001_wait", WAIT)
    gate = tmp_path / "gate"
    app.env["GATE"] = str(gate)
    # The command's output goes to a terminal (a pseudo-terminal the test reads) or a pipe.
    master, slave = os.openpty() if terminal else os.pipe()
    process = subprocess.Popen(app.command("migrate"), cwd=app.root, env=app.env, stdout=slave, stderr=subprocess.PIPE)
    os.close(slave)
    try:
        deadline = time.monotonic() + 60
        while not Path(f"{gate}.running").exists() and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        assert Path(f"{gate}.running").exists(), process.communicate()
        # While the data step runs: the migrations done so far, each flushed, and on a terminal the
        # running one's heading; nothing is committed.
        waiting = "Applying app 0001_wait... " if terminal else "Applying app 0000_initial... done\n"
        seen = _read_until(master, waiting).decode().replace("\r\n", "\n")
        shown = "Applying core 0000_initial... done\nApplying app 0000_initial... done\n"
        assert seen == shown + ("Applying app 0001_wait... " if terminal else "")
        assert database.store() == []
        gate.touch()
        assert process.wait(timeout=60) == 0
        seen += _read_until(master, None).decode().replace("\r\n", "\n")
    finally:
        os.close(master)
    assert seen == migrate_output(
        "Applying core 0000_initial... done", "Applying app 0000_initial... done", "Applying app 0001_wait... done"
    )
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1)]


@pytest.mark.parametrize(
    ("option", "expected"),
    [
        ("-q", ""),
        (
            "-v",
            lines(
                "Applying app 0000_initial...",
                "  - Create class Book",
                "  done",
                "Applying app 0001_fill...",
                "  - Run data function fill",
                "  done",
                "OK, committed: 2 applied",
            ),
        ),
    ],
)
def test_quiet_and_verbose(tmp_path: Path, option: str, expected: str) -> None:
    app = App(tmp_path / "app", header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.migration("0001_fill", FILL)
    app.run("migrate", "--module", "core")
    assert app.run("migrate", option) == expected
    assert app.query('SELECT "title" FROM "Book"') == []
    assert app.query("SELECT type, number FROM velmora_migrations ORDER BY id") == [("CORE", 0), ("APP", 0), ("APP", 1)]
    # Errors still show, also with -q.
    app.migration("0002_broken", "\nraise ImportError('no module named shelves')\n")
    completed = app.completed("migrate", option, status=2)
    assert completed.stderr == lines("velmora: error: migrations/0002_broken.py: ImportError: no module named shelves")


@pytest.mark.parametrize(
    ("function", "reported"),
    [
        ("def broken(executor):\n    raise RuntimeError('the shelf fell')", "RuntimeError: the shelf fell"),
        # The data step's own pipe (a program it writes to has gone): no reader of ours went away.
        (
            "def broken(executor):\n    raise BrokenPipeError(32, 'Broken pipe')",
            "BrokenPipeError: [Errno 32] Broken pipe",
        ),
        # Functions whose body would not run when called: the step would do nothing, yet be recorded.
        (
            "async def broken(executor):\n    executor.execute('DELETE FROM \"Book\"')",
            "TypeError: the data step broken is asynchronous: it returned coroutine without running, and data "
            "steps are called without awaiting or iterating what they return; make it a plain function",
        ),
        (
            "def broken(executor):\n    yield executor.execute('DELETE FROM \"Book\"')",
            "TypeError: the data step broken is a generator: it returned generator without running, and data "
            "steps are called without awaiting or iterating what they return; make it a plain function",
        ),
    ],
    ids=["raises", "own-pipe", "async", "generator"],
)
def test_a_failed_run_says_what_failed_and_that_nothing_is_kept(
    tmp_path: Path, database: Database, function: str, reported: str
) -> None:
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.migration(
        "0001_broken",
        f"\n\n{function}\n\n\n"
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(broken)]\n",
    )
    completed = app.completed("migrate", status=2)
    assert completed.stdout == lines(
        "Applying core 0000_initial... done",
        "Applying app 0000_initial... done",
        "Applying app 0001_broken... failed",
        "Rolled back: nothing of this run is applied.",
    )
    assert completed.stderr == lines(f"velmora: error: migrations/0001_broken.py: {reported}")
    assert database.store() == []


def test_a_data_step_that_ends_the_transaction_is_not_reported_as_rolled_back(
    tmp_path: Path, database: Database
) -> None:
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.migration(
        "0001_commits",
        "\n\ndef commits(executor):\n"
        "    executor.execute('INSERT INTO \"Book\" (\"title\") VALUES (?)', ('kept',))\n"
        "    from velmora_data.database import get_connection\n"
        "    get_connection().commit()\n\n\n"
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(commits)]\n",
    )
    completed = app.completed("migrate", status=2)
    assert completed.stdout == lines(
        "Applying core 0000_initial... done",
        "Applying app 0000_initial... done",
        "Applying app 0001_commits... failed",
        "Not rolled back: the run's transaction had been ended; what ran before may be kept.",
    )
    assert completed.stderr == lines(
        "velmora: error: migrations/0001_commits.py: TransactionEndedError: the run's transaction was ended by the "
        "data step commits (by a commit or rollback on the database connection, which must be left to the run, or "
        "a lost connection): the work before that may be committed; check the database before running again"
    )
    # What the commit took is kept; the data step's own migration is not recorded as applied.
    assert database.store() == [("CORE", 0), ("APP", 0)]
    assert database.rows("Book", "title") == [("kept",)]


def test_a_reader_that_goes_away_does_not_stop_the_run(tmp_path: Path) -> None:
    app = App(tmp_path / "app", header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    # The reader has gone before the first line.
    closed_reader = (
        "import os, sys\n"
        "reader, writer = os.pipe()\n"
        "os.close(reader)\n"
        "sys.stdout = os.fdopen(writer, 'w', buffering=1)\n"
        "from velmora.cli import main\n"
        "print(main(sys.argv[1:]), file=sys.stderr)\n"
    )
    for command in (["migrate"], ["migrate", "--sql"]):
        shown = subprocess.run(
            [sys.executable, "-c", closed_reader, *command], cwd=app.root, env=app.env, capture_output=True, text=True
        )
        assert (shown.returncode, shown.stderr) == (0, "0\n")
    # The run went on to its commit.
    assert app.query("SELECT type, number FROM velmora_migrations ORDER BY id") == [("CORE", 0), ("APP", 0)]


# --- The working folder -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "command",
    [["migrate"], ["migrate", "--sql"], ["migrate", "zero"], ["makemigrations"], ["sqlmigrate", "0"]],
)
def test_no_database_is_made_in_a_folder_that_is_no_application(tmp_path: Path, command: list[str]) -> None:
    app = App(tmp_path / "elsewhere")
    app.models.rmdir()
    error = app.fails(*command)
    assert error == (
        f"{app.root}: no models/ or migrations/ folder here, so this is no application's folder and no database is "
        "made in it: run velmora in the application's folder, or give --database (and --migrations, --models)"
    )
    assert list(app.root.iterdir()) == []


@pytest.mark.parametrize(
    ("setting", "variables"),
    [
        (["--database", "velmora.sqlite3"], {}),
        ([], {"VELMORA_DATABASE": "velmora.sqlite3"}),
        (["--migrations", "db/migrations"], {}),
        ([], {}),  # an application's folder: it has migrations/
    ],
    ids=["option", "variable", "migrations-given", "migrations-folder"],
)
def test_a_database_is_made_where_it_is_asked_for(
    tmp_path: Path, setting: list[str], variables: dict[str, str]
) -> None:
    app = App(tmp_path / "elsewhere")
    app.models.rmdir()
    if not setting and not variables:
        app.migrations.mkdir()
    assert app.run("migrate", *setting, **variables) == migrate_output("Applying core 0000_initial... done")
    assert app.query("SELECT type, number FROM velmora_migrations") == [("CORE", 0)]


def test_commands_that_make_no_database_run_anywhere(tmp_path: Path) -> None:
    app = App(tmp_path / "elsewhere")
    app.models.rmdir()
    assert app.run("showmigrations") == lines("core", " [ ] 0000_initial", "app", " (no migrations)")
    assert app.run("migrate", "--plan").startswith("Planned operations:\n  Apply core 0000_initial\n")
    assert app.run("migrate", "--check", status=1).startswith("Pending migrations:\n")
    assert list(app.root.iterdir()) == []


BOOK_PAGES = {"title": "Book", "properties": {"title": {"type": "string"}, "year": {"type": "string"}, "pages": {}}}
# What keeps the column pages from being dropped: an index on SQLite (the executor refuses to drop
# an indexed column, as SQLite does), a view over it on PostgreSQL (the server refuses).
KEEPS_PAGES = {
    "sqlite": 'CREATE INDEX book_pages ON "Book" ("pages")',
    "postgresql": 'CREATE VIEW book_pages AS SELECT "pages" FROM "Book"',
}


def test_a_revert_whose_change_fails_is_reported_failed_and_rolled_back(tmp_path: Path, database: Database) -> None:
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.model(BOOK_PAGES)
    app.run("makemigrations")
    app.model({"title": "Shelf", "properties": {"label": {"type": "string"}}})
    app.run("makemigrations")
    app.run("migrate")
    database.query(KEEPS_PAGES[database.dialect])
    before = (database.tables(), database.columns("Book"))

    # Reverts are carried out together after the pass: 0002's drop is made, 0001's fails, and
    # 0000's never runs.
    completed = app.completed("migrate", "zero", status=2)
    assert completed.stdout == lines(
        "Reverting app 0002_create_class_shelf... done",
        "Reverting app 0001_update_class_book... failed",
        "Rolled back: nothing of this run is applied.",
    )
    assert completed.stderr.startswith("velmora: error: migrations/0001_update_class_book.py: ")
    assert (database.tables(), database.columns("Book")) == before
    assert database.store() == [("CORE", 0), ("APP", 0), ("APP", 1), ("APP", 2)]


def test_a_run_whose_first_migration_fails_says_it_is_rolled_back(tmp_path: Path, database: Database) -> None:
    app = App(tmp_path / "app", database, header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.run("migrate")
    app.migration(
        "0001_broken",
        "\n\ndef broken(executor):\n    raise RuntimeError('the archive is offline')\n\n\n"
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(broken)]\n",
    )
    completed = app.completed("migrate", status=2)
    assert completed.stdout == lines(
        "Applying app 0001_broken... failed", "Rolled back: nothing of this run is applied."
    )
    assert database.store() == [("CORE", 0), ("APP", 0)]


@pytest.mark.parametrize(
    ("change", "left"),
    [
        ("os.remove(path)", None),
        ("os.rename(path, path + '.moved')", "moved"),
        ("sqlite3.connect(path + '.new').close(); os.replace(path + '.new', path)", "replaced"),
    ],
    ids=["deleted", "moved", "replaced"],
)
def test_a_database_file_deleted_or_replaced_during_the_run_fails_it_before_the_commit(
    tmp_path: Path, change: str, left: str | None
) -> None:
    app = App(tmp_path / "app", header=HEADER)
    app.model(BOOK)
    app.run("makemigrations")
    app.run("migrate")
    app.migration(
        "0001_away",
        "\nimport sqlite3\n\n\ndef away(executor):\n"
        "    executor.execute('INSERT INTO \"Book\" (\"title\") VALUES (?)', ['Dune'])\n"
        f"    path = 'velmora.sqlite3'\n    {change}\n\n\n"
        "class Migration(migrations.Migration):\n    operations = [migrations.MigrateData(away)]\n",
    )
    before = app.dump()
    completed = app.completed("migrate", status=2)
    assert completed.stdout == lines("Applying app 0001_away... done", "Rolled back: nothing of this run is applied.")
    assert completed.stderr == lines(
        "velmora: error: velmora.sqlite3: the database file was deleted or replaced while the run was open; "
        "nothing was committed to it"
    )
    if left is None:
        assert not app.database.exists()
    elif left == "moved":
        # The file the run had open holds what it held before the run.
        assert app.dump(app.database.with_name("velmora.sqlite3.moved")) == before
    else:
        assert app.dump() == []
