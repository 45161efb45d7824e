"""Building the components a command runs with: the executor manager, its database executor, its store."""

from __future__ import annotations

from dataclasses import replace
from pathlib import Path
from typing import TYPE_CHECKING

from velmora.cli.compiled_code import last_source
from velmora.cli.errors import RunTracker
from velmora.cli.folders import migration_folders
from velmora.cli.migration_class import load_migration_class
from velmora.cli.reconcile import reconcile
from velmora.configs.main import settings
from velmora.migration import migrations
from velmora.migration.data_classes import MigrationFile, MigrationResult, ModuleTypes
from velmora.migration.file_migration_store import BaseMigrationStore, FileMigrationStore, hash_content

if TYPE_CHECKING:
    from velmora.migration.executors.base import BaseMigrationExecutor
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager


class TrackingStore(BaseMigrationStore):
    """The migration store, telling the tracker when a migration is done."""

    def __init__(self, store: BaseMigrationStore, tracker: RunTracker) -> None:
        self.store = store
        self.tracker = tracker
        #: Records reconciled with this checkout just before the run, under the run's lock: the
        #: next fetch gives them instead of reading and reconciling the store a second time.
        self.reconciled: list[MigrationFile] | None = None

    def fetch_migrations(self) -> list[MigrationFile]:
        reconciled, self.reconciled = self.reconciled, None
        if reconciled is not None:
            return list(reconciled)
        # Each record as the file of this checkout that it is; a record that is no file here is
        # refused, so no migration is ever loaded from a path the database holds.
        reconciliation = reconcile(self.store.fetch_migrations(), migration_folders())
        reconciliation.check()
        return reconciliation.records

    def save_migration(self, migration: MigrationFile) -> None:
        # A migration is saved right after it was loaded and applied: its record keeps the hash of
        # the content that was applied, from the bytes the load read, instead of reading it again.
        source = last_source(migration.path) if not migration.content_hash else None
        self.store.save_migration(
            replace(migration, content_hash=hash_content(source)) if source is not None else migration
        )
        self.tracker.current = None
        self.tracker.done = migration

    def delete_migration(self, migration: MigrationFile) -> None:
        self.store.delete_migration(migration)
        self.tracker.current = None
        self.tracker.done = migration


def build_manager(tracker: RunTracker) -> FileMigrationExecutorManager:
    """The executor manager over the application's migrations, the SQLite executor and the store."""
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager

    class Manager(FileMigrationExecutorManager):
        # Every migration is loaded right before it is replayed, applied or reverted.
        @staticmethod
        def get_migration_class(migration: MigrationFile) -> type[migrations.Migration]:
            tracker.current = migration
            return load_migration_class(migration)

        def _apply_migrations(
            self,
            loader: MigrationsLoader,
            module_type: ModuleTypes,
            migration_number: int | None = None,
            *,
            fake: bool = False,
            skip_data_migrations: bool = False,
        ) -> list[MigrationResult]:
            tracker.done = None
            return super()._apply_migrations(
                loader, module_type, migration_number, fake=fake, skip_data_migrations=skip_data_migrations
            )

        # Registering carries out the work that reverting buffered: a failure there belongs to
        # the module's last migration applied or reverted.
        def _register_schemas(self, executor: BaseMigrationExecutor) -> None:
            if tracker.done is not None:
                tracker.current = tracker.done
            super()._register_schemas(executor)
            tracker.current = None

    loader = MigrationsLoader(Path(settings.migrations_root_path), ModuleTypes.APP)
    return Manager(loader, database_executor(), TrackingStore(FileMigrationStore(), tracker))


def database_executor() -> BaseMigrationExecutor:
    """The executor of the database the settings choose: PostgreSQL's for a URL, else SQLite's."""
    from velmora_data.database import get_backend

    if get_backend().dialect == "postgresql":
        from velmora.migration.executors.postgres_executor import PostgresMigrationExecutor

        return PostgresMigrationExecutor()
    from velmora.migration.executors.sqlite_executor import SQLiteMigrationExecutor

    return SQLiteMigrationExecutor()
