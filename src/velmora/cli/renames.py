"""Renames in a new migration: which removed-and-added properties and classes may be renames, the
answers that confirm them (a question on a terminal, ``--rename`` and ``--rename-class``), and
the operations and file text that carry a confirmed rename."""

from __future__ import annotations

import shlex
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from velmora.migration.class_rename import renamed_schema
from velmora.migration.data_classes import MigrateOperation, OperationTypes
from velmora.migration.executors.names import fold
from velmora_utils.models.data_models.schema import ObjectSchema

#: The kind a class rename is named after (``0003_rename_class_book.py``).
RENAME_CLASS = "RENAME_CLASS"


@dataclass(frozen=True, kw_only=True, slots=True)
class RenamingUpdate(MigrateOperation):
    """An update whose ``renames`` (old property name to new) keep their values."""

    renames: dict[str, str] = field(default_factory=dict)


@dataclass(frozen=True, kw_only=True, slots=True)
class ClassRename(MigrateOperation):
    """A class renamed to ``new_name``, its table with it; ``old_schema`` is its schema before."""

    new_name: str = ""


@dataclass(frozen=True, slots=True)
class RenameOption:
    """A ``--rename`` or ``--rename-class`` option as given (``text``) and every way to read it:
    ``(class, old, new)`` or ``(old, new)`` tuples, the likeliest first."""

    text: str
    readings: tuple[tuple[str, ...], ...]


def property_type(spec: dict[str, Any] | bool) -> object:
    """What a property's schema says of its values' type (a boolean schema: itself)."""
    return spec.get("type") if isinstance(spec, dict) else spec


@dataclass
class RenameAnswers:
    """Confirmed renames and who confirms the others.

    ``properties`` maps ``(class, old property)`` to the new property, ``classes`` an old class
    name to the new one (both from the command's options); ``ask`` puts a question to the user
    on a terminal, or is ``None`` where there is none. ``used`` collects the options that
    matched, so that one that matched nothing can be refused.
    """

    properties: dict[tuple[str, str], str]
    classes: dict[str, str]
    ask: Callable[[str], bool] | None
    used: set[object] = field(default_factory=set)
    #: Lines about candidates nobody confirmed (no terminal, no option).
    warnings: list[str] = field(default_factory=list)
    #: The options as given, with the keys of ``properties`` or ``classes`` each may be read as;
    #: without them every key is an option of its own.
    options: list[tuple[str, list[object]]] = field(default_factory=list)

    @classmethod
    def from_options(
        cls, properties: list[RenameOption], classes: list[RenameOption], ask: Callable[[str], bool] | None
    ) -> RenameAnswers:
        """The answers of ``--rename`` and ``--rename-class`` options, each read every way it can be."""
        answers = cls(properties={}, classes={}, ask=ask)
        for option in properties:
            keys: list[object] = []
            for class_name, old, new in option.readings:
                answers.properties.setdefault((class_name, old), new)
                keys.append((class_name, old))
            answers.options.append((option.text, keys))
        for option in classes:
            for old, new in option.readings:
                answers.classes.setdefault(old, new)
            answers.options.append((option.text, [old for old, _ in option.readings]))
        return answers

    def property_renamed(self, class_name: str, old: str, new: str) -> bool:
        return self._confirmed(
            self.properties.get((class_name, old)),
            new,
            (class_name, old),
            f"Was {class_name}.{old} renamed to {class_name}.{new}?",
            f"Warning: {class_name}.{old} may have been renamed to {class_name}.{new}; as written, migrating drops "
            f"{old} with its values and adds {new} empty (give --rename "
            f"{shlex.quote(f'{class_name}.{old}={new}')} to keep them)",
        )

    def class_renamed(self, old: str, new: str, *, same_properties: bool) -> bool:
        given = self.classes.get(old)
        if given is None and not same_properties:
            return False
        return self._confirmed(
            given,
            new,
            old,
            f"Was {old} renamed to {new}?",
            f"Warning: {old} may have been renamed to {new}; as written, migrating drops table {old} with its rows "
            f"and makes {new} empty (give --rename-class {shlex.quote(f'{old}={new}')} to keep them)",
        )

    def _confirmed(self, given: str | None, new: str, option: object, question: str, warning: str) -> bool:
        """An option's answer (noting that it matched), else the terminal's, else no with ``warning``."""
        if given is not None:
            if given == new:
                self.used.add(option)
            return given == new
        if self.ask is not None:
            return self.ask(question)
        self.warnings.append(warning)
        return False

    def unmatched(self) -> list[str]:
        """The options that named no removed-and-added pair of this migration."""
        if self.options:
            return [text for text, keys in self.options if not any(key in self.used for key in keys)]
        found = [
            f"--rename {name}.{old}={new}"
            for (name, old), new in self.properties.items()
            if (name, old) not in self.used
        ]
        found += [f"--rename-class {old}={new}" for old, new in self.classes.items() if old not in self.used]
        return found


