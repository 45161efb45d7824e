"""Buffered class changes as table changes: what the SQL executors share.

The class operations only note what a table is to become and keep the registry in step at once;
the executor's ``flush_buffer`` carries the noted changes out in one transaction scope.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass, field

from velmora.migration.base_migration_schemas import BaseMigrationSchemas
from velmora.migration.class_rename import move_registration
from velmora.migration.executors.names import fold, key_column
from velmora.migration.schema_change import SchemaChange
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


@dataclass(frozen=True, slots=True)
class ColumnChange:
    """What an update does to its table: the change between two schemas, column by column.

    ``columns`` are the new schema's columns (name to type, in property order); ``sources``
    maps each of them that the old schema had to its old name; ``old_columns`` are the old
    schema's columns. A column neither schema has is not the update's business.

    The table's primary key is named after the new schema's properties (``key``, see
    ``names.key_column``); an update whose table has another key renames it, rows and ids kept
    (``key_renames``).
    """

    class_name: str
    columns: dict[str, str]
    sources: dict[str, str]
    old_columns: dict[str, str]
    #: The value class (``value_forms``) of each column of the new and the old schema, where the
    #: back end's column types do not tell them apart (SQLite: INTEGER holds integers and
    #: booleans, TEXT text and JSON); empty where they do.
    kinds: dict[str, str] = field(default_factory=dict)
    old_kinds: dict[str, str] = field(default_factory=dict)

    @property
    def key(self) -> str:
        """The name of the table's primary key column after the update."""
        return key_column(self.columns)

    @property
    def added(self) -> list[str]:
        return [name for name in self.columns if name not in self.sources]

    @property
    def removed(self) -> list[str]:
        kept = set(self.sources.values())
        return [name for name in self.old_columns if name not in kept]

    def check(self, table: str, present: Mapping[str, str]) -> None:
        """Refuse the update where the table does not have what the old schema says for a
        property the update touches; ``present`` maps each column name, lower-cased, to its name."""
        for name in self.added:
            if fold(name) in present:
                raise self.existing_column(table, name, present[fold(name)])
        for name in self.removed:
            if fold(name) not in present:
                raise self.missing_column(table, "remove", name)
        for name, source in self.sources.items():
            if not self.touches(name):
                continue
            if fold(source) not in present:
                raise self.missing_column(table, "change", source)
            if fold(name) != fold(source) and fold(name) in present:
                raise self.existing_column(table, name, present[fold(name)])

    def key_renames(
        self, table: str, key: str, present: Mapping[str, str]
    ) -> tuple[list[tuple[str, str]], list[tuple[str, str]]]:
        """The renames (old name, new name) that give the table, whose primary key column is
        ``key``, the key ``self.key``: those made before the rest of the update and those made
        after it. ``present`` maps each other column name, lower-cased, to its name.

        The key takes its new name first where no column holds it, so that a property may then
        take the key's old name (``Id`` added to a table keyed ``id``). Where a column that the
        update drops or renames still holds it (``Id`` removed again), the key waits under a
        name of its own until the rest of the update is done. A column that the update keeps
        under that name is refused.
        """
        new_key = self.key
        if key == new_key:
            return [], []
        holder = present.get(fold(new_key))
        if holder is None:
            return [(key, new_key)], []
        freed = {fold(name) for name in self.removed}
        freed |= {fold(source) for name, source in self.sources.items() if fold(name) != fold(source)}
        if fold(holder) not in freed:
            raise ValueError(
                f"class {self.class_name!r}: cannot rename the primary key column {key!r} of table {table!r} to "
                f"{new_key!r}: the table already has a column {holder!r}"
            )
        taken = {*present, *map(fold, self.columns), fold(key), fold(new_key)}
        interim = "_velmora_key"
        while fold(interim) in taken:
            interim += "_"
        return [(key, interim)], [(interim, new_key)]

    def touches(self, name: str) -> bool:
        """Whether the update renames or retypes the new schema's column ``name``."""
        source = self.sources[name]
        return source != name or self.retypes(name)

    def retypes(self, name: str) -> bool:
        """Whether the update changes the type or the value class of the new schema's column
        ``name`` (a string property becoming an object on SQLite, both TEXT)."""
        source = self.sources[name]
        return self.old_columns[source] != self.columns[name] or self.old_kinds.get(source) != self.kinds.get(name)

    def missing_column(self, table: str, action: str, name: str) -> ValueError:
        return ValueError(
            f"class {self.class_name!r}: cannot {action} property {name!r}: table {table!r} has no column {name!r}"
        )

    def missing_table(self, table: str) -> ValueError:
        return ValueError(
            f"class {self.class_name!r}: cannot change the class: table {table!r} does not exist in the database "
            "(renamed or dropped since, by another migration or by hand)"
        )

    def existing_column(self, table: str, name: str, existing: str) -> ValueError:
        return ValueError(
            f"class {self.class_name!r}: cannot add property {name!r}: table {table!r} already has a column "
            f"{existing!r}"
        )


