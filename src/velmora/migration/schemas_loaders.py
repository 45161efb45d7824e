"""Sources of the class schemas an application defines now."""

from __future__ import annotations

import json
import os
from abc import ABC, abstractmethod
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

from pydantic import ValidationError

from velmora_utils.listing import ListedFileTypes
from velmora_utils.models.data_models.schema import ObjectSchema


@dataclass(frozen=True, slots=True)
class ClassSchemaItem:
    """One application class, as a schema loader yields it."""

    object_schema: ObjectSchema


class BaseClassSchemaLoader(ABC):
    """Yields the application's current class schemas; the generator compares them with the
    schemas the existing migrations describe."""

    @abstractmethod
    def iter_app_schemas(self) -> Iterator[ClassSchemaItem]:
        """Yield one item per application class, in a stable order."""


class StaticClassSchemaLoader(BaseClassSchemaLoader):
    """A loader over a fixed collection of schemas, yielded in the order given."""

    def __init__(self, schemas: Iterable[ObjectSchema]) -> None:
        self.schemas: tuple[ObjectSchema, ...] = tuple(schemas)

    def iter_app_schemas(self) -> Iterator[ClassSchemaItem]:
        for schema in self.schemas:
            yield ClassSchemaItem(object_schema=schema)


class SchemaFileError(ValueError):
    """A schema file, or the folder meant to hold them, cannot be used; ``path`` names it."""

    def __init__(self, path: Path, problem: str) -> None:
        super().__init__(f"{path}: {problem}")
        self.path = path
        self.problem = problem


def _schema_files(folder: Path) -> list[Path]:
    """The ``*.json`` files of ``folder`` (any case of the suffix), in listing order."""
    types = ListedFileTypes()
    files = []
    with os.scandir(folder) as entries:
        for entry in entries:
            # Only a name ending so can have the suffix; other entries are not looked at.
            if not entry.name.lower().endswith(".json"):
                continue
            # The folder's child of that name, as listing the folder's paths gives it.
            path = folder.with_segments(entry.path)
            if path.suffix.lower() == ".json" and types.is_file(entry, path):
                files.append(path)
    return files


def _read_text(path: Path) -> str:
    """``path.read_text(encoding="utf-8")`` without a text stream: the file is read whole, decoded,
    and its line ends turned into ``\\n`` as universal newlines do."""
    with open(path, "rb", buffering=0) as file:
        text = file.readall().decode("utf-8")
    if "\r" in text:
        text = text.replace("\r\n", "\n").replace("\r", "\n")
    return text


class JsonFolderSchemaLoader(BaseClassSchemaLoader):
    """The class schemas of a folder holding one ``*.json`` file per class.

    Each file holds one JSON object, an ``ObjectSchema``; a schema without a ``title`` takes the
    file's stem as its class name. Schemas are yielded in file-name order. The folder is read
    whole on each ``iter_app_schemas`` call, before anything is yielded, so a bad file fails
    the call without a partial result.
    """

    def __init__(self, folder: Path | str) -> None:
        self.folder = Path(folder)

    def load(self) -> list[tuple[Path, ObjectSchema]]:
        """Read every schema file: ``(path, schema)`` pairs in file-name order.

        Raises ``SchemaFileError`` naming the folder when it is missing or not a directory,
        and naming the file when a file is not valid JSON, not a valid schema, or declares a
        class that an earlier file declares too.
        """
        if not self.folder.exists():
            raise SchemaFileError(self.folder, "schema folder does not exist")
        if not self.folder.is_dir():
            raise SchemaFileError(self.folder, "schema folder is not a directory")
        paths = sorted(_schema_files(self.folder), key=lambda path: path.name)
        loaded: list[tuple[Path, ObjectSchema]] = []
        owners: dict[str, Path] = {}
        for path in paths:
            schema = self._load_file(path)
            if schema.title in owners:
                raise SchemaFileError(path, f"class {schema.title!r} is already defined by {owners[schema.title]}")
            owners[schema.title] = path
            loaded.append((path, schema))
        return loaded

    @staticmethod
    def _load_file(path: Path) -> ObjectSchema:
        try:
            data = json.loads(_read_text(path))
        except UnicodeDecodeError as error:
            raise SchemaFileError(path, f"not UTF-8 text ({error.reason})") from error
        except json.JSONDecodeError as error:
            raise SchemaFileError(
                path, f"invalid JSON at line {error.lineno}, column {error.colno}: {error.msg}"
            ) from error
        except (ValueError, RecursionError) as error:
            # A number past Python's limit of digits for int(), or nesting deeper than the parser goes.
            raise SchemaFileError(path, f"cannot read the JSON: {error}") from error
        if not isinstance(data, dict):
            raise SchemaFileError(path, f"a class schema must be a JSON object, not {type(data).__name__}")
        data.setdefault("title", path.stem)
        try:
            return ObjectSchema.model_validate(data)
        except ValidationError as error:
            problems = "; ".join(
                f"{'.'.join(map(str, detail['loc'])) or 'schema'}: {detail['msg']}" for detail in error.errors()
            )
            raise SchemaFileError(path, f"invalid class schema: {problems}") from error

    def iter_app_schemas(self) -> Iterator[ClassSchemaItem]:
        for _, schema in self.load():
            yield ClassSchemaItem(object_schema=schema)
