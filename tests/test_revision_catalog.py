"""MigrationsLoader: one directory listed once, its migration files as records in number order."""

from pathlib import Path

import pytest

from velmora.migration import revision_catalog
from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.revision_catalog import MigrationsLoader


def make_files(directory: Path, *names: str) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    for name in names:
        (directory / name).write_text("")
    return directory


def listed(loader: MigrationsLoader) -> list[tuple[int, str]]:
    return [(record.number, record.path.name) for record in loader]


@pytest.mark.parametrize(
    ("names", "expected"),
    [
        (["0002_b.py", "0001_a.py", "0010_c.PY"], [(1, "0001_a.py"), (2, "0002_b.py"), (10, "0010_c.PY")]),
        (["10_y.py", "9_x.py"], [(9, "9_x.py"), (10, "10_y.py")]),  # numeric, not textual
        (["notes.txt", "0003_x.pyc", "0004_y.py.bak", "0006_a.b.py", ".py"], [(6, "0006_a.b.py")]),
        (["0005.py", "0007_x.Py"], [(5, "0005.py"), (7, "0007_x.Py")]),
        ([" 8_spaced.py", "+9_signed.py"], [(8, " 8_spaced.py"), (9, "+9_signed.py")]),
    ],
)
def test_listing_rules(tmp_path: Path, names: list[str], expected: list[tuple[int, str]]) -> None:
    loader = MigrationsLoader(make_files(tmp_path / "m", *names), ModuleTypes.APP)
    assert listed(loader) == expected


def test_subdirectories_are_skipped_and_symlinks_count_by_target(tmp_path: Path) -> None:
    directory = make_files(tmp_path / "m", "0001_a.py")
    (directory / "__pycache__").mkdir()
    (directory / "0002_dir.py").mkdir()
    (directory / "0003_link.py").symlink_to(directory / "0001_a.py")
    (directory / "0004_dangling.py").symlink_to(tmp_path / "missing.py")
    assert listed(MigrationsLoader(directory, ModuleTypes.APP)) == [(1, "0001_a.py"), (3, "0003_link.py")]


def test_equal_numbers_keep_the_listing_order(tmp_path: Path) -> None:
    directory = make_files(tmp_path / "m", "0001_initial.py", "1_other.py", "0000_first.py")
    listing = [entry.name for entry in directory.iterdir() if entry.name != "0000_first.py"]
    loader = MigrationsLoader(directory, ModuleTypes.APP)
    assert [record.path.name for record in loader] == ["0000_first.py", *listing]
    assert loader.last_migration_number == 1


@pytest.mark.parametrize("create", [False, True])
def test_missing_or_empty_directory(tmp_path: Path, create: bool) -> None:
    directory = tmp_path / "m"
    if create:
        directory.mkdir()
    loader = MigrationsLoader(directory, ModuleTypes.CORE)
    assert list(loader) == []
    assert loader.has_initial_migration is False
    assert loader.last_migration_number == -1


def test_records_carry_path_type_module_and_number(tmp_path: Path) -> None:
    directory = make_files(tmp_path / "m", "0000_initial.py", "0001_next.py")
    named = MigrationsLoader(directory, ModuleTypes.CONTRIB, "shop")
    assert list(named) == [
        MigrationFile(path=directory / "0000_initial.py", type=ModuleTypes.CONTRIB, module="shop", number=0),
        MigrationFile(path=directory / "0001_next.py", type=ModuleTypes.CONTRIB, module="shop", number=1),
    ]
    unnamed = MigrationsLoader(migrations_dir=directory, module_type=ModuleTypes.APP)
    assert {record.module for record in unnamed} == {None}
    assert named.has_initial_migration is True


def test_properties_and_iteration(tmp_path: Path) -> None:
    directory = make_files(tmp_path / "m", "0001_a.py", "0007_b.py")
    loader = MigrationsLoader(directory, ModuleTypes.APP)
    assert loader.has_initial_migration is False
    assert loader.last_migration_number == 7
    assert listed(loader) == listed(loader)  # each iteration starts afresh
    with pytest.raises(AttributeError):
        loader.last_migration_number = 3
    with pytest.raises(AttributeError):
        loader.has_initial_migration = True
    make_files(directory, "0008_later.py")
    assert loader.last_migration_number == 7  # a snapshot: the directory is listed once


@pytest.mark.parametrize(
    ("arrange", "error"),
    [
        (lambda tmp: make_files(tmp / "m", "0001_a.py", "__init__.py"), ValueError),
        (lambda tmp: make_files(tmp / "m", "readme.py"), ValueError),
        (lambda tmp: make_files(tmp, "file.txt") / "file.txt", NotADirectoryError),
        (lambda tmp: str(make_files(tmp / "m", "0001_a.py")), AttributeError),
    ],
    ids=["init-file", "no-number", "a-file", "plain-string"],
)
def test_failures_propagate(tmp_path: Path, arrange, error: type[Exception]) -> None:
    with pytest.raises(error):
        MigrationsLoader(arrange(tmp_path), ModuleTypes.APP)


def test_is_an_ordinary_class_whose_steps_can_be_replaced(tmp_path: Path) -> None:
    assert MigrationsLoader.__doc__ == "Loads and manages migration files from a specified directory."
    assert MigrationsLoader.__bases__ == (object,)

    class Listing(MigrationsLoader):
        def _load_migration_files(self) -> None:
            self._migrations_files.append("replaced")

    loader = Listing(tmp_path / "missing", ModuleTypes.APP)
    assert list(loader) == ["replaced"]
    assert vars(loader) == {
        "_migrations_path": tmp_path / "missing",
        "_module_type": ModuleTypes.APP,
        "_module_name": None,
        "_migrations_files": ["replaced"],
    }


def test_record_class_and_is_initial_are_read_at_call_time(tmp_path: Path, monkeypatch) -> None:
    directory = make_files(tmp_path / "m", "0003_a.py", "0004_b.py")
    built = []

    class Record:
        def __init__(self, **fields) -> None:
            built.append(list(fields))
            self.number = fields["number"]

        @property
        def is_initial(self) -> bool:
            if self.number == 4:
                raise RuntimeError("broken record")
            return True

    monkeypatch.setattr(revision_catalog, "MigrationFile", Record)
    loader = MigrationsLoader(directory, ModuleTypes.APP)
    assert built == [["path", "type", "module", "number"]] * 2
    with pytest.raises(RuntimeError, match="broken record"):
        _ = loader.has_initial_migration  # every record is read, even after an initial one
