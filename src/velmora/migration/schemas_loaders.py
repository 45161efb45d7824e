"""Sources of the class schemas an application defines now."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterable, Iterator
from dataclasses import dataclass

from velmora_utils.models.data_models.schema import ObjectSchema


@dataclass(frozen=True, slots=True)
class ClassSchemaItem:
    """One application class, as a schema loader yields it."""

    object_schema: ObjectSchema


class BaseClassSchemaLoader(ABC):
    """Yields the application's current class schemas; the generator compares them with the
    schemas the existing migrations describe."""

    @abstractmethod
    def iter_app_schemas(self) -> Iterator[ClassSchemaItem]:
        """Yield one item per application class, in a stable order."""


class StaticClassSchemaLoader(BaseClassSchemaLoader):
    """A loader over a fixed collection of schemas, yielded in the order given."""

    def __init__(self, schemas: Iterable[ObjectSchema]) -> None:
        self.schemas: tuple[ObjectSchema, ...] = tuple(schemas)

    def iter_app_schemas(self) -> Iterator[ClassSchemaItem]:
        for schema in self.schemas:
            yield ClassSchemaItem(object_schema=schema)
