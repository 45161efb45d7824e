"""The class schema model."""

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class ObjectSchema(BaseModel):
    """JSON-schema-like description of one model class.

    ``title`` is the class name. ``properties`` maps attribute names to property specs such as
    ``{"type": "string"}``. Keys outside the declared fields are kept as extras, so a schema
    survives a dump and a validation unchanged.
    """

    # The validator is built on first use, not at import: a command that validates no schema
    # (showmigrations, makemigrations --merge) does not pay for it.
    model_config = ConfigDict(extra="allow", defer_build=True)

    title: str
    type: str = "object"
    description: str | None = None
    properties: dict[str, dict[str, Any]] = Field(default_factory=dict)
    required: list[str] = Field(default_factory=list)
