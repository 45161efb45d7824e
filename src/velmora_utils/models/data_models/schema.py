"""The class schema model."""

from typing import Any

from pydantic import BaseModel, ConfigDict, Field, StrictBool


class ObjectSchema(BaseModel):
    """The JSON Schema of one model class.

    ``title`` is the class name. ``properties`` maps attribute names to their schemas, each an
    object such as ``{"type": "string"}`` or a boolean schema (``true``). Every other keyword,
    standard (``$schema``, ``definitions``, ``additionalProperties``, ...) or the schema's own, is
    kept as an extra, so a schema survives a dump and a validation unchanged.
    """

    # The validator is built on first use, not at import: a command that validates no schema
    # (showmigrations, makemigrations --merge) does not pay for it.
    model_config = ConfigDict(extra="allow", defer_build=True)

    title: str
    type: str = "object"
    description: str | None = None
    properties: dict[str, dict[str, Any] | StrictBool] = Field(default_factory=dict)
    required: list[str] = Field(default_factory=list)
