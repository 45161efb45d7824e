"""Bad input gives one clear error and writes nothing: not a migration file, not a migration
folder, not a schema, not a database, a hostile name, a disk that fills up.

Every case starts from an application whose first migration is applied and whose tables hold
rows, and compares every file of the folder and a full dump of the database before and after.
"""

from __future__ import annotations

import errno
import io
import os
import shutil
import sqlite3
import subprocess
import sys
from collections.abc import Callable, Iterator
from contextlib import closing, redirect_stderr
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
from support.app import App, dump
from support.reliability import MIGRATION_HEADER, create_class, migration_source, new_app, schema

from velmora import cli
from velmora.configs.main import settings
from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor
from velmora.migration.file_migration_store import FileMigrationStore
from velmora.migration.revision_catalog import MigrationsLoader
from velmora.migration.revision_planner import FileMigrationGenerator
from velmora.migration.revision_runner import FileMigrationExecutorManager
from velmora.migration.revision_scribe import FileMigrationWriter
from velmora.migration.schemas_loaders import JsonFolderSchemaLoader, SchemaFileError
from velmora_data.locks import migration_lock

AUTHOR = schema("Author", name="string")
BOOK = schema("Book", title="string")
INITIAL = migration_source(create_class("Author", name="string"), create_class("Book", title="string"))
# Quoted, any name is only a name; one with a NUL character no database can hold.
HOSTILE = 'Evil\x00"; DROP TABLE Book; --'
NUL_REFUSED = "holds a NUL character, which no table or column name can hold"
EMPTY = migration_source()
FILL_SHELF = "def fill(executor):\n    executor.connection.execute(\"INSERT INTO Shelf (label) VALUES ('A')\")\n"


def base_app(root: Path) -> App:
    """Author and Book, as migration 0000 (applied, with rows) and as the current schema files."""
    app = new_app(root)
    app.model(AUTHOR)
    app.model(BOOK)
    app.migration("0000_initial", INITIAL)
    app.run("migrate")
    with closing(sqlite3.connect(app.database)) as connection, connection:
        connection.execute("INSERT INTO Author (name) VALUES ('Herbert')")
        connection.execute("INSERT INTO Book (title) VALUES ('Dune')")
    return app


@pytest.fixture
def app(tmp_path: Path) -> App:
    return base_app(tmp_path / "library")


# --- Through the command line ------------------------------------------------------------------


@dataclass(frozen=True)
class Case:
    id: str
    setup: Callable[[App], object]
    command: list[str]
    #: The start of the one line of error, after "velmora: error: ".
    error: str


def replace_with_file(path: Path) -> None:
    shutil.rmtree(path)
    path.write_text("not a folder\n")


def junk_database(app: App) -> Path:
    path = app.root / "junk.sqlite3"
    path.write_bytes(b"these are not the pages of a database\n" * 200)
    return path


