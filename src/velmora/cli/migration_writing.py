"""Writing a new migration file: its path, its text, the check that it reads back as it was made,
and the write itself, which replaces nothing until the whole text is on disk."""

from __future__ import annotations

import functools
import json
import marshal
import os
import sys
import uuid
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from types import CodeType
from typing import TYPE_CHECKING

from velmora.cli.compiled_code import keep_code
from velmora.cli.errors import CommandError
from velmora.cli.file_evaluation import evaluate_file
from velmora.cli.renames import ClassRename, RenamingUpdate, render_rename
from velmora.cli.values_cache import keep_statements
from velmora.migration import migrations
from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora_utils.models.data_models.schema import ObjectSchema

if TYPE_CHECKING:
    from velmora.migration.revision_planner import FileMigrationGenerator

_OPERATION_CLASSES: dict[OperationTypes, type[migrations.SchemaOperation]] = {
    OperationTypes.CREATE_CLASS: migrations.CreateClass,
    OperationTypes.UPDATE_CLASS: migrations.UpdateClass,
    OperationTypes.DELETE_CLASS: migrations.DeleteClass,
}


class _NameChosen(Exception):
    """Ends a framework write step once it has chosen the file's path, before anything is written."""

    def __init__(self, path: Path) -> None:
        super().__init__(str(path))
        self.path = path


class _NamingProbe:
    """Stands for the file a framework write step names: the step's first use of it (the folder
    to make, or the text to write) ends the step with the path, so nothing is rendered or written."""

    def __init__(self, path: Path) -> None:
        self.path = path

    @property
    def parent(self) -> object:
        raise _NameChosen(self.path)

    def write_text(self, *args: object, **kwargs: object) -> None:
        raise _NameChosen(self.path)


class _NamingFolder:
    """The migrations folder, as a framework write step sees it while it names the new file."""

    def __init__(self, path: Path) -> None:
        self.path = path

    def __truediv__(self, name: str) -> _NamingProbe:
        return _NamingProbe(self.path / name)


def new_file_path(
    generator: FileMigrationGenerator, operations: Sequence[MigrateOperation], name: str | None, *, data: bool
) -> tuple[Path, int]:
    """The path and number of the next migration file, as the framework generator's own write
    step chooses them (number, label, name pattern), without letting it write anything."""
    from velmora.migration.revision_planner import FileMigrationGenerator

    folder = generator._app_migrations_path
    generator._app_migrations_path = _NamingFolder(Path(folder))
    try:
        if data:
            FileMigrationGenerator.write_data_migration_file(generator, name)
        else:
            FileMigrationGenerator.write_migration_file(generator, list(operations), name)
    except _NameChosen as chosen:
        path = chosen.path
    else:
        raise AssertionError("the framework's write step wrote without naming its file")
    finally:
        generator._app_migrations_path = folder
    return path, int(path.name.split("_", 1)[0])


def schema_migration_text(operations: Sequence[MigrateOperation]) -> str:
    """The formatted text of a schema migration file listing ``operations``; a file without renames
    is the framework writer's text, byte for byte."""
    writer = _renaming_writer()
    return formatted_like_writer(writer, writer.render(list(operations)))


def formatted_like_writer(writer: type, text: str) -> str:
    """``text`` as the writer's ``reformat`` formats it (Black, in the writer's mode).

    The writer module's exact formatter gives the same text in a small fraction of Black's time;
    where it cannot (text outside what the writer renders, a Black version it was not compared
    with), Black formats it, through ``reformat``.
    """
    from velmora.migration import revision_scribe

    exact = revision_scribe._format_exact(text)
    return exact if exact is not None else writer.reformat(text)


@functools.cache
def _renaming_writer() -> type:
    from velmora.migration.revision_scribe import FileMigrationWriter

    class RenamingWriter(FileMigrationWriter):
        """The framework's writer, which also writes class renames and updates' renames."""

        @classmethod
        def render_operation(cls, operation: MigrateOperation) -> str:
            return render_rename(operation, super().render_operation)

    return RenamingWriter


def data_migration_text() -> str:
    """The formatted text of an empty data migration file."""
    from velmora.migration.revision_scribe import FileMigrationWriter

    return FileMigrationWriter.reformat(FileMigrationWriter.data_template_path.read_text(encoding="utf-8"))


def canonical(schema: ObjectSchema | None) -> str | None:
    """The text the generator compares schemas by."""
    return None if schema is None else json.dumps(schema.model_dump(), sort_keys=True, default=str)


def _loaded_operations(path: Path, text: str) -> ReadBack:
    """The operations of ``text`` when it is loaded as the migration file ``path``, and its code
    when it had to be compiled, or else the statements read of it.

    Text of the subset the writer renders is read by the writer module's reader, its literals as
    the compiler makes them, and run as its code runs, without compiling it: a big file is then
    compiled once, when it is first loaded. Any other text is compiled and executed.
    """
    from velmora.migration import revision_scribe

    namespace: dict[str, object] = {}
    code = None
    kept = None
    try:
        statements = revision_scribe._read_values(text)
        if statements is not None:
            # Marshalled before they run, which may change the values they hold.
            kept = None if sys.dont_write_bytecode else marshal.dumps(statements)
            namespace = evaluate_file(statements)
        else:
            code = compile(text, str(path), "exec")
            exec(code, namespace)
        migration_class = namespace["Migration"]
        return ReadBack(list(migration_class().operations), code, kept)  # type: ignore[operator]
    except Exception as error:  # noqa: BLE001 - whatever stops the file from loading is reported
        raise CommandError(
            path, f"not written: the new file would not load ({type(error).__name__}: {error})"
        ) from error


