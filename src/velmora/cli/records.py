"""The applied migrations the store records, sorted to the modules of the executor manager."""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING

from velmora.migration.data_classes import MigrationFile, ModuleTypes
from velmora.migration.file_migration_store import BaseMigrationStore, store_exists
from velmora.migration.record_matching import belongs

if TYPE_CHECKING:
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager


def applied_migrations(store: BaseMigrationStore) -> list[MigrationFile]:
    """The store's applied records; a database that holds none is neither created nor changed."""
    return store.fetch_migrations() if store_exists() else []


def manager_loaders(manager: FileMigrationExecutorManager) -> list[tuple[ModuleTypes, MigrationsLoader]]:
    loaders: list[tuple[ModuleTypes, MigrationsLoader]] = [(ModuleTypes.CORE, manager.core_loader)]
    loaders += [(ModuleTypes.CONTRIB, loader) for loader in manager.contrib_loaders]
    loaders.append((ModuleTypes.APP, manager.app_loader))
    return loaders


def loader_module(loader: MigrationsLoader) -> str | None:
    return loader._module_name


def module_records(
    applied: Iterable[MigrationFile], module_type: ModuleTypes, loader: MigrationsLoader
) -> list[MigrationFile]:
    """The applied records of one module, in store order: by type, and for a contrib package by
    package too (contrib packages share one type and their numbers overlap)."""
    module = loader_module(loader)
    return [entry for entry in applied if belongs(entry, module_type, module)]


def is_applied(record: MigrationFile, records: Iterable[MigrationFile]) -> bool:
    return any(entry.number == record.number for entry in records)
