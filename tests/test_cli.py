"""The command line, run as a user runs it: ``python -m velmora`` in an application folder."""

import sqlite3
import subprocess
import sys
from contextlib import closing
from pathlib import Path

import pytest
from support.app import MIGRATION_HEADER, App, lines, migrate_output

AUTHOR = {"title": "Author", "properties": {"name": {"type": "string"}}}
BOOK = {"title": "Book", "properties": {"title": {"type": "string"}, "year": {"type": "string"}, "notes": {}}}
BOOK_V2 = {"title": "Book", "properties": {"title": {"type": "string"}, "year": {"type": "integer"}, "isbn": {}}}


@pytest.fixture
def app(tmp_path: Path) -> App:
    app = App(tmp_path / "library", header=MIGRATION_HEADER)
    app.model(AUTHOR)
    app.model(BOOK)
    return app


def test_make_migrate_change_and_migrate_back(app: App) -> None:
    assert app.run("makemigrations") == lines(
        "Created migrations/0000_initial.py", "  - Create class Author", "  - Create class Book"
    )
    assert app.run("makemigrations") == lines("No changes detected")
    assert app.run("migrate") == migrate_output(
        "Applying core 0000_initial... done", "Applying app 0000_initial... done"
    )
    assert app.run("migrate") == lines("No migrations to apply.")
    app.query("SELECT 1")  # the database exists
    with closing(sqlite3.connect(app.root / "velmora.sqlite3")) as connection, connection:
        connection.execute("INSERT INTO Book (id, title, year, notes) VALUES (5, 'Dune', '1965', 'first')")

    app.model(BOOK_V2)
    assert app.run("makemigrations") == lines(
        "Created migrations/0001_update_class_book.py",
        "  - Update class Book (add isbn; remove notes; change year)",
        # Both untyped: without a terminal or --rename, a possible rename is only pointed out.
        "Warning: Book.notes may have been renamed to Book.isbn; as written, migrating drops notes with its values "
        "and adds isbn empty (give --rename Book.notes=isbn to keep them)",
        "Warning: migrating drops column Book.notes and every value in it",
    )
    assert app.run("migrate") == migrate_output("Applying app 0001_update_class_book... done")
    # The row survives the rebuild; its year is an integer now.
    assert app.query("SELECT id, title, year, typeof(year), isbn FROM Book") == [(5, "Dune", 1965, "integer", None)]
    assert app.run("showmigrations") == lines(
        "core", " [X] 0000_initial", "app", " [X] 0000_initial", " [X] 0001_update_class_book"
    )

    # Migration 0 is the target, so it stays applied.
    assert app.run("migrate", "0") == migrate_output("Reverting app 0001_update_class_book... done")
    assert app.query("SELECT id, title, year, typeof(year), notes FROM Book") == [(5, "Dune", "1965", "text", None)]
    assert app.run("migrate", "zero") == migrate_output("Reverting app 0000_initial... done")
    assert app.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name") == [
        ("Setting",),
        ("velmora_migrations",),
    ]
    assert app.run("showmigrations") == lines(
        "core", " [X] 0000_initial", "app", " [ ] 0000_initial", " [ ] 0001_update_class_book"
    )


def test_check_and_dry_run_write_nothing(app: App) -> None:
    assert app.run("makemigrations", "--check", status=1) == lines(
        "Changes detected; would create migrations/0000_initial.py", "  - Create class Author", "  - Create class Book"
    )
    dry = app.run("makemigrations", "--dry-run", "--name", "start")
    assert dry.startswith(lines("Would create migrations/0000_start.py", "  - Create class Author"))
    assert 'class_name="Book"' in dry and "class Migration(migrations.Migration):" in dry
    assert not (app.root / "migrations").exists()

    app.run("makemigrations")
    assert app.run("makemigrations", "--check") == lines("No changes detected")


def test_data_migration_is_written_empty_and_runs(app: App) -> None:
    app.run("makemigrations")
    created = app.run("makemigrations", "--data", "--name", "fill")
    assert created == lines("Created migrations/0001_fill.py", "  - Run data function forward")
    assert app.run("migrate", "--skip-data").endswith(
        lines("Applying app 0001_fill... done, data step skipped", "OK, committed: 3 applied")
    )