@dataclass(frozen=True)
class ReadBack:
    """A new file's text as it loads: its operations, and its code if it had to be compiled, or
    else the statements the reader read of it, marshalled (None where no cache is written)."""

    operations: list[object]
    code: CodeType | None
    statements: bytes | None = None


def check_reads_back(path: Path, text: str, operations: Sequence[object]) -> ReadBack:
    """Refuse ``text`` unless, loaded as a migration file, it lists exactly ``operations``: the same
    kinds, classes and schemas (compared as the generator compares them). Returns what it loads
    as."""
    read_back = _loaded_operations(path, text)
    loaded = read_back.operations
    if len(loaded) != len(operations):
        raise CommandError(path, f"not written: the new file lists {len(loaded)} operations, not {len(operations)}")
    for made, read in zip(operations, loaded, strict=True):
        expected = file_operation(made) if isinstance(made, MigrateOperation) else made
        if not same_operation(expected, read):
            raise CommandError(
                path, f"not written: class {getattr(made, 'class_name', '?')} would not read back as it was made"
            )
    return read_back


def file_operation(made: MigrateOperation) -> migrations.SchemaOperation:
    """The operation that the file's text for ``made`` is meant to load as."""
    if isinstance(made, ClassRename):
        return migrations.RenameClass(
            schema_type=made.schema_type, class_name=made.class_name, new_name=made.new_name, old_schema=made.old_schema
        )
    extra = {"renames": made.renames} if isinstance(made, RenamingUpdate) and made.renames else {}
    return _OPERATION_CLASSES[made.type](
        schema_type=made.schema_type,
        class_name=made.class_name,
        old_schema=made.old_schema,
        new_schema=made.new_schema,
        **extra,
    )


def same_operation(expected: object, read: object) -> bool:
    if type(expected) is not type(read):
        return False
    if not isinstance(expected, migrations.SchemaOperation):
        return expected == read
    assert isinstance(read, migrations.SchemaOperation)
    fields = ("schema_type", "class_name", "renames", "new_name")
    if any(getattr(expected, field, None) != getattr(read, field, None) for field in fields):
        return False
    return all(same_schema(getattr(expected, side), getattr(read, side)) for side in ("old_schema", "new_schema"))


def same_schema(expected: ObjectSchema | None, read: ObjectSchema | None) -> bool:
    """Whether two schemas are the same as the generator compares them (by :func:`canonical`).

    Schemas whose fields, or else whose dumps, are the same values of the same types are: that is
    checked first, in one walk of both, and only other schemas are serialised and compared.
    """
    from velmora.migration import revision_scribe

    if expected is None or read is None:
        return expected is read
    if type(expected) is ObjectSchema and type(read) is ObjectSchema:
        # An ObjectSchema's dump is its fields and its extra keys, each value as it is (it has no
        # serialiser of its own): the same values of the same types dump the same.
        if revision_scribe._strictly_equal(expected.__dict__, read.__dict__) and revision_scribe._strictly_equal(
            expected.__pydantic_extra__ or {}, read.__pydantic_extra__ or {}
        ):
            return True
    if revision_scribe._strictly_equal(expected.model_dump(), read.model_dump()):
        return True
    return canonical(expected) == canonical(read)


def write_checked_file(path: Path, text: str, code: CodeType | None, statements: bytes | None = None) -> None:
    """Write ``text`` as :func:`write_new_file` does and keep what :func:`check_reads_back` made of
    it: its ``code``, if it was compiled, as the new file's cached code, or the ``statements`` the
    reader read of it as its values cache. A big file is not compiled or read again when the
    command lists what it holds, nor read again by the next command's replay."""
    data = text.encode("utf-8")  # once: a big file's text takes milliseconds to encode
    _write_new_bytes(path, data)
    if code is not None:
        keep_code(path, data, code)
    elif statements is not None:
        keep_statements(path, data, statements)


def write_new_file(path: Path, text: str) -> None:
    """Write ``text`` to ``path`` so that the file appears whole or not at all.

    The text goes into a hidden file of the same folder first (its name does not end in
    ``.py``, so no command takes it for a migration), then replaces ``path`` in one rename. The
    file is Python source, written as UTF-8 as the writer writes it, whatever the locale.
    """
    _write_new_bytes(path, text.encode("utf-8"))


def _write_new_bytes(path: Path, data: bytes) -> None:
    """``write_new_file`` of the text's UTF-8 ``data``."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".velmora-{uuid.uuid4().hex}.tmp")
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        try:
            os.replace(temporary, path)
        except OSError as error:
            # The file that could not be made is the migration, not the hidden one.
            raise OSError(error.errno, error.strerror, str(path)) from error
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
