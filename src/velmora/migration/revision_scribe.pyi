from pathlib import Path
from typing import ClassVar

from velmora.migration.data_classes import MigrateOperation, OperationTypes

class FileMigrationWriter:
    """Handles the writing of migration files."""

    template_path: Path
    data_template_path: Path
    operation_name_map: ClassVar[dict[OperationTypes, str]]

    @classmethod
    def write(cls, file_path: Path, operations: list[MigrateOperation]) -> None: ...
    @classmethod
    def write_data_migration(cls, file_path: Path) -> None: ...
    @classmethod
    def render(cls, operations: list[MigrateOperation]) -> str: ...
    @classmethod
    def render_operation(cls, operation: MigrateOperation) -> str: ...
    @classmethod
    def reformat(cls, content: str) -> str: ...

# Private: the command line's exact stand-in for reformat (None where only Black can format).
def _format_exact(content: str) -> str | None: ...

# Private: the version of what the command line's reader of migration files makes of a text.
_values_format: int

# Private: what a schema file's JSON text holds that a migration file cannot print back
# (deepest nesting, a non-finite number, a lone surrogate), read off the text.
def _json_text_limits(text: str) -> tuple[int, bool, bool]: ...

# Private: the literal of a JSON text as str(json.loads(text)) spells it, read off the text (None
# where only building the objects tells it).
def _json_literal(text: str) -> str | None: ...
