"""Checking a class schema file's JSON before it becomes a class.

A class schema is a JSON Schema, kept as it is. It is checked against the metaschema of its
draft with the ``jsonschema`` library: draft 2020-12 unless ``$schema`` names 2019-09, draft-07,
-06 or -04 (a ``$schema`` of the file's own, such as a vocabulary that extends a draft, is
checked as 2020-12). Beyond what the metaschema says, a class schema must describe an object,
must not hold more properties than a table can have columns, and must not hold a key that is
surely a misspelt keyword: a key that no draft knows, within an edit or two of one of the
keywords that decide the table (``propertes``, ``requird``, ``tpye``). Every other key is the
file's own and kept.

``check_class_schema`` raises ``SchemaProblem`` with the JSON pointer of the fault.
"""

from __future__ import annotations

import functools
from collections.abc import Iterable, Mapping
from typing import Any

#: The ``$schema`` of each draft a class schema may name, without its trailing ``#``.
DRAFT_URIS: Mapping[str, str] = {
    "json-schema.org/draft/2020-12/schema": "Draft202012Validator",
    "json-schema.org/draft/2019-09/schema": "Draft201909Validator",
    "json-schema.org/draft-07/schema": "Draft7Validator",
    "json-schema.org/draft-06/schema": "Draft6Validator",
    "json-schema.org/draft-04/schema": "Draft4Validator",
}
DEFAULT_DRAFT = "Draft202012Validator"
#: Draft 3 describes ``required`` per property, which a class schema's ``required`` list is not.
_REFUSED_DRAFTS = ("json-schema.org/draft-03/schema",)

#: The keywords of every draft from 3 to 2020-12: a key among them is never taken for a typo.
KEYWORDS = frozenset({
    "$anchor", "$comment", "$defs", "$dynamicAnchor", "$dynamicRef", "$id", "$recursiveAnchor",
    "$recursiveRef", "$ref", "$schema", "$vocabulary", "additionalItems", "additionalProperties",
    "allOf", "anyOf", "const", "contains", "contentEncoding", "contentMediaType", "contentSchema",
    "default", "definitions", "dependencies", "dependentRequired", "dependentSchemas", "deprecated",
    "description", "disallow", "divisibleBy", "else", "enum", "examples", "exclusiveMaximum",
    "exclusiveMinimum", "extends", "format", "id", "if", "items", "maxContains", "maxItems",
    "maxLength", "maxProperties", "maximum", "minContains", "minItems", "minLength", "minProperties",
    "minimum", "multipleOf", "not", "oneOf", "pattern", "patternProperties", "prefixItems",
    "properties", "propertyNames", "readOnly", "required", "then", "title", "type",
    "unevaluatedItems", "unevaluatedProperties", "uniqueItems", "writeOnly",
})

#: The keywords that decide a class's table. A key one edit away from one of them (a letter
#: added, dropped or changed, or two neighbours swapped) is taken for its typo; two edits would
#: take real keys of real schemas (``requiredOr``) for typos of ``required``.
GUARDED_KEYWORDS = ("properties", "required", "type", "items", "$ref", "title")
_TYPO_EDITS = 1

#: PostgreSQL holds at most 1,600 columns in a table; one of them is the key. One set of
#: migration files migrates either database, so the smaller limit is the class's.
MAX_PROPERTIES = 1599


class SchemaProblem(ValueError):
    """What is wrong with a class schema, at ``pointer`` (a JSON pointer; "" is the whole schema)."""

    def __init__(self, pointer: str, problem: str) -> None:
        super().__init__(f"{pointer}: {problem}" if pointer else problem)
        self.pointer = pointer
        self.problem = problem


def pointer_of(path: Iterable[str | int]) -> str:
    """The JSON pointer of ``path``, its parts escaped (``~`` as ``~0``, ``/`` as ``~1``)."""
    return "".join("/" + str(part).replace("~", "~0").replace("/", "~1") for part in path)


def draft_of(data: Mapping[str, Any]) -> str:
    """The name of the ``jsonschema`` validator for the draft that ``data`` names in ``$schema``."""
    named = data.get("$schema")
    if not isinstance(named, str):
        return DEFAULT_DRAFT
    key = named.strip().removesuffix("#").removeprefix("https://").removeprefix("http://")
    if key in _REFUSED_DRAFTS:
        raise SchemaProblem("/$schema", "draft-03 schemas are not supported; use draft-04 or a later draft")
    return DRAFT_URIS.get(key, DEFAULT_DRAFT)


