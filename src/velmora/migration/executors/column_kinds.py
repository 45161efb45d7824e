"""What a property's schema means for its column, the same for every back end.

Each property gets one kind: a JSON type (``string``, ``integer``, ``number``, ``boolean``,
``object``, ``array``), ``json`` for a value that may be of several types, or ``untyped`` for a
property that says nothing of its values. A back end maps the kinds to its column types.

- ``type`` decides when the property has one; ``"null"`` among several types only makes the
  column nullable (every column is), so ``["string", "null"]`` is a string in either order.
  Several other types give ``json``, whatever their order.
- Otherwise ``$ref`` decides: the property means what the schema it points to means. A pointer
  into the class's own file (``#/definitions/Tag``, ``#/$defs/Tag``, an anchor) is resolved with
  the ``referencing`` library; anything else (another file, a URL) is never fetched and gives
  ``json``. A class's columns come from its own schema alone, which its migrations hold whole;
  another class's file is an object anyway.
- Otherwise ``allOf`` gives the type its branches agree on, ``anyOf`` and ``oneOf`` the type every
  branch has, and ``enum`` and ``const`` the type of their values; where they disagree, ``json``.
- A boolean schema (``true``, ``false``) gives ``json``; a property with none of these keys is
  ``untyped``, as is one whose only type is ``"null"``.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

JSON_TYPES = ("string", "integer", "number", "boolean", "object", "array", "null")
JSON = "json"
UNTYPED = "untyped"

#: How many references one property may follow before it is taken for a loop.
_MAX_REFERENCES = 64

# What a schema says of its values: a set of JSON types, anything at all, or nothing.
_ANY = frozenset(JSON_TYPES) | {JSON}
_NOTHING: frozenset[str] = frozenset()

_COMBINATORS = ("allOf", "anyOf", "oneOf")
#: The base URI of a class's own file, where it has no ``$id``.
_OWN_FILE = "urn:velmora:class-schema"


class UnknownType(ValueError):
    """A property's ``type`` names no JSON type (``"integr"``)."""

    def __init__(self, declared: object) -> None:
        super().__init__(f"unknown JSON type {declared!r} (expected one of {', '.join(JSON_TYPES)})")
        self.declared = declared


def property_kind(spec: Any, resolve: ClassReferences | None = None) -> str:
    """The column kind of the property whose schema is ``spec``; ``resolve`` reads the class's
    own file for ``$ref`` (without it, every reference gives ``json``). A ``type`` that names no
    JSON type is refused with ``UnknownType``: no schema file holds one, but a schema built in code
    may."""
    declared = spec.get("type") if type(spec) is dict else None
    if type(declared) is str and declared != "null":
        # The common case, answered at once.
        if declared not in JSON_TYPES:
            raise UnknownType(declared)
        return declared
    types = _meaning(spec, resolve, 0)
    if types is _NOTHING:
        return UNTYPED
    if _ANY <= types or JSON in types:
        return JSON
    kinds = types - {"null"}
    if not kinds:
        return UNTYPED
    if len(kinds) > 1:
        return JSON
    (kind,) = kinds
    return kind


def _meaning(spec: Any, resolve: ClassReferences | None, depth: int) -> frozenset[str]:
    """The JSON types ``spec`` allows: ``_ANY`` for anything, ``_NOTHING`` when it says nothing."""
    if isinstance(spec, bool) or not isinstance(spec, dict):
        return _ANY
    declared = spec.get("type")
    if isinstance(declared, list) and declared:
        for entry in declared:
            if entry not in JSON_TYPES:
                raise UnknownType(entry)
        return frozenset(declared)
    if declared is not None:
        if declared not in JSON_TYPES:
            raise UnknownType(declared)
        return frozenset({declared})
    reference = spec.get("$ref")
    if isinstance(reference, str):
        target = resolve.lookup(reference) if resolve is not None and depth < _MAX_REFERENCES else None
        if target is None:
            return _ANY
        found, inner = target
        return _meaning(found, inner, depth + 1)
    if any(key in spec for key in _COMBINATORS):
        return _combined(spec, resolve, depth)
    if "const" in spec:
        return frozenset({_value_type(spec["const"])})
    values = spec.get("enum")
    if isinstance(values, list) and values:
        return frozenset(_value_type(value) for value in values)
    return _NOTHING


