"""The generator's comparison of a class schema with the replayed one, without dumping either where
their fields alone decide it.

The framework compares two schemas by the canonical texts of their dumps (``json.dumps`` of
``model_dump()`` with sorted keys, ``default=str``). For a plain ``ObjectSchema``, whose fields
hold the declared types and whose values are JSON's types all the way down (exact dicts with str
keys, lists, str, int, float, bool, None), the dump is those very values, and two such values
have one canonical text exactly when they are the same value with the same types (floats by value
and sign, NaN as NaN): the writer module's ``_strictly_equal``. Anything else (a subclass, a
tuple, a date, a field of another type) is left to the framework's comparison.
"""

from __future__ import annotations

import json

from pydantic import BaseModel

from velmora.migration import revision_planner
from velmora.migration.revision_scribe import _strictly_equal
from velmora_utils.models.data_models.schema import ObjectSchema

_DICT, _STR = {dict}, {str}
_ENCODING = (json, json.dumps, json.JSONEncoder)


def _compared_as_imported() -> bool:
    """Whether the framework would dump with pydantic's own model_dump and encode with the json
    module as it was imported (a replaced one may encode anything its own way)."""
    encoder = revision_planner.json  # type: ignore[attr-defined]
    module, dumps, encoder_class = _ENCODING
    return (
        ObjectSchema.model_dump is BaseModel.model_dump
        and encoder is module
        and getattr(encoder, "dumps", None) is dumps
        and getattr(encoder, "JSONEncoder", None) is encoder_class
    )


def _dumped_values(schema: object) -> dict[str, object] | None:
    """What ``schema.model_dump()`` gives, where that is its field values as they stand; else None."""
    if type(schema) is not ObjectSchema:
        return None
    fields = schema.__dict__
    title, kind, description = fields.get("title"), fields.get("type"), fields.get("description")
    properties, required = fields.get("properties"), fields.get("required")
    # The dump is the field values only while each has its declared type (the serializer warns
    # about any other, and the framework's comparison is left to do so).
    if type(title) is not str or type(kind) is not str or not (description is None or type(description) is str):
        return None
    if type(properties) is not dict or not set(map(type, properties.values())) <= _DICT:
        return None
    if type(required) is not list or not set(map(type, required)) <= _STR:
        return None
    extra = schema.__pydantic_extra__
    if extra is None or not extra:
        return fields
    return {**fields, **extra}


def same_canonical_text(new: object, old: object) -> bool | None:
    """Whether the schemas ``new`` and ``old`` have one canonical text, as the framework's
    ``build_operations`` compares them; None where their fields alone cannot tell."""
    new_values, old_values = _dumped_values(new), _dumped_values(old)
    if new_values is None or old_values is None or not _compared_as_imported():
        return None
    # A value is strictly equal to itself exactly when it is of JSON's types all the way down; two
    # such values print alike exactly when they are strictly equal. The comparison checks the keys
    # of its left side and the types of both: old equal to a plain new is plain too.
    if not _strictly_equal(new_values, new_values):
        return None
    if _strictly_equal(old_values, new_values):
        return True
    return False if _strictly_equal(old_values, old_values) else None
