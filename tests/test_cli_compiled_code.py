"""The command line's compiled-code cache: a migration file is compiled once per edit, its code
still executed on every load, and a cache of other source, of another Python or of another place
is never taken as it is."""

import importlib.util
import os
import subprocess
import sys
import traceback
from pathlib import Path

import pytest
from support.app import MIGRATION_HEADER, App, lines

from velmora.cli import compiled_code
from velmora.cli.compiled_code import migration_code

SOURCE = "VALUE = {value!r}\n\ndef fail():\n    raise RuntimeError('from the migration')\n"


def load(path: Path) -> dict[str, object]:
    namespace: dict[str, object] = {}
    eval(migration_code(path), namespace)
    return namespace


@pytest.fixture
def migration(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    # The tests' own environment may ask Python to write no bytecode.
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    path = tmp_path / "migrations" / "0001_step.py"
    path.parent.mkdir()
    path.write_text(SOURCE.format(value="first"))
    return path


def cache_of(path: Path) -> Path:
    return Path(importlib.util.cache_from_source(str(path)))


def test_a_file_is_compiled_once_per_edit(migration: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    compiles: list[object] = []
    real_compile = compile
    def counted(*args: object) -> object:
        compiles.append(args)
        return real_compile(*args)  # type: ignore[call-overload]

    monkeypatch.setattr(compiled_code, "compile", counted, raising=False)
    assert [load(migration)["VALUE"] for _ in range(3)] == ["first"] * 3
    assert len(compiles) == 1 and cache_of(migration).exists()
    # An edit, even one that keeps the size and the modification time, is compiled anew.
    stat = migration.stat()
    migration.write_text(SOURCE.format(value="other"))
    os.utime(migration, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert load(migration)["VALUE"] == "other" and len(compiles) == 2


@pytest.mark.parametrize(
    "cache_bytes",
    [
        b"\x00\x00\r\n" + bytes(12) + b"not code",  # another Python's magic number
        importlib.util.MAGIC_NUMBER + (3).to_bytes(4, "little") + bytes(8) + b"junk",  # other source
        b"",  # truncated
    ],
    ids=["other-python", "other-source", "truncated"],
)
def test_a_cache_that_does_not_belong_to_the_source_is_replaced(migration: Path, cache_bytes: bytes) -> None:
    cache = cache_of(migration)
    cache.parent.mkdir()
    cache.write_bytes(cache_bytes)
    assert load(migration)["VALUE"] == "first"
    assert cache.read_bytes().startswith(importlib.util.MAGIC_NUMBER + (3).to_bytes(4, "little"))


def test_code_from_a_moved_checkout_names_the_file_where_it_is_now(migration: Path, tmp_path: Path) -> None:
    load(migration)
    moved = tmp_path / "moved"
    migration.parent.rename(moved)
    fail = load(moved / migration.name)["fail"]
    with pytest.raises(RuntimeError) as raised:
        fail()  # type: ignore[operator]
    assert traceback.extract_tb(raised.tb)[-1].filename == str(moved / migration.name)


@pytest.mark.parametrize("setting", ["PYTHONDONTWRITEBYTECODE", "PYTHONPYCACHEPREFIX"])
def test_the_interpreter_settings_for_bytecode_are_honoured(migration: Path, tmp_path: Path, setting: str) -> None:
    prefix = tmp_path / "prefix"
    env = {key: value for key, value in os.environ.items() if not key.startswith(("PYTHONDONTWRITE", "PYTHONPYCACHE"))}
    env[setting] = "1" if setting == "PYTHONDONTWRITEBYTECODE" else str(prefix)
    script = "import sys; from pathlib import Path; from velmora.cli.compiled_code import migration_code; "
    script += "ns = {}; eval(migration_code(Path(sys.argv[1])), ns); print(ns['VALUE'])"
    completed = subprocess.run(
        [sys.executable, "-c", script, str(migration)], env=env, capture_output=True, text=True, check=True
    )
    assert completed.stdout == "first\n"
    assert not (migration.parent / "__pycache__").exists()
    written = list(prefix.rglob(f"{migration.stem}.*.pyc")) if prefix.exists() else []
    assert len(written) == (1 if setting == "PYTHONPYCACHEPREFIX" else 0)


def test_makemigrations_replays_through_the_cache_and_sees_an_edit(tmp_path: Path) -> None:
    app = App(tmp_path / "library", header=MIGRATION_HEADER)
    app.env.pop("PYTHONDONTWRITEBYTECODE", None)
    app.model({"title": "Book", "properties": {"pages": {"type": "string"}}})
    assert app.run("makemigrations").startswith("Created migrations/0000_initial.py\n")
    initial = app.migrations / "0000_initial.py"
    cache = cache_of(initial)

    def written() -> tuple[int, int]:
        return cache.stat().st_ino, cache.stat().st_mtime_ns

    # The file the command wrote is compiled neither by its check nor by the replay (both run
    # what the writer module's reader reads of it), but by the first run that loads it.
    assert not cache.exists()
    assert app.run("makemigrations") == lines("No changes detected")
    assert not cache.exists()
    app.run("migrate")
    first = written()
    assert app.run("makemigrations") == lines("No changes detected")
    assert written() == first  # the replay took the code the run kept

    # A file the reader does not read is compiled by the replay, and its code kept.
    commented = app.migrations / "0001_commented.py"
    commented.write_text(
        "# written by hand\nfrom velmora.migration import migrations\n\n\nclass Migration(migrations.Migration):\n"
        "    operations = []\n"
    )
    assert app.run("makemigrations") == lines("No changes detected")
    assert cache_of(commented).exists()

    # An edit that keeps the size and the modification time is replayed as it is now.
    stat = initial.stat()
    initial.write_text(initial.read_text().replace('"pages"', '"pAges"'))
    os.utime(initial, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert app.run("makemigrations").startswith("Created migrations/0002_update_class_book.py\n")


@pytest.mark.parametrize(
    "make",
    [
        lambda path: path.write_bytes(b"x = 1\r\n" * 5000),
        lambda path: path.write_bytes(b""),
        lambda path: path.mkdir(),
        lambda path: None,  # missing
    ],
    ids=["file", "empty", "directory", "missing"],
)
def test_files_are_read_as_path_read_bytes_reads_them(tmp_path: Path, make: object) -> None:
    path = tmp_path / "0001_step.py"
    make(path)  # type: ignore[operator]
    try:
        expected: object = path.read_bytes()
    except OSError as error:
        with pytest.raises(type(error)) as raised:
            compiled_code.read_file(str(path))
        assert raised.value.filename == str(path)
    else:
        assert compiled_code.read_file(str(path)) == expected


def test_bytes_read_earlier_are_loaded_once_and_only_within_their_block(migration: Path) -> None:
    # migrate hands the bytes its reconciling hashed to the replay's loads; the file may change
    # afterwards (a data step editing it), and every later load must see the file as it is.
    earlier = {str(migration): SOURCE.format(value="hashed").encode()}
    with compiled_code.reading_from(earlier):
        assert load(migration)["VALUE"] == "hashed"
        assert earlier == {}
        assert load(migration)["VALUE"] == "first"
    with compiled_code.reading_from({str(migration): SOURCE.format(value="unused").encode()}):
        pass
    assert load(migration)["VALUE"] == "first"
    assert compiled_code.last_source(migration) == migration.read_bytes()


def test_the_cache_is_kept_below_the_pycache_prefix_in_force_at_each_load(
    migration: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    load(migration)
    assert cache_of(migration).exists()
    for prefix in (tmp_path / "first", tmp_path / "second"):
        monkeypatch.setattr(sys, "pycache_prefix", str(prefix))
        assert load(migration)["VALUE"] == "first"
        assert cache_of(migration).is_relative_to(prefix) and cache_of(migration).exists()


@pytest.mark.parametrize("cached", [True, False], ids=["from-its-code", "read-without-compiling"])
def test_a_replayed_file_that_fails_is_named_however_it_was_loaded(tmp_path: Path, cached: bool) -> None:
    app = App(tmp_path / "library", header=MIGRATION_HEADER)
    app.env.pop("PYTHONDONTWRITEBYTECODE", None)
    app.model({"title": "Book", "properties": {"pages": {"type": "string"}}})
    app.run("makemigrations")
    initial = app.migrations / "0000_initial.py"
    initial.write_text(initial.read_text().replace('class_name="Book"', "class_name=undefined_name"))
    if cached:
        migration_code(initial)
    app.model({"title": "Book", "properties": {"pages": {"type": "integer"}}})
    assert app.run("makemigrations", status=2) == lines(
        "velmora: error: migrations/0000_initial.py: NameError: name 'undefined_name' is not defined"
    )


def test_a_cache_written_after_its_folder_was_listed_is_found(migration: Path) -> None:
    # The replay lists each cache folder once: caches this process writes later are still found,
    # and a cache that was not there when listed is not looked for again.
    data = migration.read_bytes()
    with compiled_code.listing_cache_folders():
        assert compiled_code.cached_code(migration, data) is None
        code = migration_code(migration)
        found = compiled_code.cached_code(migration, data)
        assert found is not None and found.co_consts == code.co_consts
        other = migration.with_name("0002_other.py")
        other.write_text(SOURCE.format(value="second"))
        compiled_code.keep_code(other, other.read_bytes(), compile(other.read_text(), str(other), "exec"))
        assert compiled_code.cached_code(other, other.read_bytes()) is not None
    # Outside the block every load looks again.
    cache_of(migration).unlink()
    assert compiled_code.cached_code(migration, data) is None
    load(migration)
    assert compiled_code.cached_code(migration, data) is not None