CASES = [
    Case(
        "name-not-a-number",
        lambda app: app.migration("add_shelves", EMPTY),
        ["migrate"],
        "migrations/add_shelves.py: not a migration file: its name must start with its number",
    ),
    Case(
        "init-file",
        lambda app: app.migration("__init__", ""),
        ["migrate"],
        "migrations/__init__.py: not a migration file",
    ),
    Case(
        "syntax-error",
        lambda app: app.migration("0001_broken", MIGRATION_HEADER + "\nclass Migration(migrations.Migration)\n"),
        ["migrate"],
        "migrations/0001_broken.py: line 7: expected ':'",
    ),
    Case(
        "no-migration-class",
        lambda app: app.migration("0001_empty", MIGRATION_HEADER + "\nMIGRATION = None\n"),
        ["migrate"],
        "migrations/0001_empty.py: defines no Migration class",
    ),
    Case(
        "migration-not-a-class",
        lambda app: app.migration("0001_odd", MIGRATION_HEADER + "\nMigration = 'CreateClass'\n"),
        ["migrate"],
        "migrations/0001_odd.py: Migration must be a class, not str",
    ),
    Case(
        "operations-not-iterable",
        lambda app: app.migration("0001_odd", EMPTY.replace("operations = [\n    ]", "operations = 5")),
        ["migrate"],
        "migrations/0001_odd.py: Migration.operations must be a list of operations, not int",
    ),
    Case(
        "hostile-class-in-a-migration-file",
        lambda app: app.migration("0001_evil", migration_source(create_class(HOSTILE))),
        ["migrate"],
        f"migrations/0001_evil.py: class name {HOSTILE!r} {NUL_REFUSED}",
    ),
    Case(
        "label-leaving-the-folder",
        lambda app: app.model(schema("Shelf")),
        ["makemigrations", "--name", "../x"],
        "invalid migration name '../x': it must not contain a path separator",
    ),
    Case(
        "label-naming-another-folder",
        lambda app: app.model(schema("Shelf")),
        ["makemigrations", "--name", "/tmp/x"],
        "invalid migration name '/tmp/x': it must not contain a path separator",
    ),
    Case(
        "title-with-a-nul",
        lambda app: app.model(schema(HOSTILE), name="Evil"),
        ["makemigrations"],
        f"models/Evil.json: class name {HOSTILE!r} {NUL_REFUSED}",
    ),
    Case(
        "hostile-property",
        lambda app: app.model(schema("Book", title="string", **{'x\x00" TEXT); DROP TABLE Author; --': "string"})),
        ["makemigrations"],
        "models/Book.json: class 'Book': property name 'x\\x00\" TEXT); DROP TABLE Author; --' holds a NUL character",
    ),
    Case(
        "malformed-schema-json",
        lambda app: app.model('{"title": "Book", "properties": {', name="Book"),
        ["makemigrations"],
        "models/Book.json: invalid JSON at line 1",
    ),
    Case(
        "schema-not-an-object",
        lambda app: app.model("[1, 2]", name="Book"),
        ["makemigrations"],
        "models/Book.json: a class schema must be a JSON object, not list",
    ),
    Case(
        "schema-folder-is-a-file",
        lambda app: replace_with_file(app.models),
        ["makemigrations"],
        "models: schema folder is not a directory",
    ),
    Case(
        "migrations-folder-is-a-file",
        lambda app: (app.root / "elsewhere").write_text("not a folder\n"),
        ["migrate", "--migrations", "elsewhere"],
        "elsewhere: migrations folder is not a directory",
    ),
    Case(
        "schema-number-past-the-digit-limit",
        lambda app: app.model('{"title": "Book", "properties": {"n": {"maximum": 1%s}}}' % ("0" * 4300), name="Book"),
        ["makemigrations"],
        "models/Book.json: cannot read the JSON: Exceeds the limit (4300 digits) for integer string conversion",
    ),
    Case(
        # The writer's temporary file is named after the migration file: the error names the latter.
        "migration-name-too-long",
        lambda app: None,
        ["makemigrations", "--data", "--name", "n" * 250],
        f"migrations/0001_{'n' * 250}.py: File name too long",
    ),
    *(
        Case(
            f"database-not-sqlite-{command[0]}",
            junk_database,
            [*command, "--database", "junk.sqlite3"],
            "junk.sqlite3: file is not a database",
        )
        for command in (["migrate"], ["makemigrations"], ["showmigrations"], ["migrate", "--plan"])
    ),
]


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.id)
def test_bad_input_through_the_command_line(app: App, case: Case) -> None:
    case.setup(app)
    before = app.state()
    assert app.fails(*case.command).startswith(case.error)
    assert app.state() == before


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads a folder whatever its mode; see the simulated case")
def test_an_unreadable_migrations_folder(app: App) -> None:
    before = app.state()
    app.migrations.chmod(0)
    try:
        assert app.fails("migrate") == "migrations: Permission denied"
    finally:
        app.migrations.chmod(0o755)
    assert app.state() == before


def run_main(monkeypatch: pytest.MonkeyPatch, app: App, *argv: str) -> tuple[int, str]:
    """The command line in this process, in the application's folder; returns status and stderr."""
    monkeypatch.chdir(app.root)
    monkeypatch.setattr(sys, "path", list(sys.path))
    for name in ("migrations_root_path", "models_path", "database_path", "CONTRIBS"):
        monkeypatch.setattr(settings, name, getattr(settings, name))
    settings.migrations_root_path = app.migrations
    settings.models_path = app.models
    settings.database_path = app.database
    error = io.StringIO()
    with redirect_stderr(error):
        status = cli.main(list(argv), out=io.StringIO())
    return status, error.getvalue()


