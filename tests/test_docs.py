"""The user guide in docs/: its command reference is the parser's, and its links and examples hold."""

from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest
from support.app import App
from support.backends import Database

from velmora.cli.parser import build_parser
from velmora.cli.reference import REFERENCE_PATH, UPDATE_COMMAND, render_reference

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
GUIDE = DOCS / "guide.md"


def test_checked_in_reference_is_what_the_parser_gives() -> None:
    checked_in = (ROOT / REFERENCE_PATH).read_text(encoding="utf-8")
    if checked_in != render_reference():
        pytest.fail(
            f"{REFERENCE_PATH} differs from the command line's parser: run {UPDATE_COMMAND} to update it",
            pytrace=False,
        )


@pytest.mark.parametrize("columns", ["20", "80", "400"])
def test_reference_does_not_depend_on_the_terminal_width(columns: str) -> None:
    # argparse's own help wraps at COLUMNS; the reference must read the same on every machine.
    rendered = subprocess.run(
        [sys.executable, "-m", "velmora.cli.reference"],
        env={**os.environ, "COLUMNS": columns},
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    assert rendered == render_reference()


def _sections(text: str) -> dict[str, str]:
    """Each command's section of the reference, by its program name (``velmora migrate``)."""
    parts = re.split(r"^#+ `([^`]+)`$", text, flags=re.MULTILINE)
    return dict(zip(parts[1::2], parts[2::2], strict=True))


def _parsers(parser: argparse.ArgumentParser) -> list[argparse.ArgumentParser]:
    found = [parser]
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            found += list(action.choices.values())
    return found


def test_every_command_and_option_of_the_parser_is_in_the_reference() -> None:
    sections = _sections(render_reference())
    for parser in _parsers(build_parser()):
        assert parser.prog in sections, f"no section for {parser.prog}"
        section = sections[parser.prog]
        for action in parser._actions:
            if action.help is argparse.SUPPRESS or isinstance(action, argparse._HelpAction):
                continue
            for option in action.option_strings:
                assert re.search(rf"[`\s]{re.escape(option)}[ `,]", section), f"{parser.prog}: {option} is missing"
            if action.option_strings or isinstance(action, argparse._SubParsersAction):
                continue
            assert f"`{action.metavar or action.dest}`" in section, f"{parser.prog}: {action.dest} is missing"


def _tool(**arguments: object) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="tool", add_help=False)
    names = arguments.pop("names")
    parser.add_argument(*names, **arguments)  # type: ignore[arg-type]
    return parser


@pytest.mark.parametrize(
    ("arguments", "usage", "entry"),
    [
        ({"names": ["-q", "--quiet"], "action": "count", "help": "say less"}, "[-q]", "- `-q, --quiet`: say less"),
        (
            {"names": ["-o", "--out"], "metavar": "FILE", "help": "where to write"},
            "[-o FILE]",
            "- `-o, --out FILE`: where to write",
        ),
        ({"names": ["--name"], "help": "a name"}, "[--name NAME]", "- `--name NAME`: a name"),
        (
            {"names": ["--kind"], "choices": ["a", "b"], "help": "one of %(choices)s"},
            "[--kind {a,b}]",
            "- `--kind {a,b}`: one of a, b",
        ),
        ({"names": ["--tag"], "action": "append", "help": "a tag"}, "[--tag TAG]", "- `--tag TAG`: a tag (repeatable)"),
        ({"names": ["--to"], "required": True, "help": "the target"}, "--to TO", "- `--to TO`: the target"),
        (
            {"names": ["number"], "nargs": "?", "metavar": "NUMBER", "help": "a number"},
            "[NUMBER]",
            "- `NUMBER`: a number",
        ),
        ({"names": ["files"], "nargs": "*", "help": "files"}, "[files ...]", "- `files`: files"),
        ({"names": ["--hidden"], "help": argparse.SUPPRESS}, None, None),
    ],
)
def test_options_are_rendered_from_their_actions(
    arguments: dict[str, object], usage: str | None, entry: str | None
) -> None:
    # The same text on every Python: argparse 3.13 shows "-o, --out FILE" where 3.12 shows
    # "-o FILE, --out FILE", and the reference uses neither's formatter.
    text = render_reference(_tool(**arguments))
    usage_line = next(line for line in text.splitlines() if line.startswith("    tool"))
    if usage is None:
        assert usage_line == "    tool" and "--hidden" not in text
        return
    assert usage_line == f"    tool {usage}"
    assert entry in text.splitlines()


def _guide() -> str:
    return GUIDE.read_text(encoding="utf-8")


def _labelled_blocks(text: str) -> dict[str, str]:
    """The guide's fenced blocks that a line such as ``models/Customer.json``: names, by that name."""
    return {
        label: body
        for label, body in re.findall(r"^`([^`]+)`:\n\n```[a-z]*\n(.*?)^```$", text, flags=re.MULTILINE | re.DOTALL)
    }


