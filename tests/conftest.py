"""Shared fixtures: every test runs against its own framework database."""

from collections.abc import Iterator
from pathlib import Path

import pytest

from velmora.configs.main import settings
from velmora_data.database import close_connection


@pytest.fixture(autouse=True)
def database_path(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Path]:
    """Point the settings at a database in ``tmp_path`` and drop the cached connection around the test."""
    path = tmp_path / "velmora.sqlite3"
    close_connection()
    monkeypatch.setattr(settings, "database_path", path)
    yield path
    close_connection()
