"""Sources of the class schemas an application defines now."""

from __future__ import annotations

import functools
import json
import math
import os
from abc import ABC, abstractmethod
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

from pydantic import ValidationError

from velmora.migration import strict_json
from velmora.migration.schema_check_cache import CheckedSchemas
from velmora.migration.schema_validation import check_class_schema, draft_of, pointer_of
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


def _schema_files(folder: Path) -> list[tuple[str, Path, str]]:
    """The ``*.json`` files of ``folder`` (any case of the suffix), in file-name order: each one's
    path as the listing gives it, as a ``Path``, and that path's stem."""
    types = ListedFileTypes()
    files = []
    with os.scandir(folder) as entries:
        for entry in entries:
            # The suffix of a Path, read off the name: what follows its last dot, unless the name
            # starts there (``.json`` alone is a stem without a suffix).
            name = entry.name
            if len(name) <= len(".json") or name[-5:].lower() != ".json":
                continue
            # The folder's child of that name, as listing the folder's paths gives it.
            path = folder.with_segments(entry.path)
            if types.is_file(entry, path):
                files.append((name, entry.path, path))
    files.sort(key=lambda file: file[0])
    return [(listed, path, name[: -len(".json")]) for name, listed, path in files]


def _read_text(path: str) -> str:
    """``Path(path).read_text(encoding="utf-8")`` without a file object: the file is read whole,
    decoded, and its line ends turned into ``\\n`` as universal newlines do."""
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
    try:
        chunks = []
        try:
            while chunk := os.read(descriptor, 1 << 20):
                chunks.append(chunk)
        except OSError as error:
            # A directory opens, and fails only here: named as opening it would have named it.
            raise OSError(error.errno, error.strerror, path) from None
    finally:
        os.close(descriptor)
    text = (chunks[0] if len(chunks) == 1 else b"".join(chunks)).decode("utf-8")
    if "\r" in text:
        text = text.replace("\r\n", "\n").replace("\r", "\n")
    return text


#: How deeply a schema may nest objects and arrays, the schema object itself counted. A migration
#: file prints the schema inside its operation call inside its list of operations, and Python's
#: parser takes at most 200 nested brackets: a deeper schema would be written into a file that
#: no command can load.
MAX_NESTING = 198


def _key_path(path: tuple[str | int, ...]) -> str:
    return pointer_of(path) or "the schema"


def _check_values(value: object) -> None:
    """Refuse what a migration file cannot print back as it was read.

    Non-finite numbers (``NaN``, ``Infinity``, ``1e400``) have no JSON form and lone surrogates
    no UTF-8 one, so the written schema would differ from the file's; nesting beyond
    ``MAX_NESTING`` cannot be parsed back. Raises ``ValueError`` naming the key.
    """
    # Depth first, with an explicit stack: the depth limit is checked before recursion could be.
    stack: list[tuple[tuple[str | int, ...], object]] = [((), value)]
    while stack:
        path, item = stack.pop()
        if isinstance(item, float) and not math.isfinite(item):
            raise ValueError(f"{_key_path(path)}: {item!r} is not a number a migration file can hold")
        if isinstance(item, str):
            _check_text(item, path)
        elif isinstance(item, dict | list):
            depth = len(path) + 1
            if depth > MAX_NESTING:
                raise ValueError(
                    f"{_key_path(path)}: nested {depth} levels deep; a migration file holds at most "
                    f"{MAX_NESTING} levels of objects and arrays"
                )
            if isinstance(item, dict):
                for key, entry in item.items():
                    _check_text(key, (*path, key))
                    stack.append(((*path, key), entry))
            else:
                stack.extend(((*path, index), entry) for index, entry in enumerate(item))


@functools.cache
def _text_limits() -> Callable[[str], tuple[int, bool, bool]]:
    # Imported on first use: a command that reads no schema file does not load the writer's module
    # for it. Kept once imported: the import statement would ask the module for a ``__path__`` per
    # file, and the writer's module answers that through its ``__getattr__``, raising.
    from velmora.migration.revision_scribe import _json_text_limits

    return _json_text_limits


