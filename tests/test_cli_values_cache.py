"""The command line's values cache: the statements the reader read of a migration file are kept
beside its compiled code and taken instead of reading the file again, but only when they were
read of the same bytes, by this Python and this reader, and are whole."""

from __future__ import annotations

import importlib.util
import marshal
import os
import sys
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from support.app import MIGRATION_HEADER, App, lines

from velmora.cli import file_evaluation
from velmora.cli.file_evaluation import run_migration_file
from velmora.cli.migration_writing import schema_migration_text
from velmora.cli.values_cache import values_cache_path
from velmora.migration import revision_scribe
from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


def migration_text(pages: str = "integer") -> str:
    schema = ObjectSchema(
        title="Book",
        properties={"title": {"type": "string", "default": "é\n"}, "pages": {"type": pages, "examples": [0, 2.5]}},
        required=["title"],
    )
    made = MigrateOperation(
        type=OperationTypes.CREATE_CLASS, class_name="Book", schema_type=SchemaTypes.USER, new_schema=schema
    )
    return schema_migration_text([made])


def schemas(path: Path) -> list[object]:
    return [operation.new_schema.model_dump() for operation in run_migration_file(path)["Migration"]().operations]


def compiled_schemas(path: Path) -> list[object]:
    namespace: dict[str, Any] = {}
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), namespace)
    return [operation.new_schema.model_dump() for operation in namespace["Migration"]().operations]


@pytest.fixture
def reads(monkeypatch: pytest.MonkeyPatch) -> list[str]:
    """The texts the reader reads from here on (each load is a new run's: nothing is kept in memory)."""
    monkeypatch.setattr(sys, "dont_write_bytecode", False)
    texts: list[str] = []
    real = revision_scribe._read_values

    def counted(text: str) -> object:
        texts.append(text)
        return real(text)

    monkeypatch.setattr(revision_scribe, "_read_values", counted)
    monkeypatch.setattr(file_evaluation, "_last_read", None)
    return texts


@pytest.fixture
def migration(tmp_path: Path, reads: list[str], monkeypatch: pytest.MonkeyPatch) -> Path:
    """A migration file loaded once, which kept its statements."""
    path = tmp_path / "migrations" / "0000_initial.py"
    path.parent.mkdir()
    path.write_text(migration_text(), encoding="utf-8")
    schemas(path)
    assert len(reads) == 1
    reads.clear()
    monkeypatch.setattr(file_evaluation, "_last_read", None)
    return path


def test_a_file_whose_statements_were_kept_is_not_read_again(migration: Path, reads: list[str]) -> None:
    cache = values_cache_path(migration)
    assert cache is not None and cache.exists() and cache.parent == migration.parent / "__pycache__"
    assert schemas(migration) == schemas(migration) == compiled_schemas(migration)
    assert reads == []


def _header_size() -> int:
    # Kind, reader version, magic number, the cache tag and its length, the source's hash.
    return 4 + 4 + 4 + 1 + len((sys.implementation.cache_tag or "").encode()) + 8


def _spoiled(at: Callable[[bytes], int]) -> Callable[[bytes], bytes]:
    def spoil(kept: bytes) -> bytes:
        where = at(kept)
        return kept[:where] + bytes([kept[where] ^ 0x20]) + kept[where + 1 :]

    return spoil


def _not_statements(kept: bytes) -> bytes:
    # A whole cache, its checksum right, of a value that is not the statements of a file.
    other = marshal.dumps({"not": "statements"})
    return kept[: _header_size()] + importlib.util.source_hash(other) + other


