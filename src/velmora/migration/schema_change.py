"""The change an update records: what differs between its old and its new schema.

An update migration is applied as that change, on top of whatever the class is now, not as "make
the class equal to the new schema". For a linear history the two are the same; after two branches
each changed one class and were merged, the change keeps what the other branch added.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from velmora_utils.models.data_models.schema import ObjectSchema

#: Keys of a schema dump that the change works out property by property.
_PROPERTY_KEYS = ("properties", "required")
_MISSING = object()


def _case_renames(old: Mapping[str, Any], new: Mapping[str, Any]) -> dict[str, str]:
    """Properties whose name changed only in case: the same column, spelled anew."""
    added = {name.lower(): name for name in new if name not in old}
    return {name: added[name.lower()] for name in old if name not in new and name.lower() in added}


@dataclass(frozen=True, slots=True)
class SchemaChange:
    """The difference between two schemas of one class, property by property.

    ``renamed`` maps an old property name to its new one: the property keeps its values. Names
    that differ only in case count as renamed, since columns ignore case.
    """

    old: ObjectSchema
    new: ObjectSchema
    renamed: Mapping[str, str]

    @classmethod
    def between(
        cls, old: ObjectSchema, new: ObjectSchema, renames: Mapping[str, str] | None = None
    ) -> SchemaChange:
        renamed = _case_renames(old.properties, new.properties)
        renamed.update(renames or {})
        for source, target in renamed.items():
            if source not in old.properties or target not in new.properties:
                raise ValueError(
                    f"class {new.title!r}: renaming property {source!r} to {target!r} needs {source!r} in the "
                    f"old schema and {target!r} in the new one"
                )
        return cls(old, new, renamed)

    @property
    def added(self) -> list[str]:
        """New properties, in the new schema's order."""
        targets = set(self.renamed.values())
        return [name for name in self.new.properties if name not in self.old.properties and name not in targets]

    @property
    def removed(self) -> list[str]:
        """Properties that went, with their values, in the old schema's order."""
        return [name for name in self.old.properties if name not in self.new.properties and name not in self.renamed]

    @property
    def kept(self) -> list[tuple[str, str]]:
        """``(old name, new name)`` of every property both schemas have, in the new schema's order."""
        sources = {target: source for source, target in self.renamed.items()}
        return [
            (sources.get(name, name), name)
            for name in self.new.properties
            if name in sources or name in self.old.properties
        ]

    def inverse(self) -> SchemaChange:
        """The change that reverts this one."""
        return SchemaChange(self.new, self.old, {target: source for source, target in self.renamed.items()})

    def apply_to(self, current: ObjectSchema) -> ObjectSchema:
        """``current`` with this change made: the new schema when ``current`` is the old one.

        Properties and top-level keys the change does not touch keep what ``current`` has, so
        changes recorded on two branches both survive a merge. Applying a change twice gives
        what applying it once gave.
        """
        if current is self.old or current == self.old:
            return self.new
        old, new = self.old.model_dump(), self.new.model_dump()
        present = current.model_dump()
        if present == old:
            return self.new
        result = {key: value for key, value in present.items() if key not in _PROPERTY_KEYS}
        for key in [*old, *(key for key in new if key not in old)]:
            if key in _PROPERTY_KEYS or old.get(key, _MISSING) == new.get(key, _MISSING):
                continue
            if key in new:
                result[key] = new[key]
            else:
                result.pop(key, None)
        result["properties"] = self._apply_to_properties(present["properties"])
        result["required"] = self._apply_to_required(present["required"])
        return ObjectSchema.model_validate(result)

    def _apply_to_properties(self, present: Mapping[str, Any]) -> dict[str, Any]:
        old, new = self.old.properties, self.new.properties
        removed = set(self.removed)
        result: dict[str, Any] = {}
        for name, spec in present.items():
            if name in removed:
                continue
            target = self.renamed.get(name, name)
            # A property the change retyped (or renamed) takes the new spec; another keeps its own.
            changed = name in self.renamed or (name in old and name in new and old[name] != new[name])
            result[target] = new[target] if changed else spec
        for name in self.added:
            result[name] = new[name]
        return result

    def _apply_to_required(self, present: list[str]) -> list[str]:
        old, new = set(self.old.required), set(self.new.required)
        gone = {name for name in old - new if self.renamed.get(name) not in new}
        result = [self.renamed.get(name, name) for name in present if name not in gone]
        result += [name for name in self.new.required if name not in old and name not in result]
        return list(dict.fromkeys(result))
