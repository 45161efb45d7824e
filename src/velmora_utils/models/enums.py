"""Enumerations shared by the framework's models and migrations."""

from enum import StrEnum


class SchemaTypes(StrEnum):
    """Kind of a class schema: who owns the class."""

    USER = "USER"
    CORE = "CORE"
    CONTRIB = "CONTRIB"


class Versions(StrEnum):
    """Symbolic class versions understood by schema registries."""

    LATEST = "latest"