def with_renames(operations: list[MigrateOperation], answers: RenameAnswers) -> list[MigrateOperation]:
    """``operations`` with the confirmed renames: class renames in place of a delete and a create,
    and updates that rename properties instead of dropping and adding them."""
    operations = _rename_classes(operations, answers)
    return [_rename_properties(operation, answers) for operation in operations]


def _rename_classes(operations: list[MigrateOperation], answers: RenameAnswers) -> list[MigrateOperation]:
    deleted = [operation for operation in operations if operation.type == OperationTypes.DELETE_CLASS]
    result = list(operations)
    for gone in deleted:
        assert gone.old_schema is not None
        for index, made in enumerate(result):
            if made.type != OperationTypes.CREATE_CLASS or made.new_schema is None:
                continue
            same = gone.old_schema.properties == made.new_schema.properties
            if not answers.class_renamed(gone.class_name, made.class_name, same_properties=same):
                continue
            rename = ClassRename(
                type=RENAME_CLASS,  # type: ignore[arg-type]
                class_name=gone.class_name,
                new_name=made.class_name,
                schema_type=made.schema_type,
                old_schema=gone.old_schema,
            )
            replacement: list[MigrateOperation] = [rename]
            moved = renamed_schema(gone.old_schema, made.class_name)
            if _canonical(moved) != _canonical(made.new_schema):
                replacement.append(
                    MigrateOperation(
                        type=OperationTypes.UPDATE_CLASS,
                        class_name=made.class_name,
                        schema_type=made.schema_type,
                        old_schema=moved,
                        new_schema=made.new_schema,
                    )
                )
            result[index : index + 1] = replacement
            result.remove(gone)
            break
    return result


def _rename_properties(operation: MigrateOperation, answers: RenameAnswers) -> MigrateOperation:
    if operation.type != OperationTypes.UPDATE_CLASS or operation.old_schema is None or operation.new_schema is None:
        return operation
    old, new = operation.old_schema.properties, operation.new_schema.properties
    removed = [name for name in old if name not in new and fold(name) not in {fold(n) for n in new}]
    added = [name for name in new if name not in old and fold(name) not in {fold(n) for n in old}]
    renames: dict[str, str] = {}
    for source in removed:
        for target in added:
            if target in renames.values():
                continue
            given = answers.properties.get((operation.class_name, source))
            if given is None and property_type(old[source]) != property_type(new[target]):
                continue
            if answers.property_renamed(operation.class_name, source, target):
                renames[source] = target
                break
    if not renames:
        return operation
    return RenamingUpdate(
        type=operation.type,
        class_name=operation.class_name,
        schema_type=operation.schema_type,
        old_schema=operation.old_schema,
        new_schema=operation.new_schema,
        renames=renames,
    )


def _canonical(schema: ObjectSchema) -> str:
    import json

    return json.dumps(schema.model_dump(), sort_keys=True, default=str)


def double_quoted(text: str) -> str:
    """``text`` as the writer spells a name in a migration file: a double-quoted literal that
    escapes quotes and backslashes, keeps printable characters and escapes the rest."""
    spelt = ['"']
    for character in text:
        if character in '"\\':
            spelt.append("\\" + character)
        elif character.isprintable():
            spelt.append(character)
        elif character in "\n\r\t":
            spelt.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[character])
        else:
            code = ord(character)
            spelt.append(f"\\x{code:02x}" if code <= 0xFF else f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08x}")
    spelt.append('"')
    return "".join(spelt)


def render_rename(operation: MigrateOperation, render_plain: Callable[[MigrateOperation], str]) -> str:
    """The call text of ``operation`` in a migration file: a class rename, or an update with its
    renames after its schemas; anything else as the writer renders it."""
    if isinstance(operation, ClassRename):
        assert operation.old_schema is not None
        plain = render_plain(
            MigrateOperation(
                type=OperationTypes.DELETE_CLASS,
                class_name=operation.class_name,
                schema_type=operation.schema_type,
                old_schema=operation.old_schema,
            )
        )
        # The delete's text names the schema type, the class and its old schema, as a rename's does.
        head, _, rest = plain.partition("(")
        old_argument = f"class_name={double_quoted(operation.class_name)}, "
        if old_argument not in rest:
            raise AssertionError(
                f"the writer rendered class {operation.class_name!r} in a way the rename does not know"
            )
        arguments = rest.replace(old_argument, f"{old_argument}new_name={double_quoted(operation.new_name)}, ", 1)
        return head.replace("DeleteClass", "RenameClass") + "(" + arguments
    text = render_plain(operation)
    if isinstance(operation, RenamingUpdate) and operation.renames:
        return f"{text[:-1]}, renames={operation.renames!r})"
    return text