@functools.cache
def _metaschema_validator(draft: str) -> Any:
    # Imported on first use: commands that read no schema file do not load the library.
    import jsonschema

    cls = getattr(jsonschema, draft)
    flat = _one_document(cls.META_SCHEMA["$id"]) if draft in _VOCABULARY_DRAFTS else None
    return cls(flat if flat is not None else cls.META_SCHEMA)


#: The drafts whose metaschema is split into vocabularies, each its own document.
_VOCABULARY_DRAFTS = ("Draft202012Validator", "Draft201909Validator")
#: What a vocabulary's document holds besides the keywords it checks and their definitions.
_DOCUMENT_KEYS = frozenset({
    "$schema", "$id", "$vocabulary", "$dynamicAnchor", "$recursiveAnchor", "title", "$comment", "allOf", "type",
    "properties", "$defs",
})


def _one_document(root_uri: str) -> dict[str, Any] | None:
    """The metaschema at ``root_uri`` as one document that checks exactly what it checks, or None
    where its shape is not the one expected.

    The metaschemas of 2019-09 and 2020-12 are split into vocabularies that refer to one another
    and reach back to the whole through dynamic references; the library resolves those at every
    node of the schema it checks, which makes checking five times slower than for draft-07. As
    the schema checked names no anchor of the metaschema's, each dynamic reference reaches the
    whole metaschema: one document with the vocabularies' keywords side by side and plain
    references to itself checks the same, at draft-07's speed.
    """
    from urllib.parse import urljoin

    from jsonschema_specifications import REGISTRY

    root = REGISTRY.contents(root_uri)
    documents = [(root_uri, root)] + [(urljoin(root_uri, part["$ref"]), None) for part in root.get("allOf", [])]
    merged: dict[str, Any] = {"type": ["object", "boolean"], "properties": {}, "$defs": {}}
    for uri, contents in documents:
        document = contents if contents is not None else REGISTRY.contents(uri)
        if set(document) - _DOCUMENT_KEYS or (document is not root and "allOf" in document):
            return None
        if document.get("type", ["object", "boolean"]) != ["object", "boolean"]:
            return None
        try:
            rewritten = _plain_references(
                {"properties": document.get("properties", {}), "$defs": document.get("$defs", {})}, uri, root_uri
            )
        except LookupError:
            return None
        for section in ("properties", "$defs"):
            for name, value in rewritten[section].items():
                key = name if section == "properties" else _definition_name(uri, name)
                if key in merged[section]:
                    return None
                merged[section][key] = value
    return merged


#: The keywords whose value maps names to schemas.
_NAME_MAPS = frozenset({"properties", "$defs", "definitions", "patternProperties", "dependentSchemas"})


def _definition_name(document_uri: str, name: str) -> str:
    return f"{document_uri.rsplit('/', 1)[-1]}-{name}"


def _plain_references(value: Any, document_uri: str, root_uri: str) -> Any:
    """``value`` of the document at ``document_uri`` with each reference made one into the merged
    document; raises ``LookupError`` for a reference it cannot make so."""
    from urllib.parse import urldefrag, urljoin

    if isinstance(value, list):
        return [_plain_references(item, document_uri, root_uri) for item in value]
    if not isinstance(value, dict):
        return value
    result: dict[str, Any] = {}
    for key, item in value.items():
        if key in _NAME_MAPS and isinstance(item, dict):
            # Its keys are names (of properties, of definitions), not keywords.
            result[key] = {name: _plain_references(entry, document_uri, root_uri) for name, entry in item.items()}
        elif key == "$dynamicRef" and item == "#meta" or key == "$recursiveRef" and item == "#":
            result["$ref"] = "#"
        elif key in ("$dynamicRef", "$recursiveRef"):
            raise LookupError(item)
        elif key == "$ref" and isinstance(item, str):
            target, fragment = urldefrag(urljoin(document_uri, item))
            prefix = "/$defs/"
            if not fragment.startswith(prefix) or "/" in fragment[len(prefix):]:
                raise LookupError(item)
            result["$ref"] = "#/$defs/" + _definition_name(target, fragment[len(prefix):])
        else:
            result[key] = _plain_references(item, document_uri, root_uri)
    return result