def _heading_anchor(heading: str) -> str:
    # As Markdown renderers make them: lower case, punctuation dropped, spaces to hyphens.
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_links_of_the_readme_and_the_guide_lead_somewhere() -> None:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    assert "](docs/guide.md)" in readme, "the README links to the user guide"
    for page in [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]:
        text = page.read_text(encoding="utf-8")
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+://", target):
                continue
            file, _, anchor = target.partition("#")
            linked = (page.parent / file).resolve() if file else page
            assert linked.is_file(), f"{page.name}: link to {target}: no such file"
            if anchor:
                headings = re.findall(r"^#+ (.+)$", linked.read_text(encoding="utf-8"), flags=re.MULTILINE)
                assert anchor in {_heading_anchor(h) for h in headings}, (
                    f"{page.name}: link to {target}: no such heading"
                )


def _guide_type_table() -> dict[str, dict[str, str]]:
    """The guide's table of column types: each kind of property (a JSON type, ``several`` types,
    ``none``) to the column type per back end."""
    rows = re.findall(r"^\| (.+?) \| `([^`]+)`[^|]* \| `([^`]+)` \|$", _guide(), re.MULTILINE)
    table: dict[str, dict[str, str]] = {"sqlite": {}, "postgresql": {}}
    for schema, sqlite, postgresql in rows:
        kinds = [kind for kind in re.findall(r'"([a-z]+)"', schema) if kind != "type"]
        if schema.startswith("several types"):
            kinds = ["several"]
        elif schema.startswith("no type"):
            kinds = ["none"]
        for kind in kinds:
            table["sqlite"][kind] = sqlite
            table["postgresql"][kind] = postgresql
    return table


def test_the_guides_type_table_is_what_the_tables_get(tmp_path: Path, database: Database) -> None:
    # The guide's own example schema, made and migrated on each back end: every column has the type
    # the guide's table gives for its property's JSON type.
    documented = _guide_type_table()[database.dialect]
    assert set(documented) == {"string", "integer", "number", "boolean", "object", "array", "several", "none"}
    schema = json.loads(_labelled_blocks(_guide())["models/Customer.json"])
    app = App(tmp_path / "shop", database)
    app.model(schema)
    app.run("makemigrations")
    app.run("migrate")
    declared = {
        name: next(
            kind for kind in ([spec["type"]] if isinstance(spec["type"], str) else spec["type"]) if kind != "null"
        )
        for name, spec in schema["properties"].items()
    }
    assert _column_types(database, "Customer") == {
        "id": {"sqlite": "INTEGER", "postgresql": "bigint"}[database.dialect],
        **{name: documented[kind] for name, kind in declared.items()},
    }
    # The other rows, on a class of one property each.
    app.model({"title": "Kinds", "properties": {"several": {"type": ["string", "object"]}, "none": {}}})
    app.run("makemigrations")
    app.run("migrate")
    assert _column_types(database, "Kinds") == {
        "id": {"sqlite": "INTEGER", "postgresql": "bigint"}[database.dialect],
        "several": documented["several"],
        "none": documented["none"],
    }


def _column_types(database: Database, table: str) -> dict[str, str]:
    if database.dialect == "sqlite":
        return {name: kind for _, name, kind, *_ in database.query(f'PRAGMA table_info("{table}")')}
    return dict(
        database.query(
            "SELECT column_name, data_type FROM information_schema.columns "
            "WHERE table_schema = current_schema() AND table_name = %s ORDER BY ordinal_position",
            (table,),
        )
    )


def test_the_guides_data_migration_runs_as_shown_on_either_database(tmp_path: Path, database: Database) -> None:
    blocks = _labelled_blocks(_guide())
    app = App(tmp_path / "shop", database)
    app.model(blocks["models/Customer.json"], "Customer")
    app.run("makemigrations")
    app.run("migrate")
    database.query("""INSERT INTO "Customer" ("name", "email") VALUES ('Ada', 'ADA@Example.COM'), ('Bob', NULL)""")
    assert "Created migrations/0001_lower_emails.py" in app.run("makemigrations", "--data", "--name", "lower_emails")
    (app.migrations / "0001_lower_emails.py").write_text(blocks["migrations/0001_lower_emails.py"])
    app.run("migrate")
    assert database.rows("Customer", "name", "email") == [("Ada", "ada@example.com"), ("Bob", None)]
    app.run("migrate", "0")
    assert database.rows("Customer", "email") == [("ada@example.com",), (None,)]


def test_the_guides_python_example_makes_and_applies_migrations(tmp_path: Path) -> None:
    example = re.findall(r"^```python\n(.*?)^```$", _guide(), flags=re.MULTILINE | re.DOTALL)[-1]
    assert "FileMigrationExecutorManager" in example
    app = App(tmp_path / "library")
    app.model({"title": "Book", "properties": {"title": {"type": "string"}}})
    (app.root / "example.py").write_text(example)
    run = [sys.executable, "example.py"]
    first = subprocess.run(run, cwd=app.root, env=app.env, capture_output=True, text=True, check=True).stdout
    assert "wrote migrations/0000_initial.py" in first
    assert "FORWARD APP 0000_initial.py" in first
    assert app.query("SELECT name FROM sqlite_master WHERE name = 'Book'", "library.sqlite3") == [("Book",)]
    # Once made and applied, a second run has nothing to write and nothing to apply.
    again = subprocess.run(run, cwd=app.root, env=app.env, capture_output=True, text=True, check=True).stdout
    assert again == ""
