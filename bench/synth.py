"""Synthetic applications for the benchmarks.

An application of size N has N migration files, each creating one class of eight properties,
named the way the generator names them (``0000_initial.py``, then ``0001_create_class_model00001.py``
and so on), and written by ``FileMigrationWriter.write``. Class names have a fixed width, so
every file renders to the same bytes up to the class name: for large N the files are written by
rendering one with the writer and substituting the class name, and ``check_sample`` proves for a
sample of them that the writer gives exactly the same bytes.
"""

from __future__ import annotations

import json
import random
import shutil
import tempfile
from pathlib import Path
from typing import Any

from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora.migration.revision_scribe import FileMigrationWriter
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes

#: Above this size the files are written through the fast path (render once, substitute).
WRITER_LIMIT = 100

#: Eight properties of assorted JSON types, the same for every class.
PROPERTIES: dict[str, dict[str, Any]] = {
    "name": {"type": "string", "maxLength": 200},
    "email": {"type": "string", "format": "email"},
    "age": {"type": "integer", "minimum": 0},
    "score": {"type": "number"},
    "active": {"type": "boolean", "default": True},
    "tags": {"type": "array", "items": {"type": "string"}},
    "meta": {"type": "object"},
    "created_at": {"type": "string", "format": "date-time"},
}
REQUIRED = ["name", "email"]


def class_name(index: int) -> str:
    """The name of the class created by migration ``index``; always ten characters wide."""
    return f"Model{index:05d}"


def schema(index: int) -> ObjectSchema:
    return ObjectSchema(
        title=class_name(index),
        description="A synthetic class.",
        properties=json.loads(json.dumps(PROPERTIES)),
        required=list(REQUIRED),
    )


def schemas(count: int) -> list[ObjectSchema]:
    return [schema(index) for index in range(count)]


def create_operation(index: int) -> MigrateOperation:
    return MigrateOperation(
        type=OperationTypes.CREATE_CLASS,
        class_name=class_name(index),
        schema_type=SchemaTypes.USER,
        new_schema=schema(index),
    )


def file_name(index: int) -> str:
    """The file name the generator gives migration ``index`` of such an application."""
    label = "initial" if index == 0 else f"create_class_{class_name(index).lower()}"
    return f"{index:04d}_{label}.py"


def write_with_writer(directory: Path, index: int) -> Path:
    path = directory / file_name(index)
    FileMigrationWriter.write(path, [create_operation(index)])
    return path


def build_app(directory: Path, count: int, *, fast: bool | None = None) -> list[Path]:
    """Write the ``count`` migration files of an application into ``directory``."""
    directory.mkdir(parents=True, exist_ok=True)
    if fast is None:
        fast = count > WRITER_LIMIT
    if not fast:
        return [write_with_writer(directory, index) for index in range(count)]
    model = write_with_writer(directory, 0).read_bytes()
    placeholder = class_name(0).encode()
    if model.count(placeholder) != 2:
        raise AssertionError("the rendered migration names its class an unexpected number of times")
    paths = [directory / file_name(0)]
    for index in range(1, count):
        path = directory / file_name(index)
        path.write_bytes(model.replace(placeholder, class_name(index).encode()))
        paths.append(path)
    return paths


def check_sample(directory: Path, count: int, sample: int = 25, seed: int = 1) -> int:
    """Re-render a sample of the application's files with the writer and compare the bytes.

    Raises ``AssertionError`` on the first difference; returns the number of files checked.
    """
    picks = {0, 1, count - 1} | set(random.Random(seed).sample(range(count), min(sample, count)))
    scratch = Path(tempfile.mkdtemp(prefix="velmora-bench-check-"))
    try:
        for index in sorted(picks):
            expected = write_with_writer(scratch, index).read_bytes()
            actual = (directory / file_name(index)).read_bytes()
            if expected != actual:
                raise AssertionError(f"{file_name(index)} differs from what FileMigrationWriter.write gives")
    finally:
        shutil.rmtree(scratch)
    return len(picks)


def write_schema_folder(directory: Path, count: int) -> None:
    """One JSON class schema file per class, as the command line's schema loader reads them."""
    directory.mkdir(parents=True, exist_ok=True)
    for index in range(count):
        dump = schema(index).model_dump(exclude_defaults=True)
        (directory / f"{class_name(index)}.json").write_text(json.dumps(dump, indent=2))