def check_class_schema(data: Mapping[str, Any], *, metaschema: bool = True) -> str:
    """Refuse ``data`` (a schema file's JSON object) with ``SchemaProblem`` unless it is a valid
    class schema; returns the draft's validator name. ``metaschema=False`` leaves out the check
    against the draft's metaschema, for a schema known to pass it."""
    draft = draft_of(data)
    if metaschema:
        _check_metaschema(data, draft)
    _check_class_shape(data)
    _check_typos(data)
    return draft


def _check_metaschema(data: Mapping[str, Any], draft: str) -> None:
    from jsonschema.exceptions import best_match

    validator = _metaschema_validator(draft)
    try:
        error = best_match(validator.iter_errors(data))
    except RecursionError:
        raise SchemaProblem("", "nested too deeply to check") from None
    if error is not None:
        raise SchemaProblem(pointer_of(error.absolute_path), _short_message(_explaining(error)))


def _explaining(error: Any) -> Any:
    """The error that says what is wrong: for a value that fits none of several forms ("not valid
    under any of the given schemas"), the one form it missed for a reason other than its type
    (``"strng"`` is a text, as ``type`` may be, but none of the JSON types), where there is one."""
    while error.validator in ("anyOf", "oneOf") and error.context:
        telling = [inner for inner in error.context if inner.validator != "type"]
        if len(telling) != 1:
            break
        error = telling[0]
    return error


def _short_message(error: Any) -> str:
    """The library's message, with the offending value cut short: it repeats the value whole,
    which for a schema object may be pages long."""
    message = str(error.message)
    shown = repr(error.instance)
    if len(shown) > 80 and message.startswith(shown):
        message = _short_value(error.instance) + message[len(shown):]
    return message


def _short_value(value: object) -> str:
    if isinstance(value, dict):
        return "the object" if value else "{}"
    if isinstance(value, list):
        return "the array" if value else "[]"
    return repr(value)[:60] + "..."


def _check_class_shape(data: Mapping[str, Any]) -> None:
    declared = data.get("type", "object")
    if declared != "object":
        raise SchemaProblem(
            "/type", f"a class schema describes an object, so its type must be \"object\", not {_json(declared)}"
        )
    properties = data.get("properties", {})
    if isinstance(properties, dict) and len(properties) > MAX_PROPERTIES:
        raise SchemaProblem(
            "/properties",
            f"{len(properties)} properties; a class holds at most {MAX_PROPERTIES} (PostgreSQL keeps 1,600 "
            "columns in a table, the key among them)",
        )


def _json(value: object) -> str:
    import json

    return json.dumps(value)


def _check_typos(data: Mapping[str, Any]) -> None:
    """Refuse a key that is surely a misspelt keyword, at the top level and in each property."""
    _check_keys(data, ())
    properties = data.get("properties")
    if isinstance(properties, dict):
        for name, spec in properties.items():
            if isinstance(spec, dict):
                _check_keys(spec, ("properties", name))


def _check_keys(schema: Mapping[str, Any], path: tuple[str, ...]) -> None:
    for key in schema:
        if key in KEYWORDS or not isinstance(key, str):
            continue
        meant = misspelt_keyword(key)
        if meant is not None:
            raise SchemaProblem(
                pointer_of((*path, key)),
                f"unknown keyword; did you mean {meant!r}? (keys of your own are kept, but one this close to a "
                "keyword is taken for its typo)",
            )


def misspelt_keyword(key: str) -> str | None:
    """The guarded keyword that ``key`` is a typo of, or None."""
    for keyword in GUARDED_KEYWORDS:
        if abs(len(key) - len(keyword)) <= _TYPO_EDITS and _edits(key, keyword, _TYPO_EDITS) <= _TYPO_EDITS:
            return keyword
    return None


def _edits(a: str, b: str, limit: int) -> int:
    """The edits (insert, delete, replace, swap of two neighbours) that turn ``a`` into ``b``,
    or ``limit + 1`` once it is clear there are more than ``limit``."""
    previous2: list[int] = []
    previous = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        current = [i] + [0] * len(b)
        for j in range(1, len(b) + 1):
            cost = 0 if a[i - 1] == b[j - 1] else 1
            current[j] = min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost)
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                current[j] = min(current[j], previous2[j - 2] + 1)
        if min(current) > limit:
            return limit + 1
        previous2, previous = previous, current
    return previous[-1]
