"""The read-back check's quick comparison accepts two schemas only where their canonical texts (the
generator's comparison) are the same; anything else is left to those texts."""

from __future__ import annotations

import copy
import enum
import json
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmora.cli.migration_writing import canonical, same_schema
from velmora.migration import revision_scribe
from velmora_utils.models.data_models.schema import ObjectSchema


class Level(enum.IntEnum):
    ONE = 1


def sorted_json(value: Any) -> str:
    return json.dumps(value, sort_keys=True, default=str)


@pytest.mark.parametrize(
    ("left", "right", "same"),
    [
        ({"a": 1, "b": [1, "x", None]}, {"b": [1, "x", None], "a": 1}, True),  # key order is not compared
        ({"a": 1}, {"a": 1.0}, False),
        ({"a": 1}, {"a": True}, False),
        ({"a": 0.0}, {"a": -0.0}, False),
        ({"a": float("nan")}, {"a": float("nan")}, True),
        ({"a": [1, 2]}, {"a": [2, 1]}, False),
        ({"a": [1]}, {"a": [1, 1]}, False),
        ({"a": {}}, {"a": []}, False),
        ({"a": 1}, {"a": 1, "b": 1}, False),
        ({"a": 1}, {"b": 1}, False),
        ({"a": Level.ONE}, {"a": Level.ONE}, False),  # another type: left to the serialised texts
        ({1: "a"}, {1: "a"}, False),  # a key that is no str, too
        ("é", "é", True),
    ],
)
def test_values_are_the_same_only_with_the_same_types(left: object, right: object, same: bool) -> None:
    assert revision_scribe._strictly_equal(left, right) is same
    if same:
        assert sorted_json(left) == sorted_json(right)


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(max_size=3),
    lambda children: st.lists(children, max_size=3) | st.dictionaries(st.text(max_size=2), children, max_size=3),
    max_leaves=12,
)


@settings(max_examples=400, deadline=None)
@given(json_values, json_values)
def test_values_it_takes_for_the_same_have_the_same_canonical_text(left: Any, right: Any) -> None:
    if revision_scribe._strictly_equal(left, right):
        assert sorted_json(left) == sorted_json(right)
    # And a value is the same as a copy of itself: the quick comparison is taken where it can be.
    assert revision_scribe._strictly_equal(left, copy.deepcopy(left))


def test_schemas_are_compared_as_the_generator_compares_them() -> None:
    schema = ObjectSchema(title="Book", properties={"pages": {"type": "integer", "minimum": 1}})
    assert same_schema(schema, ObjectSchema.model_validate(schema.model_dump()))
    assert not same_schema(
        schema, ObjectSchema(title="Book", properties={"pages": {"type": "integer", "minimum": 1.0}})
    )
    assert not same_schema(schema, None) and not same_schema(None, schema) and same_schema(None, None)
    assert same_schema(schema, schema) == (canonical(schema) == canonical(schema))


def book(properties: dict[str, Any], **extra: Any) -> ObjectSchema:
    return ObjectSchema(title="Book", properties={"pages": properties}, **extra)


@pytest.mark.parametrize(
    ("left", "right"),
    [
        (book({"type": "integer"}), book({"type": "integer"})),
        (book({"minimum": 1}), book({"minimum": 1.0})),
        (book({"enum": [1, 2]}), book({"enum": (1, 2)})),  # another type, the same text
        (book({"type": "integer"}, format="x"), book({"type": "integer"}, format="x")),
        (book({"type": "integer"}, format="x"), book({"type": "integer"}, format="y")),
        (book({"type": "integer"}, format="x"), book({"type": "integer"})),
        (book({"type": "integer"}, examples=[1]), book({"type": "integer"}, examples=[True])),
        (book({}, description=None), book({})),
        (book({}, description="a"), book({})),
        (book({"x": Level.ONE}), book({"x": 1})),  # left to the serialised texts
    ],
)
def test_schemas_are_the_same_exactly_where_their_canonical_texts_are(left: ObjectSchema, right: ObjectSchema) -> None:
    assert same_schema(left, right) == (canonical(left) == canonical(right))
    assert same_schema(right, left) == same_schema(left, right)


schema_values = st.dictionaries(st.sampled_from(["type", "minimum", "items", "enum"]), json_values, max_size=3)
extra_values = st.dictionaries(st.sampled_from(["format", "examples"]), json_values, max_size=2)


@settings(max_examples=300, deadline=None)
@given(schema_values, schema_values, extra_values, extra_values, st.booleans(), st.booleans())
def test_any_two_schemas_are_the_same_exactly_where_their_canonical_texts_are(
    pages: dict[str, Any],
    other_pages: dict[str, Any],
    extra: dict[str, Any],
    other_extra: dict[str, Any],
    same_pages: bool,
    same_extra: bool,
) -> None:
    left = book(pages, **extra)
    right = book(
        copy.deepcopy(pages) if same_pages else other_pages, **(copy.deepcopy(extra) if same_extra else other_extra)
    )
    assert same_schema(left, right) == (canonical(left) == canonical(right))
    # A schema read back from its own dump is the same.
    assert same_schema(left, ObjectSchema.model_validate(copy.deepcopy(left.model_dump())))
