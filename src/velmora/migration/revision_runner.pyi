import logging

from velmora.migration.data_classes import MigrationFile, MigrationResult, ModuleTypes
from velmora.migration.executors.base import AsyncBaseMigrationExecutor, BaseMigrationExecutor
from velmora.migration.file_migration_store import AsyncBaseMigrationStore, BaseMigrationStore
from velmora.migration.migrations import Migration
from velmora.migration.revision_catalog import MigrationsLoader
from velmora_utils.models.data_models.address import Address
from velmora_utils.models.enums import SchemaTypes

logger: logging.Logger

class FileMigrationExecutorManager:
    migration_address: Address
    core_loader: MigrationsLoader
    contrib_loaders: list[MigrationsLoader]
    app_loader: MigrationsLoader
    executor: BaseMigrationExecutor
    _applied_migration_files: list[MigrationFile]
    store: BaseMigrationStore

    def __init__(
        self,
        app_revision_catalog: MigrationsLoader,
        executor: BaseMigrationExecutor,
        store: BaseMigrationStore | None = None,
    ) -> None: ...
    @staticmethod
    def _get_contrib_loaders() -> list[MigrationsLoader]: ...
    @staticmethod
    def _map_module_type_to_schema_type(module_type: ModuleTypes) -> SchemaTypes: ...
    def execute(
        self,
        migration_number: int | None = None,
        module_type: ModuleTypes | None = None,
        *,
        fake: bool = False,
        skip_data_migrations: bool = False,
    ) -> list[MigrationResult]: ...
    def _apply(
        self,
        migration_number: int | None = None,
        module_type: ModuleTypes | None = None,
        *,
        fake: bool = False,
        skip_data_migrations: bool = False,
    ) -> list[MigrationResult]: ...
    def _apply_migrations(
        self,
        loader: MigrationsLoader,
        module_type: ModuleTypes,
        migration_number: int | None = None,
        *,
        fake: bool = False,
        skip_data_migrations: bool = False,
    ) -> list[MigrationResult]: ...
    def _is_migration_applied(self, migration: MigrationFile, module_type: ModuleTypes) -> bool: ...
    def _init_state_from_applied_migrations(
        self, migrations: list[MigrationFile], module_type: ModuleTypes
    ) -> None: ...
    def _register_schemas(self, executor: BaseMigrationExecutor) -> None: ...
    @staticmethod
    def get_migration_class(migration: MigrationFile) -> type[Migration]: ...

class AsyncFileMigrationExecutorManager:
    migration_address: Address
    core_loader: MigrationsLoader
    contrib_loaders: list[MigrationsLoader]
    app_loader: MigrationsLoader
    executor: AsyncBaseMigrationExecutor
    _applied_migration_files: list[MigrationFile]
    store: AsyncBaseMigrationStore

    def __init__(
        self,
        app_revision_catalog: MigrationsLoader,
        executor: AsyncBaseMigrationExecutor,
        store: AsyncBaseMigrationStore | None = None,
    ) -> None: ...
    @staticmethod
    def _get_contrib_loaders() -> list[MigrationsLoader]: ...
    @staticmethod
    def _map_module_type_to_schema_type(module_type: ModuleTypes) -> SchemaTypes: ...
    async def execute(
        self,
        migration_number: int | None = None,
        module_type: ModuleTypes | None = None,
        *,
        fake: bool = False,
        skip_data_migrations: bool = False,
    ) -> list[MigrationResult]: ...
    async def _apply(
        self,
        migration_number: int | None = None,
        module_type: ModuleTypes | None = None,
        *,
        fake: bool = False,
        skip_data_migrations: bool = False,
    ) -> list[MigrationResult]: ...
    async def _apply_migrations(
        self,
        loader: MigrationsLoader,
        module_type: ModuleTypes,
        migration_number: int | None = None,
        *,
        fake: bool = False,
        skip_data_migrations: bool = False,
    ) -> list[MigrationResult]: ...
    def _is_migration_applied(self, migration: MigrationFile, module_type: ModuleTypes) -> bool: ...
    async def _init_state_from_applied_migrations(
        self, migrations: list[MigrationFile], module_type: ModuleTypes
    ) -> None: ...
    async def _register_schemas(self, executor: AsyncBaseMigrationExecutor) -> None: ...
    @staticmethod
    def get_migration_class(migration: MigrationFile) -> type[Migration]: ...
