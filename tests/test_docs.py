"""The user guide in docs/: its command reference is the parser's, and its links and examples hold."""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from velmora.cli.parser import build_parser
from velmora.cli.reference import REFERENCE_PATH, UPDATE_COMMAND, render_reference

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"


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
                assert re.search(rf"`{re.escape(option)}[ `,]", section), f"{parser.prog}: {option} is missing"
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