def _combined(spec: Mapping[str, Any], resolve: ClassReferences | None, depth: int) -> frozenset[str]:
    result: frozenset[str] | None = None
    for key in _COMBINATORS:
        branches = spec.get(key)
        if not isinstance(branches, list) or not branches:
            continue
        meanings = [_meaning(branch, resolve, depth) for branch in branches]
        if key == "allOf":
            # Every branch holds: a branch that says nothing, or allows anything, narrows nothing.
            said = [meaning for meaning in meanings if meaning is not _NOTHING and meaning is not _ANY]
            if said:
                combined = frozenset.intersection(*said)
            else:
                combined = _ANY if any(meaning is _ANY for meaning in meanings) else _NOTHING
        elif any(meaning is _NOTHING for meaning in meanings):
            # One branch that says nothing of its values lets any value through.
            combined = _ANY
        else:
            combined = frozenset.union(*meanings)
        if combined is _NOTHING:
            continue
        result = combined if result is None or result is _ANY else (result if combined is _ANY else result & combined)
    if result is None:
        return _NOTHING
    # Branches that share no type (allOf of a string and an integer) allow no value; the
    # column still has to hold what the application writes.
    return result or _ANY


def _value_type(value: object) -> str:
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, float):
        return "number"
    if isinstance(value, str):
        return "string"
    return "object" if isinstance(value, dict) else "array"


class ClassReferences:
    """Resolves the ``$ref`` of one class schema inside the class's own file."""

    def __init__(self, root: Mapping[str, Any], draft: str | None = None, resolver: Any = None) -> None:
        self._root = root
        self._draft = draft
        self._resolver = resolver

    def lookup(self, reference: str) -> tuple[Any, ClassReferences] | None:
        """The schema ``reference`` points to, with the references to resolve from there, or None
        when it points outside the class's own file or at nothing."""
        import referencing.exceptions

        resolver = self._resolver if self._resolver is not None else self._own_file_resolver()
        try:
            resolved = resolver.lookup(reference)
        except (referencing.exceptions.Unresolvable, ValueError, TypeError, LookupError):
            return None
        return resolved.contents, ClassReferences(self._root, self._draft, resolved.resolver)

    def _own_file_resolver(self) -> Any:
        import referencing

        specification = _specification(self._draft)
        root = dict(self._root)
        own_id = root.get("$id") if isinstance(root.get("$id"), str) else root.get("id")
        base = own_id if isinstance(own_id, str) and own_id else _OWN_FILE
        resource = referencing.Resource(contents=root, specification=specification)
        registry: Any = referencing.Registry().with_resource(base, resource)
        if base != _OWN_FILE:
            registry = registry.with_resource(_OWN_FILE, resource)
        # Not crawled here: a JSON pointer needs no crawl, and the registry crawls the file by
        # itself for an anchor or an embedded $id it does not know yet.
        self._resolver = registry.resolver(base_uri=base)
        return self._resolver


def _specification(draft: str | None) -> Any:
    import referencing.jsonschema as specifications

    names = {
        "Draft201909Validator": specifications.DRAFT201909,
        "Draft7Validator": specifications.DRAFT7,
        "Draft6Validator": specifications.DRAFT6,
        "Draft4Validator": specifications.DRAFT4,
    }
    return names.get(draft or "", specifications.DRAFT202012)


def schema_references(schema: Any) -> ClassReferences:
    """The references of an ``ObjectSchema``: its own file, rebuilt from its fields."""
    from velmora.migration.schema_validation import draft_of

    root: dict[str, Any] = dict(schema.model_extra or {})
    root["properties"] = schema.properties
    root["type"] = schema.type
    try:
        draft = draft_of(root)
    except ValueError:
        draft = None
    return ClassReferences(root, draft)