def test_an_unreadable_migrations_folder_simulated(app: App, monkeypatch: pytest.MonkeyPatch) -> None:
    before = app.state()
    iterdir = Path.iterdir

    def refuse(path: Path) -> Iterator[Path]:
        if path.absolute() == app.migrations.absolute():
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))
        return iterdir(path)

    with monkeypatch.context() as patched:
        patched.setattr(Path, "iterdir", refuse)
        for command in (["migrate"], ["makemigrations"], ["showmigrations"]):
            assert run_main(patched, app, *command) == (2, "velmora: error: migrations: Permission denied\n")
    assert app.state() == before


def test_a_read_only_postgresql_database_is_named_not_the_migration(app: App, postgres_database: str) -> None:
    from urllib.parse import quote

    app.migration(
        "0001_shelves",
        migration_source(
            create_class("Shelf", label="string"),
            "migrations.MigrateData(fill)",
            functions=FILL_SHELF,
        ),
    )
    # A server (or a standby) that runs every transaction read-only.
    url = postgres_database.replace("options=", "options=" + quote("-cdefault_transaction_read_only=on "))
    error = app.fails("migrate", "--database-url", url)
    assert error == f"{url}: cannot execute CREATE TABLE in a read-only transaction"


# --- A disk that fills up ----------------------------------------------------------------------


@pytest.fixture(scope="module")
def can_mount_tmpfs(tmp_path_factory: pytest.TempPathFactory) -> bool:
    probe = tmp_path_factory.mktemp("probe")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(probe)], capture_output=True)
    if mounted.returncode == 0:
        subprocess.run(["umount", str(probe)], check=True)
    return mounted.returncode == 0


@pytest.fixture
def tiny_disk(tmp_path: Path, can_mount_tmpfs: bool) -> Iterator[Path]:
    """A 64 KiB file system; tests fill it up with ``fill``."""
    if not can_mount_tmpfs:
        pytest.skip("this machine does not let the tests mount a small tmpfs; see the simulated write error")
    disk = tmp_path / "disk"
    disk.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(disk)], check=True)
    try:
        yield disk
    finally:
        subprocess.run(["umount", str(disk)], check=True)


def fill(disk: Path, leave: int) -> None:
    """Take all the disk's free space but ``leave`` bytes."""
    free = os.statvfs(disk)
    (disk / "filler").write_bytes(b"\0" * max(0, free.f_bavail * free.f_frsize - leave))


def test_a_disk_that_fills_up_while_a_migration_is_written(app: App, tiny_disk: Path) -> None:
    migrations = tiny_disk / "migrations"
    shutil.copytree(app.migrations, migrations)
    for number in range(12):
        app.model(schema(f"Shelf{number}", **{f"column{column}": "string" for column in range(12)}))
    fill(tiny_disk, leave=4096)
    before = app.state(), sorted(migrations.iterdir()), (migrations / "0000_initial.py").read_bytes()

    assert app.fails("makemigrations", "--migrations", str(migrations)) == f"{migrations}: No space left on device"
    # No truncated migration and no temporary file is left behind.
    assert (app.state(), sorted(migrations.iterdir()), (migrations / "0000_initial.py").read_bytes()) == before

    (tiny_disk / "filler").unlink()
    app.run("makemigrations", "--migrations", str(migrations))
    assert [path.name for path in sorted(migrations.iterdir())] == ["0000_initial.py", "0001_create_class_shelf0.py"]


def test_a_disk_that_fills_up_while_the_database_is_written(app: App, tiny_disk: Path) -> None:
    database = tiny_disk / "velmora.sqlite3"
    shutil.copyfile(app.database, database)
    app.migration(
        "0001_fill",
        migration_source(
            create_class("Shelf", label="string"),
            "migrations.MigrateData(fill)",
            functions="def fill(executor):\n"
            "    executor.connection.execute(\"INSERT INTO Shelf (label) VALUES (?)\", ('x' * 100_000,))\n",
        ),
    )
    fill(tiny_disk, leave=16384)
    before = app.state(), dump(database)

    # The data step's row fits in the page cache; it is the commit that finds no room.
    assert app.fails("migrate", "--database", str(database)) == f"{database}: database or disk is full"
    assert (app.state(), dump(database)) == before
    assert not any(path.name.endswith("-journal") for path in tiny_disk.iterdir())


# --- Through the API ---------------------------------------------------------------------------


@dataclass(frozen=True)
class ApiCase:
    id: str
    setup: Callable[[App], object]
    act: Callable[[App], object]
    error: type[BaseException]
    match: str
    #: Monkeypatches to apply around the call: (owner, attribute, replacement factory).
    patches: list[tuple[Any, str, Callable[[Any], Any]]] = field(default_factory=list)