@dataclass(frozen=True, slots=True)
class TableChange:
    """One buffered class change: the table and the columns it is to have (None: drop it).

    An update carries its ``change`` too: only that is made to the table.
    """

    kind: str
    table: str
    columns: dict[str, str] | None
    change: ColumnChange | None = None
    #: The table's new name, for a rename.
    new_table: str | None = None
    #: The executor's ``change_origin`` when the change was noted.
    origin: object = None


class TableChangeBuffer:
    """Notes create, update and delete of classes as table changes.

    A back end says how a class name becomes a checked table name and which columns a schema
    gives; its executors carry ``_buffer`` out when they flush.
    """

    schemas: BaseMigrationSchemas
    _buffer: list[TableChange]
    #: What the changes noted now come from, when a caller says (the command line sets the
    #: migration it runs): reverts are carried out together at the end of a module's pass, and a
    #: change that fails there is told by this, not by the migration reverted last.
    change_origin: object = None
    #: The change being carried out, left here when carrying it out failed; None once a flush is done.
    change_in_progress: TableChange | None = None

    def _table_name(self, class_name: str) -> str:
        raise NotImplementedError

    def _table_columns(self, table: str, schema: ObjectSchema) -> dict[str, str]:
        raise NotImplementedError

    def _table_kinds(self, table: str, schema: ObjectSchema) -> dict[str, str]:
        """The value class of each column, for a back end whose column types do not tell them apart
        (see ``ColumnChange.kinds``)."""
        return {}

    def create_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        table = self._table_name(class_name)
        self._buffer.append(TableChange("create", table, self._table_columns(table, schema), origin=self.change_origin))
        self.schemas.register_model(class_name, schema, schema_type)

    def update_class(
        self,
        class_name: str,
        old_schema: ObjectSchema,
        new_schema: ObjectSchema,
        schema_type: SchemaTypes,
        *,
        renames: Mapping[str, str] | None = None,
    ) -> None:
        table = self._table_name(class_name)
        schema_change = SchemaChange.between(old_schema, new_schema, renames)
        columns = self._table_columns(table, new_schema)
        change = ColumnChange(
            class_name,
            columns,
            {new_name: old_name for old_name, new_name in schema_change.kept},
            self._table_columns(table, old_schema),
            self._table_kinds(table, new_schema),
            self._table_kinds(table, old_schema),
        )
        self._buffer.append(TableChange("update", table, columns, change, origin=self.change_origin))
        self.schemas.register_model(class_name, self.schemas.updated_schema(class_name, schema_change), schema_type)

    def delete_class(self, class_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        table = self._table_name(class_name)
        self._buffer.append(TableChange("delete", table, None, origin=self.change_origin))
        # Reverting a migration past the target starts from a registry that holds only the
        # migrations up to the target, so the class may not be registered.
        self.schemas.discard_model(class_name)

    def rename_class(self, class_name: str, new_name: str, schema: ObjectSchema, schema_type: SchemaTypes) -> None:
        """Rename the class ``class_name`` (whose schema is ``schema``) and its table to ``new_name``."""
        table = self._table_name(class_name)
        new_table = self._table_name(new_name)
        self._buffer.append(TableChange("rename", table, None, new_table=new_table, origin=self.change_origin))
        move_registration(self.schemas, class_name, new_name, schema, schema_type)