def contrib_package(app: App, name: str, *numbers: int) -> None:
    (app.root / name).mkdir()
    (app.root / name / "__init__.py").write_text("")
    for number in numbers:
        app.migration(
            f"{number:04d}_step",
            "\nclass Migration(migrations.Migration):\n    operations = [migrations.CreateClass("
            f"schema_type=SchemaTypes.CONTRIB, class_name='{name}{number}',"
            f" new_schema={{'title': '{name}{number}'}})]\n",
            folder=f"{name}/migrations",
        )


@pytest.mark.parametrize(
    "target",
    [[], ["0"], ["zero"], ["--module", "contrib", "0"], ["--module", "contrib", "zero"], ["--module", "core", "zero"]],
)
def test_plan_lists_what_migrate_then_does(app: App, target: list[str]) -> None:
    contrib_package(app, "lending", 0, 1)
    contrib_package(app, "reviews", 0)
    app.env["VELMORA_CONTRIBS"] = "lending,reviews"
    app.run("makemigrations")
    app.migration("0001_nothing", "\nclass Migration(migrations.Migration):\n    operations = []\n")
    if target:
        app.run("migrate")
    before = app.snapshot()

    plan = app.run("migrate", *target, "--plan")
    assert app.snapshot() == before  # nothing ran
    assert plan.startswith("Planned operations:\n")
    planned = [line.strip() for line in plan.splitlines()[1:] if not line.strip().startswith(("- ", "! "))]
    done = app.run("migrate", *target).splitlines()[:-1]  # before the final OK
    expected = [line.replace("Apply ", "Applying ").replace("Revert ", "Reverting ") + "... done" for line in planned]
    assert expected == done
    assert app.run("migrate", *target, "--plan") == lines("No planned migration operations.")


def test_plan_shows_operations_and_their_reverts(app: App) -> None:
    app.run("makemigrations")
    assert app.run("migrate", "--plan") == lines(
        "Planned operations:",
        "  Apply core 0000_initial",
        "      - Create class Setting",
        "  Apply app 0000_initial",
        "      - Create class Author",
        "      - Create class Book",
    )
    app.run("migrate")
    assert app.run("migrate", "zero", "--plan") == lines(
        "Planned operations:",
        "  Revert app 0000_initial",
        "      - Delete class Book",
        "        ! drops table Book and every row in it",
        "      - Delete class Author",
        "        ! drops table Author and every row in it",
    )


def test_fake_records_without_touching_tables(app: App) -> None:
    app.run("makemigrations")
    assert app.run("migrate", "--fake") == migrate_output(
        "Applying core 0000_initial... done",  # modules before the target one run for real
        "Applying app 0000_initial... faked",
    )
    tables = "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"
    assert app.query(tables) == [("Setting",), ("velmora_migrations",)]
    assert app.run("showmigrations").endswith(lines("app", " [X] 0000_initial"))

    assert app.run("migrate", "zero", "--fake") == migrate_output("Reverting app 0000_initial... faked")
    assert app.run("migrate") == migrate_output("Applying app 0000_initial... done")
    assert app.query(tables) == [("Author",), ("Book",), ("Setting",), ("velmora_migrations",)]


def test_a_failing_data_migration_changes_nothing(app: App) -> None:
    app.run("makemigrations")
    app.run("migrate")
    with closing(sqlite3.connect(app.root / "velmora.sqlite3")) as connection, connection:
        connection.execute("INSERT INTO Author (name) VALUES ('Herbert')")
    app.model(BOOK_V2)
    app.run("makemigrations")  # 0001 changes Book
    app.migration(
        "0002_fill",
        "\n\ndef forward(executor):\n"
        "    executor.connection.execute(\"INSERT INTO Author (name) VALUES ('Ghost')\")\n"
        "    raise RuntimeError('the archive is offline')\n\n\n"
        "class Migration(migrations.Migration):\n"
        "    operations = [\n"
        "        migrations.CreateClass(\n"
        "            schema_type=SchemaTypes.USER, class_name='Shelf', new_schema={'title': 'Shelf'}\n"
        "        ),\n"
        "        migrations.MigrateData(forward),\n"
        "    ]\n",
    )
    before = app.snapshot()

    error = app.run("migrate", status=2)
    assert error == lines("velmora: error: migrations/0002_fill.py: RuntimeError: the archive is offline")
    assert app.snapshot() == before

    traced = app.run("migrate", "--traceback", status=2)
    assert "Traceback (most recent call last)" in traced and 'migrations/0002_fill.py", line' in traced
    assert traced.endswith(error)