def _may_hold_unwritable_values(text: str) -> bool:
    """Whether ``_check_values`` could find anything in what the JSON ``text`` parsed to.

    Read off the text in one pass (the writer module's ``_json_text_limits``): a non-finite number
    only comes from a constant or a float literal past the largest float; a lone surrogate only
    from a ``\\u`` escape of one that is not half of a pair (the text was decoded from UTF-8,
    which holds no surrogates); and the values nest exactly as deeply as the brackets outside
    strings. A file with none of these (as every file written by hand or by a tool is) needs no
    walk of its values; one with any is walked, and the walk names the key.
    """
    deepest, non_finite, lone_surrogate = _text_limits()(text)
    return non_finite or lone_surrogate or deepest > MAX_NESTING


def _check_text(text: str, path: tuple[str | int, ...]) -> None:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"{_key_path(path)}: holds a lone surrogate {text[error.start]!r}, which is no character"
        ) from None


class JsonFolderSchemaLoader(BaseClassSchemaLoader):
    """The class schemas of a folder holding one ``*.json`` file per class.

    Each file holds one JSON Schema of an object, kept as it is; a schema without a ``title``
    takes the file's stem as its class name. A file is refused, naming where in it the fault
    is, when it repeats a key in an object, is no valid schema of its draft, is no schema of an
    object or of too many properties, holds a misspelt keyword (``schema_validation``), a
    non-finite number, a lone surrogate, or nesting deeper than a migration file can hold.
    Schemas are yielded in file-name order. The folder is read whole on each
    ``iter_app_schemas`` call, before anything is yielded, so a bad file fails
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
        return [(path, schema) for path, _, schema in self._load_files()]

    def _load_files(self) -> list[tuple[Path, str, ObjectSchema]]:
        """What ``load`` reads, with the stem of each file's path (read off its name, so that
        the path need not be parsed for it)."""
        if not self.folder.exists():
            raise SchemaFileError(self.folder, "schema folder does not exist")
        if not self.folder.is_dir():
            raise SchemaFileError(self.folder, "schema folder is not a directory")
        loaded: list[tuple[Path, str, ObjectSchema]] = []
        owners: dict[str, Path] = {}
        checked = CheckedSchemas(self.folder) if self.keeps_checked_schemas else None
        for listed, path, stem in _schema_files(self.folder):
            schema = self._load_file(path, listed, stem, checked)
            if schema.title in owners:
                raise SchemaFileError(path, f"class {schema.title!r} is already defined by {owners[schema.title]}")
            owners[schema.title] = path
            loaded.append((path, stem, schema))
        if checked is not None:
            checked.save()
        return loaded

    #: Whether the files the metaschema accepted are noted in the folder, so that the next read
    #: does not check them against it again (``schema_check_cache``); the command line's loader
    #: does.
    keeps_checked_schemas = False

    @staticmethod
    def _load_file(path: Path, listed: str, stem: str, checked: CheckedSchemas | None = None) -> ObjectSchema:
        """The schema of the file ``path``, read at ``listed`` (the same path as the listing gave
        it, which opens without formatting ``path`` again), whose stem is ``stem``; ``checked``
        holds the texts the metaschema accepted before."""
        try:
            text = _read_text(listed)
            data = strict_json.loads(text)
        except OSError as error:
            # Named as ``path`` names the file (the listing's text of it may start with "./").
            if error.filename == listed:
                error.filename = str(path)
            raise
        except UnicodeDecodeError as error:
            raise SchemaFileError(path, f"not UTF-8 text ({error.reason})") from error
        except strict_json.DuplicateKeyError as error:
            raise SchemaFileError(path, str(error)) from None
        except json.JSONDecodeError as error:
            raise SchemaFileError(
                path, f"invalid JSON at line {error.lineno}, column {error.colno}: {error.msg}"
            ) from error
        except RecursionError:
            raise SchemaFileError(
                path, f"nested too deeply; a migration file holds at most {MAX_NESTING} levels of objects and arrays"
            ) from None
        except ValueError as error:
            # A number past Python's limit of digits for int().
            raise SchemaFileError(path, f"cannot read the JSON: {error}") from error
        if not isinstance(data, dict):
            raise SchemaFileError(path, f"a class schema must be a JSON object, not {type(data).__name__}")
        try:
            if _may_hold_unwritable_values(text):
                _check_values(data)
            if checked is None:
                check_class_schema(data)
            else:
                key = checked.key(text, draft_of(data))
                known = key in checked
                check_class_schema(data, metaschema=not known)
                if not known:
                    checked.add(key)
        except ValueError as error:
            raise SchemaFileError(path, str(error)) from None
        if "title" not in data:
            data["title"] = stem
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