@pytest.mark.parametrize(
    "spoil",
    [
        lambda kept: kept[: len(kept) // 2],
        lambda kept: b"",
        _spoiled(lambda kept: kept.rindex(b"Book")),  # a letter of a str of the statements
        _spoiled(lambda kept: 4),  # the reader's version
        _spoiled(lambda kept: 9),  # Python's magic number
        _spoiled(lambda kept: 14),  # the cache tag
        _spoiled(lambda kept: _header_size() - 4),  # the source's hash
        _spoiled(lambda kept: _header_size() + 4),  # the checksum
        _not_statements,
    ],
    ids=[
        "truncated",
        "empty",
        "statements",
        "reader-version",
        "magic-number",
        "cache-tag",
        "source",
        "checksum",
        "not-statements",
    ],
)
def test_a_cache_that_is_not_whole_or_not_of_this_reader_is_read_anew_and_replaced(
    migration: Path, reads: list[str], spoil: Callable[[bytes], bytes]
) -> None:
    cache = values_cache_path(migration)
    assert cache is not None
    good = cache.read_bytes()
    cache.write_bytes(spoil(good))
    assert schemas(migration) == compiled_schemas(migration)
    assert len(reads) == 1
    assert cache.read_bytes() == good


def test_a_reader_of_another_version_does_not_take_the_statements_kept(
    migration: Path, reads: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.setattr(revision_scribe, "_values_format", revision_scribe._values_format + 1)
    schemas(migration)
    assert len(reads) == 1


def test_an_edit_that_keeps_size_and_time_is_read_as_it_is_now(migration: Path, reads: list[str]) -> None:
    stat = migration.stat()
    migration.write_text(migration_text(pages="string"), encoding="utf-8")
    os.utime(migration, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert [schema["properties"]["pages"]["type"] for schema in schemas(migration)] == ["string"]  # type: ignore[index]
    assert len(reads) == 1


def test_the_statements_are_kept_below_the_pycache_prefix(
    tmp_path: Path, reads: list[str], monkeypatch: pytest.MonkeyPatch
) -> None:
    prefix = tmp_path / "prefix"
    monkeypatch.setattr(sys, "pycache_prefix", str(prefix))
    path = tmp_path / "migrations" / "0000_initial.py"
    path.parent.mkdir()
    path.write_text(migration_text(), encoding="utf-8")
    schemas(path)
    cache = values_cache_path(path)
    assert cache is not None and cache.is_relative_to(prefix) and cache.exists()
    assert not (path.parent / "__pycache__").exists()


def cache_of(app: App, name: str) -> Path:
    cache = values_cache_path(app.migrations / name)
    assert cache is not None
    return cache


def test_makemigrations_keeps_what_it_read_back_and_the_replay_takes_it(tmp_path: Path) -> None:
    app = App(tmp_path / "library", header=MIGRATION_HEADER)
    app.env.pop("PYTHONDONTWRITEBYTECODE", None)
    app.model({"title": "Book", "properties": {"pages": {"type": "string"}}})
    assert app.run("makemigrations").startswith("Created migrations/0000_initial.py\n")
    initial = app.migrations / "0000_initial.py"
    # What the new file's check read of its text, before the operations ran on it.
    kept = cache_of(app, "0000_initial.py").read_bytes()
    assert kept.endswith(marshal.dumps(revision_scribe._read_values(initial.read_text(encoding="utf-8"))))
    stat = cache_of(app, "0000_initial.py").stat()
    assert app.run("makemigrations") == lines("No changes detected")
    # Taken as it was: a file the replay reads is kept anew, in a new file.
    assert (cache_of(app, "0000_initial.py").stat().st_ino, cache_of(app, "0000_initial.py").stat().st_mtime_ns) == (
        stat.st_ino,
        stat.st_mtime_ns,
    )

    # An edit that keeps the size and the modification time is replayed as it is now.
    stat = initial.stat()
    initial.write_text(initial.read_text(encoding="utf-8").replace('"pages"', '"pAges"'), encoding="utf-8")
    os.utime(initial, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert app.run("makemigrations").startswith("Created migrations/0001_update_class_book.py\n")
    assert cache_of(app, "0001_update_class_book.py").exists()


def test_makemigrations_keeps_nothing_when_asked_to_write_no_bytecode(tmp_path: Path) -> None:
    app = App(tmp_path / "library", header=MIGRATION_HEADER)
    app.env["PYTHONDONTWRITEBYTECODE"] = "1"
    app.model({"title": "Book", "properties": {"pages": {"type": "string"}}})
    app.run("makemigrations")
    app.model({"title": "Book", "properties": {"pages": {"type": "integer"}}})
    assert app.run("makemigrations").startswith("Created migrations/0001_update_class_book.py\n")
    assert not (app.migrations / "__pycache__").exists()