@pytest.mark.parametrize("folder", ["migrations", "lending/migrations"])
def test_two_migrations_with_one_number_are_refused(app: App, folder: str) -> None:
    contrib_package(app, "lending", 0)
    body = "\nclass Migration(migrations.Migration):\n    operations = []\n"
    app.migration("0001_first", body, folder=folder)
    app.migration("0001_second", body, folder=folder)
    for command in (["migrate"], ["makemigrations"], ["showmigrations"], ["migrate", "--plan"]):
        assert app.run("--contrib", "lending", *command, status=2) == lines(
            f"velmora: error: {folder}/0001_second.py: migration number 1 is used by {folder}/0001_first.py too "
            "(two branches merged?); renumber one of them: velmora makemigrations --merge does it"
        )
    assert not (app.root / "velmora.sqlite3").exists()
    assert app.run("--contrib", "lending", "makemigrations", "--merge") == lines(
        f"Renumbered {folder}/0001_second.py to {folder}/0002_second.py"
    )
    assert app.run("--contrib", "lending", "migrate", "--plan").count("0002_second") == 1


@pytest.mark.parametrize(
    ("content", "problem"),
    [
        ('{"title": "Book", "properties": {', "invalid JSON at line 1, column 34: Expecting property name"),
        ('{"title": "Book", "required": "title"}', "/required: 'title' is not of type 'array'"),
    ],
)
def test_a_malformed_schema_file_is_named(app: App, content: str, problem: str) -> None:
    (app.root / "models" / "Book.json").write_text(content)
    error = app.run("makemigrations", status=2)
    assert error.startswith(f"velmora: error: models/Book.json: {problem}")
    assert error.count("\n") == 1 and "Traceback" not in error
    assert not (app.root / "migrations").exists()


def test_settings_come_from_options_then_environment_then_defaults(app: App) -> None:
    (app.root / "models").rename(app.root / "schemas")
    app.env["VELMORA_MODELS_PATH"] = "schemas"
    app.env["VELMORA_DATABASE"] = "from-env.sqlite3"
    app.run("--migrations", "db/migrations", "makemigrations")
    assert (app.root / "db" / "migrations" / "0000_initial.py").exists()

    # Options win over the environment, before or after the command.
    app.run("migrate", "--migrations", "db/migrations", "--database", "option.sqlite3")
    assert app.query("SELECT number, type FROM velmora_migrations", "option.sqlite3") == [(0, "CORE"), (0, "APP")]
    assert app.run("--migrations", "db/migrations", "showmigrations").endswith(lines("app", " [ ] 0000_initial"))
    assert app.query("SELECT name FROM sqlite_master", "from-env.sqlite3") == []


@pytest.mark.parametrize(
    ("body", "problem"),
    [
        (
            "\nclass Migration(migrations.Migration):\n    operations = [migrations.CreateClass("
            "schema_type=SchemaTypes.USER, class_name='Bad\\x00Name', new_schema={'title': 'Bad'})]\n",
            "class name 'Bad\\x00Name' holds a NUL character",
        ),
        ("\nclass Migration(migrations.Migration)\n    operations = []\n", "line 4: expected ':'"),
        ("\nraise ImportError('no module named shelves')\n", "ImportError: no module named shelves"),
    ],
)
def test_an_error_in_a_migration_names_its_file(app: App, body: str, problem: str) -> None:
    app.run("makemigrations")
    app.migration("0001_broken", body)
    assert app.run("migrate", status=2).startswith(f"velmora: error: migrations/0001_broken.py: {problem}")
    assert app.query("SELECT name FROM sqlite_master") == []


@pytest.mark.parametrize(
    ("earlier", "options"),
    [
        ([], []),  # the first migration: 0000_initial
        ([["makemigrations"]], []),  # a later one, named after its first operation
        ([["makemigrations"]], ["--name", "isbn"]),
        ([["makemigrations"]], ["--data", "--name", "fill"]),
        ([["makemigrations"]], ["--data"]),  # a random label: only the number and the text are known
    ],
    ids=["first", "later", "named", "data-named", "data"],
)
def test_a_dry_run_shows_the_file_makemigrations_then_writes(
    app: App, earlier: list[list[str]], options: list[str]
) -> None:
    for command in earlier:
        app.run(*command)
    app.model(BOOK_V2)
    dry = app.run("makemigrations", "--dry-run", *options)
    heading, _, text = dry.partition("\n\n")
    planned = heading.splitlines()[0].removeprefix("Would create ")
    created = app.run("makemigrations", *options).splitlines()[0].removeprefix("Created ")
    if "--data" in options and "--name" not in options:
        assert planned[: len("migrations/0001_")] == created[: len("migrations/0001_")]
    else:
        assert planned == created
    assert (app.root / created).read_text(encoding="utf-8") == text


