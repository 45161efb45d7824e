"""Helpers of the reliability tests: migration sources and class schemas to build them from, and
looks into a SQLite database."""

from __future__ import annotations

import sqlite3
from contextlib import closing
from pathlib import Path
from typing import Any

from support.app import App

MIGRATION_HEADER = """\
import os
import time

from velmora.migration import migrations
from velmora_utils.models.enums import SchemaTypes
"""


def new_app(root: Path) -> App:
    """An application folder with an empty migrations folder; migration sources carry their header."""
    app = App(root)
    app.migrations.mkdir()
    return app


def schema(title: str, /, **properties: str) -> dict[str, Any]:
    return {"title": title, "properties": {name: {"type": kind} for name, kind in properties.items()}}


def create_class(name: str, /, **properties: str) -> str:
    """The source of a ``CreateClass`` operation for a migration file."""
    return (
        f"migrations.CreateClass(schema_type=SchemaTypes.USER, class_name={name!r}, "
        f"new_schema={schema(name, **properties)!r})"
    )


def migration_source(*operations: str, functions: str = "") -> str:
    listed = "".join(f"        {operation},\n" for operation in operations)
    body = f"class Migration(migrations.Migration):\n    operations = [\n{listed}    ]\n"
    return f"{MIGRATION_HEADER}\n{functions}\n\n{body}"


def query(database: Path, sql: str) -> list[tuple[Any, ...]]:
    with closing(sqlite3.connect(database)) as connection:
        return connection.execute(sql).fetchall()


def tables(database: Path) -> set[str]:
    return {name for (name,) in query(database, "SELECT name FROM sqlite_master WHERE type = 'table'")}
