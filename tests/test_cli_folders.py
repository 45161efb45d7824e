"""The command line's listing of a migrations folder: which files are migrations, and its refusals."""

import errno
import os
from collections.abc import Callable
from pathlib import Path

import pytest

from velmora.cli.errors import CommandError
from velmora.cli.folders import migration_files


def make_folder(folder: Path) -> None:
    folder.mkdir()
    for name in ("0001_a.py", "0002_b.PY", "README.md", "0000_notes.txt"):
        (folder / name).write_text("")
    (folder / "0003_c.py").mkdir()
    (folder / "__pycache__").mkdir()
    (folder / "0004_d.py").symlink_to(folder / "0001_a.py")
    (folder / "0005_e.py").symlink_to(folder / "missing.py")
    (folder / "0006_f.py").symlink_to(folder / "0006_f.py")  # a loop
    (folder / "notes").symlink_to(folder / "missing")


def test_the_migration_files_are_python_files_in_name_order_links_followed(tmp_path: Path) -> None:
    folder = tmp_path / "migrations"
    make_folder(folder)
    assert migration_files(folder) == [folder / "0001_a.py", folder / "0002_b.PY", folder / "0004_d.py"]
    assert migration_files(tmp_path / "missing") == []


@pytest.mark.parametrize(
    ("names", "named", "problem"),
    [
        (["0001_a.py", "helpers.py"], "helpers.py", "not a migration file: its name must start with its number"),
        (["0001_b.py", "0001_a.py"], "0001_b.py", "migration number 1 is used by "),
    ],
)
def test_a_file_that_cannot_be_a_migration_is_named(tmp_path: Path, names: list[str], named: str, problem: str) -> None:
    for name in names:
        (tmp_path / name).write_text("")
    with pytest.raises(CommandError) as raised:
        migration_files(tmp_path)
    assert raised.value.path == tmp_path / named
    assert raised.value.problem.startswith(problem)


def refusing_is_file(monkeypatch: pytest.MonkeyPatch, refused: Callable[[Path], bool]) -> None:
    is_file = Path.is_file

    def refuse(path: Path) -> bool:
        if refused(path):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), str(path))
        return is_file(path)

    monkeypatch.setattr(Path, "is_file", refuse)


@pytest.mark.parametrize(
    ("refused", "named"),
    [
        # A folder that can be listed but not searched: looking at any entry is refused, and the
        # first entry in name order is the one named, whatever its suffix.
        (lambda path: path.parent.name == "migrations", "0000_notes.txt"),
        # A link whose target is out of reach is refused though its name is not a migration's.
        (lambda path: path.name == "notes", "notes"),
    ],
    ids=["unsearchable folder", "link out of reach"],
)
def test_an_entry_that_cannot_be_looked_at_fails_the_listing(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, refused: Callable[[Path], bool], named: str
) -> None:
    folder = tmp_path / "migrations"
    make_folder(folder)
    refusing_is_file(monkeypatch, refused)
    with pytest.raises(PermissionError) as raised:
        migration_files(folder)
    assert raised.value.filename == str(folder / named)