def test_migrate_check_lists_what_is_pending_and_touches_nothing(app: App) -> None:
    app.run("makemigrations")
    before = app.snapshot()
    assert app.run("migrate", "--check", status=1) == lines(
        "Pending migrations:", "  Apply core 0000_initial", "  Apply app 0000_initial"
    )
    assert app.snapshot() == before
    app.run("migrate")
    assert app.run("migrate", "--check") == lines("No migrations to apply.")
    assert app.run("migrate", "zero", "--check", status=1) == lines("Pending migrations:", "  Revert app 0000_initial")


def test_version_a_closed_pipe_and_a_database_folder_that_is_not_there(app: App) -> None:
    assert app.run("--version").startswith("velmora ")
    # The version is looked up only for --version: reading package metadata is slow.
    parsing = (
        "import sys\n"
        "from velmora.cli.parser import build_parser\n"
        "build_parser().parse_args(['showmigrations'])\n"
        "assert 'importlib.metadata' not in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", parsing], check=True, timeout=60)
    app.run("makemigrations")
    app.run("migrate")
    # The reader has gone before the first line: the command ends quietly, with status 0.
    closed_reader = (
        "import os, sys\n"
        "reader, writer = os.pipe()\n"
        "os.close(reader)\n"
        "sys.stdout = os.fdopen(writer, 'w', buffering=1)\n"
        "from velmora.cli import main\n"
        "print(main(['showmigrations']), file=sys.stderr)\n"
    )
    shown = subprocess.run(
        [sys.executable, "-c", closed_reader], cwd=app.root, env=app.env, capture_output=True, text=True, check=True
    )
    assert shown.stderr == "0\n"
    error = app.run("migrate", "--database", "missing/velmora.sqlite3", status=2)
    assert error == lines(
        "velmora: error: missing/velmora.sqlite3: the folder of the database does not exist: make it first, or give "
        "another --database"
    )
    assert not (app.root / "missing").exists()


def test_a_record_keeps_the_hash_of_the_content_that_was_applied(app: App) -> None:
    # A data step that edits its own file while it runs: the edit did not run, so the next
    # migrate tells that the file changed since it was applied.
    app.migration(
        "0000_notes",
        "from pathlib import Path\n\n\n"
        "def forward(executor):\n"
        "    path = Path('migrations/0000_notes.py')\n"
        "    path.write_text(path.read_text() + '# edited while it was applied\\n')\n\n\n"
        "class Migration(migrations.Migration):\n"
        "    operations = [migrations.MigrateData(forward)]\n",
    )
    assert app.run("migrate") == migrate_output("Applying core 0000_initial... done", "Applying app 0000_notes... done")
    process = app.start("migrate")
    out, err = process.communicate(timeout=120)
    assert (process.returncode, out) == (0, lines("No migrations to apply."))
    assert err == lines(
        "velmora: warning: migrations/0000_notes.py: changed since it was applied; the change is not applied "
        "(restore the file as it was applied, then make a new migration for the change)"
    )



@pytest.mark.parametrize("disabled_before", [False, True], ids=["collector-on", "collector-off"])
def test_the_program_imports_the_command_line_without_collecting(disabled_before: bool) -> None:
    # The imports make what lives as long as the process: no collection walks it, it is frozen
    # once imported, and the collector is on for the command only if it was on before.
    script = (
        "import gc, sys\n"
        f"if {disabled_before}: gc.disable()\n"
        "collections = []\n"
        "def importing():\n"
        "    return getattr(sys.modules.get('velmora.cli.entry_point'), 'run', None) is None\n"
        "gc.callbacks.append(lambda phase, info: phase == 'start' and importing() and collections.append(info))\n"
        "sys.argv = ['velmora', '--version']\n"
        "from velmora.program import run\n"
        "try:\n"
        "    run()\n"
        "except SystemExit:\n"
        "    pass\n"
        "print(len(collections), gc.isenabled(), gc.get_freeze_count() > 0)\n"
    )
    finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert finished.stdout.split()[-3:] == ["0", str(not disabled_before), "True"]