def migrate(app: App) -> object:
    loader = MigrationsLoader(app.migrations, ModuleTypes.APP)
    with migration_lock():
        return FileMigrationExecutorManager(loader, SQLiteMigrationExecutor(), FileMigrationStore()).execute()


def make(app: App, name: str | None = None) -> object:
    with migration_lock():
        return FileMigrationGenerator(JsonFolderSchemaLoader(app.models), app.migrations).make_migrations(name)


def load(app: App, name: str) -> object:
    record = MigrationFile(path=app.migrations / f"{name}.py", type=ModuleTypes.APP, number=1)
    return FileMigrationExecutorManager.get_migration_class(record)


def write_half_then_fail(write_text: Callable[..., int]) -> Callable[..., int]:
    def write(path: Path, text: str, *args: Any, **kwargs: Any) -> int:
        write_text(path, text[: len(text) // 2], *args, **kwargs)
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    return write


API_CASES = [
    ApiCase(
        "name-not-a-number",
        lambda app: app.migration("add_shelves", EMPTY),
        lambda app: MigrationsLoader(app.migrations, ModuleTypes.APP),
        ValueError,
        "invalid literal for int",
    ),
    ApiCase(
        "init-file",
        lambda app: app.migration("__init__", ""),
        lambda app: MigrationsLoader(app.migrations, ModuleTypes.APP),
        ValueError,
        "invalid literal for int",
    ),
    ApiCase(
        "syntax-error",
        lambda app: app.migration("0001_broken", "class Migration(\n"),
        lambda app: load(app, "0001_broken"),
        SyntaxError,
        "was never closed",
    ),
    ApiCase(
        "no-migration-class",
        lambda app: app.migration("0001_empty", "MIGRATION = None\n"),
        lambda app: load(app, "0001_empty"),
        KeyError,
        "Migration",
    ),
    ApiCase(
        "operations-not-iterable",
        lambda app: app.migration("0001_odd", EMPTY.replace("operations = [\n    ]", "operations = 5")),
        migrate,
        TypeError,
        "'int' object is not iterable",
    ),
    ApiCase(
        "hostile-class-in-a-migration-file",
        lambda app: app.migration("0001_evil", migration_source(create_class(HOSTILE))),
        migrate,
        ValueError,
        NUL_REFUSED,
    ),
    ApiCase(
        "label-leaving-the-folder",
        lambda app: app.model(schema("Shelf")),
        lambda app: make(app, "../x"),
        ValueError,
        "invalid migration name",
    ),
    ApiCase(
        "malformed-schema-json",
        lambda app: app.model("{", name="Book"),
        make,
        SchemaFileError,
        "Book.json: invalid JSON",
    ),
    ApiCase(
        "schema-folder-is-a-file",
        lambda app: replace_with_file(app.models),
        make,
        SchemaFileError,
        "schema folder is not a directory",
    ),
    ApiCase(
        "migrations-folder-is-a-file",
        lambda app: replace_with_file(app.migrations),
        lambda app: MigrationsLoader(app.migrations, ModuleTypes.APP),
        NotADirectoryError,
        "Not a directory",
    ),
    ApiCase(
        "database-not-sqlite",
        lambda app: setattr(settings, "database_path", junk_database(app)),
        migrate,
        sqlite3.DatabaseError,
        "file is not a database",
    ),
    ApiCase(
        "write-error-on-a-new-file",
        lambda app: app.model(schema("Shelf")),
        make,
        OSError,
        "No space left on device",
        [(Path, "write_text", write_half_then_fail)],
    ),
    ApiCase(
        "write-error-over-an-existing-file",
        lambda app: None,
        lambda app: FileMigrationWriter.write_data_migration(app.migrations / "0000_initial.py"),
        OSError,
        "No space left on device",
        [(Path, "write_text", write_half_then_fail)],
    ),
]


@pytest.mark.parametrize("case", API_CASES, ids=lambda case: case.id)
def test_bad_input_through_the_api(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, case: ApiCase) -> None:
    app = base_app(tmp_path / "library")
    monkeypatch.setattr(settings, "database_path", app.database)
    case.setup(app)
    before = app.state()
    with monkeypatch.context() as patched:
        for owner, name, replacement in case.patches:
            patched.setattr(owner, name, replacement(getattr(owner, name)))
        with pytest.raises(case.error, match=case.match):
            case.act(app)
    assert app.state() == before
