"""The command line's comparison of a class schema with the replayed one: wherever the fields alone
decide, they decide as the framework's comparison of canonical texts does; elsewhere that
comparison runs."""

from __future__ import annotations

import copy
import json
from datetime import date
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velmora.cli.generator import CheckedGenerator
from velmora.cli.schema_comparison import same_canonical_text
from velmora.migration import revision_planner
from velmora.migration.data_classes import OperationTypes
from velmora.migration.revision_planner import FileMigrationGenerator
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


class OwnSchema(ObjectSchema):
    pass


class Key(str):
    pass


def schema(**fields: Any) -> ObjectSchema:
    return ObjectSchema.model_validate({"title": "Book", **fields})


def canonical(value: ObjectSchema) -> str:
    return json.dumps(value.model_dump(), sort_keys=True, default=str)


def with_title(value: ObjectSchema, title: object) -> ObjectSchema:
    changed = value.model_copy()
    changed.title = title  # type: ignore[assignment]
    return changed


PLAIN = schema(properties={"a": {"type": "integer", "enum": [1, 2]}}, required=["a"], **{"x-own": {"k": None}})


@pytest.mark.filterwarnings("ignore:Pydantic serializer warnings")  # the title that is no str
@pytest.mark.parametrize(
    ("new", "old", "same"),
    [
        (PLAIN, copy.deepcopy(PLAIN), True),
        # Key order is not compared; types and float signs are.
        (schema(properties={"a": {}, "b": {}}), schema(properties={"b": {}, "a": {}}), True),
        (schema(properties={"a": {"default": 1}}), schema(properties={"a": {"default": 1.0}}), False),
        (schema(properties={"a": {"default": 1}}), schema(properties={"a": {"default": True}}), False),
        (schema(properties={"a": {"default": 0.0}}), schema(properties={"a": {"default": -0.0}}), False),
        (schema(**{"x-a": float("nan")}), schema(**{"x-a": float("nan")}), True),
        (schema(properties={"a": {}}), schema(properties={"a": {}, "b": {}}), False),
        (schema(**{"x-own": 1}), schema(), False),
        # Values the encoder writes its own way, or through default=str: the texts decide.
        (schema(properties={"a": {"enum": (1, 2)}}), schema(properties={"a": {"enum": [1, 2]}}), None),
        (schema(**{"x-since": date(2024, 1, 2)}), schema(**{"x-since": "2024-01-02"}), None),
        (schema(**{"x-a": {"k": 1}}), schema(**{"x-a": {Key("k"): 1}}), None),
        (schema(**{"x-a": {Key("k"): 1}}), schema(**{"x-a": {"k": 1}}), None),
        (OwnSchema(title="Book"), schema(), None),
        (with_title(schema(), 3), schema(), None),
    ],
)
def test_the_fields_decide_only_plain_schemas_and_as_their_texts_do(
    new: ObjectSchema, old: ObjectSchema, same: bool | None
) -> None:
    assert same_canonical_text(new, old) is same
    expected = [] if canonical(new) == canonical(old) else [OperationTypes.UPDATE_CLASS]
    assert [op.type for op in CheckedGenerator.build_operations(SchemaTypes.USER, new, old)] == expected


SCALARS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-2, 2),
    st.sampled_from([0.0, -0.0, 1.0, 2.5, float("nan"), float("inf")]),
    st.sampled_from(["", "a", "1", "\ud800"]),
    st.sampled_from([date(2024, 1, 2), "2024-01-02"]),
)


def containers(children: st.SearchStrategy[Any]) -> st.SearchStrategy[Any]:
    return st.one_of(
        st.lists(children, max_size=3),
        st.lists(children, max_size=2).map(tuple),
        st.dictionaries(st.sampled_from(["a", "b", "1"]), children, max_size=3),
    )


VALUES = st.recursive(SCALARS, containers, max_leaves=8)
SCHEMAS = st.builds(
    lambda properties, extra, description: schema(
        properties=properties, description=description, **{f"x-{key}": value for key, value in extra.items()}
    ),
    st.dictionaries(st.sampled_from(["a", "b"]), st.dictionaries(st.sampled_from(["type", "default"]), VALUES)),
    st.dictionaries(st.sampled_from(["a", "b"]), VALUES, max_size=2),
    st.sampled_from([None, "", "a"]),
)


def retyped(value: Any) -> Any:
    """The same data with lists and tuples swapped, ints as floats, and dict keys in reverse order."""
    if isinstance(value, list):
        return tuple(retyped(item) for item in value)
    if isinstance(value, tuple):
        return [retyped(item) for item in value]
    if isinstance(value, dict):
        return {key: retyped(value[key]) for key in reversed(list(value))}
    if type(value) is int:
        return float(value)
    return value


@settings(max_examples=500, deadline=None)
@given(new=SCHEMAS, how=st.sampled_from(["copied", "retyped", "drawn"]), data=st.data())
def test_the_generators_operations_are_the_frameworks(new: ObjectSchema, how: str, data: st.DataObject) -> None:
    if how == "copied":
        old = copy.deepcopy(new)
    elif how == "retyped":
        old = ObjectSchema.model_validate(retyped(new.model_dump()))
    else:
        old = data.draw(SCHEMAS)
    same = same_canonical_text(new, old)
    if same is not None:
        assert same == (canonical(new) == canonical(old))
    made = CheckedGenerator.build_operations(SchemaTypes.USER, new, old)
    framework = FileMigrationGenerator.build_operations(SchemaTypes.USER, new, old)
    assert [(op.type, op.old_schema, op.new_schema) for op in made] == [
        (op.type, op.old_schema, op.new_schema) for op in framework
    ]


class ConstantJson:
    """A json module whose encoder writes every value alike."""

    JSONEncoder = json.JSONEncoder

    @staticmethod
    def dumps(value: object, **options: object) -> str:
        return "{}"


@pytest.mark.parametrize("replace", ["json", "model_dump"])
def test_a_replaced_encoder_or_dump_decides_as_the_framework_lets_it(
    monkeypatch: pytest.MonkeyPatch, replace: str
) -> None:
    if replace == "json":
        monkeypatch.setattr(revision_planner, "json", ConstantJson)
    else:
        monkeypatch.setattr(ObjectSchema, "model_dump", lambda self, **options: {})
    new, old = schema(properties={"a": {}}), schema()
    assert same_canonical_text(new, old) is None
    assert CheckedGenerator.build_operations(SchemaTypes.USER, new, old) == []
