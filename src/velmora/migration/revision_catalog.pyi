from collections.abc import Iterator
from pathlib import Path

from velmora.migration.data_classes import MigrationFile, ModuleTypes

class MigrationsLoader:
    """Loads and manages migration files from a specified directory."""

    _migrations_path: Path
    _module_type: ModuleTypes
    _module_name: str | None
    _migrations_files: list[MigrationFile]

    def __init__(self, migrations_dir: Path, module_type: ModuleTypes, module_name: str | None = None) -> None: ...
    @property
    def has_initial_migration(self) -> bool: ...
    @property
    def last_migration_number(self) -> int: ...
    def __iter__(self) -> Iterator[MigrationFile]: ...
    def _load_migration_files(self) -> None: ...
