"""Addresses of framework resources."""

from dataclasses import dataclass
from typing import Self


@dataclass(frozen=True, slots=True)
class Address:
    """A named entry of a resource, written ``"resource#name"``."""

    resource: str
    name: str

    @classmethod
    def from_string(cls, text: str) -> Self:
        """Parse ``"resource#name"``; both parts must be non-empty and ``#`` must occur once."""
        resource, separator, name = text.partition("#")
        if not separator or not resource or not name or "#" in name:
            raise ValueError(f"invalid address {text!r}: expected 'resource#name'")
        return cls(resource=resource, name=name)

    def __str__(self) -> str:
        return f"{self.resource}#{self.name}"
