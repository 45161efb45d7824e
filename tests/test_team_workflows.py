"""Team work through the command line, on SQLite and PostgreSQL: merged branches, moved and older
checkouts, replaced, edited and renamed migration files, stores made by earlier versions."""

from __future__ import annotations

import io
import json
import shutil
from pathlib import Path
from typing import Any

import pytest
from support.app import DATA_STEP_HEADER as HEADER
from support.app import App, lines, migrate_output
from support.backends import Database

CUSTOMER = {"title": "Customer", "properties": {"name": {"type": "string"}}}


def customer(**extra: str) -> dict[str, Any]:
    properties = {"name": {"type": "string"}, **{name: {"type": kind} for name, kind in extra.items()}}
    return {"title": "Customer", "properties": properties}


def team_app(root: Path, database: Database) -> App:
    app = App(root, database, header=HEADER)
    app.model(CUSTOMER)
    return app


def two_checkouts(tmp_path: Path, database: Database, other_database: Database) -> tuple[App, App]:
    """Two checkouts of one application, each migrated on its own database, with a row there."""
    first = team_app(tmp_path / "a", database)
    first.run("makemigrations")
    second = team_app(tmp_path / "b", other_database)
    shutil.copytree(first.root / "migrations", second.root / "migrations")
    p = database.placeholder
    for app, db in ((first, database), (second, other_database)):
        app.run("migrate")
        db.query(f'INSERT INTO "Customer" ("name") VALUES ({p})', ("ann",))
    return first, second


def test_two_branches_merged_reach_both_columns_on_every_database(
    tmp_path: Path, database: Database, other_database: Database
) -> None:
    first, second = two_checkouts(tmp_path, database, other_database)

    # Each branch adds a property with the next number, and each database applies its branch.
    first.model(customer(tier="integer"))
    first.run("makemigrations", "--name", "tier")
    first.run("migrate")
    database.query('UPDATE "Customer" SET "tier" = 3')
    second.model(customer(city="string"))
    second.run("makemigrations", "--name", "city")
    second.run("migrate")
    other_database.query("""UPDATE "Customer" SET "city" = 'Oslo'""")

    # The merge brings both files and both properties together; the numbers clash.
    shutil.copy(second.root / "migrations" / "0001_city.py", first.root / "migrations")
    first.model(customer(tier="integer", city="string"))
    assert "velmora makemigrations --merge" in first.run("migrate", status=2)
    renumbered = "Renumbered migrations/0001_tier.py to migrations/0002_tier.py"
    assert first.run("makemigrations", "--merge") == lines(renumbered)
    shutil.rmtree(second.root / "migrations")
    shutil.copytree(first.root / "migrations", second.root / "migrations")
    second.model(customer(tier="integer", city="string"))

    assert first.run("migrate") == migrate_output(
        "Renumbered: app 0001_tier is now 0002_tier (its record follows the file)", "Applying app 0001_city... done"
    )
    assert second.run("migrate") == migrate_output("Applying app 0002_tier... done")
    assert database.rows("Customer", "name", "tier", "city") == [("ann", 3, None)]
    assert other_database.rows("Customer", "name", "tier", "city") == [("ann", None, "Oslo")]
    for app in (first, second):
        assert app.run("makemigrations", "--check") == lines("No changes detected")
        assert app.run("migrate") == lines("No migrations to apply.")


def test_a_branch_of_two_migrations_keeps_their_order_through_a_merge(
    tmp_path: Path, database: Database, other_database: Database
) -> None:
    first, second = two_checkouts(tmp_path, database, other_database)

    # One branch adds a property and then renames it; the other adds one property.
    first.model(customer(isbn="string"))
    first.run("makemigrations", "--name", "isbn")
    first.model(customer(code="string"))
    first.run("makemigrations", "--rename", "Customer.isbn=code", "--name", "code")
    first.run("migrate")
    database.query("""UPDATE "Customer" SET "code" = 'x1'""")
    second.model(customer(city="string"))
    second.run("makemigrations", "--name", "city")
    second.run("migrate")

    # The add must still come before its rename, whichever branch keeps number 1.
    shutil.copy(second.root / "migrations" / "0001_city.py", first.root / "migrations")
    first.model(customer(code="string", city="string"))
    assert first.run("makemigrations", "--merge") == lines(
        "Renumbered migrations/0001_isbn.py to migrations/0002_isbn.py",
        "Renumbered migrations/0002_code.py to migrations/0003_code.py",
    )
    shutil.rmtree(second.root / "migrations")
    shutil.copytree(first.root / "migrations", second.root / "migrations")
    second.model(customer(code="string", city="string"))

    assert second.run("migrate") == migrate_output("Applying app 0002_isbn... done", "Applying app 0003_code... done")
    assert "Applying app 0001_city... done" in first.run("migrate")
    assert database.rows("Customer", "name", "code", "city") == [("ann", "x1", None)]
    assert other_database.rows("Customer", "name", "code", "city") == [("ann", None, None)]
    for app in (first, second):
        assert app.run("makemigrations", "--check") == lines("No changes detected")


