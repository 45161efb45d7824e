"""The class schema model."""

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class ObjectSchema(BaseModel):
    """JSON-schema-like description of one model class.

    ``title`` is the class name. ``properties`` maps attribute names to property specs such as
    ``{"type": "string"}``. Keys outside the declared fields are kept as extras, so a schema
    survives a dump and a validation unchanged.
    """

    model_config = ConfigDict(extra="allow")

    title: str
    type: str = "object"
    description: str | None = None
    properties: dict[str, dict[str, Any]] = Field(default_factory=dict)
    required: list[str] = Field(default_factory=list)
