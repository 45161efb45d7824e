"""An update made as the change it records: a linear history gives the new schema, a merge keeps
what the other branch added, and making the change twice gives what making it once gave."""

from typing import Any

import pytest

from velmora.migration.schema_change import SchemaChange
from velmora_utils.models.data_models.schema import ObjectSchema


def schema(*required: str, **properties: str) -> ObjectSchema:
    return ObjectSchema(
        title="Customer",
        properties={name: {"type": kind} for name, kind in properties.items()},
        required=list(required),
    )


BASE = schema("name", name="string")


@pytest.mark.parametrize(
    ("current", "old", "new", "renames", "expected"),
    [
        # A linear history: the class is the old schema, so it becomes the new one exactly.
        (
            BASE,
            BASE,
            schema("name", name="string", tier="integer"),
            None,
            schema("name", name="string", tier="integer"),
        ),
        # After a merge: the other branch's property (and its required entry) stay.
        (
            schema("name", "tier", name="string", tier="integer"),
            BASE,
            schema("name", name="string", city="string"),
            None,
            schema("name", "tier", name="string", tier="integer", city="string"),
        ),
        # A removal and a retype touch only their own properties.
        (
            schema(name="string", tier="integer", note="string"),
            schema(name="string", note="string"),
            schema(name="integer"),
            None,
            schema(name="integer", tier="integer"),
        ),
        # A rename keeps the property's place and its required entry.
        (
            schema("title", title="string", tier="integer"),
            schema("title", title="string"),
            schema("name", name="string"),
            {"title": "name"},
            schema("name", name="string", tier="integer"),
        ),
        # A required flag changed alone.
        (
            schema(name="string", tier="integer"),
            schema(name="string"),
            schema("name", name="string"),
            None,
            schema("name", name="string", tier="integer"),
        ),
    ],
    ids=["linear", "merge-add", "remove-retype", "rename", "required"],
)
def test_a_change_is_made_on_top_of_the_class_as_it_is(
    current: ObjectSchema, old: ObjectSchema, new: ObjectSchema, renames: Any, expected: ObjectSchema
) -> None:
    change = SchemaChange.between(old, new, renames)
    once = change.apply_to(current)
    assert once.model_dump() == expected.model_dump()
    assert change.apply_to(once).model_dump() == once.model_dump()


def test_the_inverse_undoes_a_change_and_a_rename_must_name_real_properties() -> None:
    old, new = schema("title", title="string", year="string"), schema("name", name="string", year="integer")
    change = SchemaChange.between(old, new, {"title": "name"})
    assert (change.added, change.removed, change.kept) == ([], [], [("title", "name"), ("year", "year")])
    assert change.inverse().apply_to(new).model_dump() == old.model_dump()
    with pytest.raises(ValueError, match="'nope' in the old schema"):
        SchemaChange.between(old, new, {"nope": "name"})