@pytest.mark.parametrize(
    ("names", "merged"),
    [
        # The longer branch's later file follows its first one.
        (["0001_a", "0001_b", "0002_b2"], ["0001_a", "0002_b", "0003_b2"]),
        # Names that sort differently at each number: both branches keep their order.
        (
            ["0001_a_x", "0001_b_y", "0002_b_fill", "0002_z_fill"],
            ["0001_a_x", "0002_b_y", "0003_b_fill", "0004_z_fill"],
        ),
        # A new name that an unrenamed file has now: that file moves up first.
        (["0001_x", "0001_y", "0002_y"], ["0001_x", "0002_y", "0003_y"]),
        # Files before the shared number stay, and a higher number is kept.
        (["0000_i", "0001_a", "0002_b", "0002_c", "0009_d"], ["0000_i", "0001_a", "0002_b", "0003_c", "0009_d"]),
    ],
)
def test_a_merge_numbers_the_files_in_their_order(tmp_path: Path, names: list[str], merged: list[str]) -> None:
    from velmora.cli.merge import merge_numbers

    for name in names:
        (tmp_path / f"{name}.py").write_text(f"# {name}\n")
    renames = merge_numbers(tmp_path, io.StringIO())
    assert sorted(path.stem for path in tmp_path.glob("*.py")) == merged
    # Contents travel with the files.
    assert all(target.read_text() == f"# {source.stem}\n" for source, target in renames)


def test_a_moved_checkout_reverts_from_its_own_files(tmp_path: Path, database: Database) -> None:
    app = team_app(tmp_path / "before", database)
    app.run("makemigrations")
    app.run("migrate")
    # Another machine, or the same checkout moved: the old folder is gone.
    moved = App(tmp_path / "after", database, header=HEADER)
    shutil.rmtree(moved.root)
    shutil.move(app.root, moved.root)
    assert moved.run("migrate", "zero") == migrate_output("Reverting app 0000_initial... done")
    assert database.tables() == ["Setting", "velmora_migrations"]


@pytest.fixture
def applied(tmp_path: Path, database: Database) -> App:
    """An application with 0000_initial and 0001_tier applied, and a row."""
    app = team_app(tmp_path / "library", database)
    app.run("makemigrations")
    app.model(customer(tier="integer"))
    app.run("makemigrations", "--name", "tier")
    app.run("migrate")
    database.query("""INSERT INTO "Customer" ("name", "tier") VALUES ('ann', 3)""")
    return app


def test_a_replaced_or_missing_applied_file_is_refused_before_anything_runs(applied: App, database: Database) -> None:
    tier = applied.root / "migrations" / "0001_tier.py"
    before = database.snapshot()

    # The applied 0001 was deleted and another 0001 made in its place.
    tier.unlink()
    applied.model(customer(country="string"))
    applied.run("makemigrations", "--name", "country")
    problem = (
        "migrations/0001_country.py: the database has app migration 1 applied as 0001_tier.py, but this file is a "
        "different migration"
    )
    for command in (["migrate"], ["migrate", "--plan"], ["migrate", "zero"], ["makemigrations", "--check"]):
        assert problem in applied.run(*command, status=2)
    assert " [X] 0001_tier (applied, but 0001_country has its number)" in applied.run("showmigrations")

    # An older checkout, which has no file for the applied migration, reverts nothing.
    (applied.root / "migrations" / "0001_country.py").unlink()
    applied.model(CUSTOMER)
    error = applied.run("migrate", status=2)
    assert "migrations/0001_tier.py: the database has app migration 1 applied, but this checkout has no such" in error
    assert database.snapshot() == before


def test_an_applied_file_edited_afterwards_is_warned_about(applied: App) -> None:
    tier = applied.root / "migrations" / "0001_tier.py"
    # Line endings alone are no edit.
    tier.write_bytes(tier.read_bytes().replace(b"\n", b"\r\n"))
    process = applied.start("migrate")
    out, err = process.communicate(timeout=120)
    assert (process.returncode, out, err) == (0, lines("No migrations to apply."), "")

    tier.write_text(tier.read_text() + "# edited\n")
    process = applied.start("migrate")
    out, err = process.communicate(timeout=120)
    assert (process.returncode, out) == (0, lines("No migrations to apply."))
    assert err == lines(
        "velmora: warning: migrations/0001_tier.py: changed since it was applied; the change is not applied "
        "(restore the file as it was applied, then make a new migration for the change)"
    )


def test_a_store_of_an_earlier_version_is_upgraded_in_place(applied: App, database: Database, tmp_path: Path) -> None:
    # Records as an earlier version kept them: no content hash, the path of another machine.
    database.query("ALTER TABLE velmora_migrations DROP COLUMN content_hash")
    database.query("UPDATE velmora_migrations SET path = '/elsewhere/' || name")
    # A path in the database is never run, whatever file it names.
    marker = tmp_path / "ran"
    (tmp_path / "other.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    p = database.placeholder
    database.query(f"UPDATE velmora_migrations SET path = {p} WHERE number = 1", (str(tmp_path / "other.py"),))
    assert applied.run("migrate", "0") == migrate_output("Reverting app 0001_tier... done")
    assert not marker.exists()
    assert database.query("SELECT name FROM velmora_migrations WHERE content_hash IS NULL") == []
    assert database.columns("Customer") == database.typed(name="string")


@pytest.mark.parametrize(
    ("by_hand", "problem"),
    [
        # The table already has the column the next migration adds.
        (
            'ALTER TABLE "Customer" ADD COLUMN "city" text',
            "cannot add property 'city': table 'Customer' already has a column 'city'",
        ),
        # The table is gone under its name (a later migration of another branch renamed it, say).
        (
            'ALTER TABLE "Customer" RENAME TO "Client"',
            "cannot change the class: table 'Customer' does not exist in the database (renamed or dropped since, by "
            "another migration or by hand)",
        ),
    ],
    ids=["column-there", "table-gone"],
)
def test_an_update_that_does_not_fit_the_table_is_refused(
    applied: App, database: Database, by_hand: str, problem: str
) -> None:
    database.query(by_hand)
    applied.model(customer(tier="integer", city="string"))
    applied.run("makemigrations", "--name", "city")
    store = database.store()
    assert applied.run("migrate", status=2) == lines(
        f"velmora: error: migrations/0002_city.py: class 'Customer': {problem}"
    )
    assert database.store() == store


def test_a_revert_that_does_not_fit_the_table_names_its_own_file(applied: App, database: Database) -> None:
    applied.model(customer(tier="integer", city="string"))
    applied.run("makemigrations", "--name", "city")
    applied.run("migrate")
    # The column 0002 added is gone (dropped by hand, say). Reverts are carried out together after
    # the last one, 0001's: the error still names the file whose change failed.
    database.query('ALTER TABLE "Customer" DROP COLUMN "city"')
    store = database.store()
    output = applied.run("migrate", "0", status=2).splitlines()
    assert output[-1] == (
        "velmora: error: migrations/0002_city.py: class 'Customer': cannot remove property 'city': table "
        "'Customer' has no column 'city'"
    )
    assert database.store() == store


RENAME = """
class Migration(migrations.Migration):
    operations = [
        migrations.UpdateClass(
            schema_type=SchemaTypes.USER,
            class_name="Customer",
            old_schema={"title": "Customer", "properties": {"name": {"type": "string"}, "tier": {"type": "integer"}}},
            new_schema={"title": "Customer", "properties": {"name": {"type": "string"}, "level": {"type": "integer"}}},
            renames={"tier": "level"},
        ),
    ]
"""


def test_a_renamed_property_keeps_its_values_both_ways(applied: App, database: Database) -> None:
    applied.migration("0002_rename", RENAME)
    applied.model(customer(level="integer"))
    assert applied.run("migrate") == migrate_output("Applying app 0002_rename... done")
    assert database.rows("Customer", "name", "level") == [("ann", 3)]
    assert applied.run("makemigrations", "--check") == lines("No changes detected")
    assert applied.run("migrate", "1") == migrate_output("Reverting app 0002_rename... done")
    assert database.rows("Customer", "name", "tier") == [("ann", 3)]


def test_a_merge_with_nothing_to_renumber_says_so(applied: App) -> None:
    assert applied.run("makemigrations", "--merge") == lines("No migrations share a number.")
    assert json.loads((applied.root / "models" / "Customer.json").read_text()) == customer(tier="integer")


def test_renumbered_files_alike_in_content_are_told_apart_by_name(tmp_path: Path, database: Database) -> None:
    app = team_app(tmp_path / "library", database)
    app.run("makemigrations")
    app.run("makemigrations", "--data", "--name", "fill")
    app.run("makemigrations", "--data", "--name", "check")
    app.run("migrate")
    # A merge renumbered both empty data steps, which are the same text.
    migrations_folder = app.root / "migrations"
    (migrations_folder / "0002_check.py").rename(migrations_folder / "0001_check.py")
    (migrations_folder / "0001_fill.py").rename(migrations_folder / "0002_fill.py")
    assert app.run("migrate") == lines(
        "Renumbered: app 0001_fill is now 0002_fill (its record follows the file)",
        "Renumbered: app 0002_check is now 0001_check (its record follows the file)",
        "No migrations to apply.",
    )
