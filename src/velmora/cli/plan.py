"""The plan of ``migrate --plan``: the steps a run would take, computed from the store without running any."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

from velmora.cli.records import applied_migrations, is_applied, module_records
from velmora.migration.data_classes import MigrationDirection, MigrationFile, ModuleTypes

if TYPE_CHECKING:
    from velmora.migration.revision_catalog import MigrationsLoader
    from velmora.migration.revision_runner import FileMigrationExecutorManager


@dataclass(frozen=True, slots=True)
class PlannedStep:
    direction: MigrationDirection
    migration: MigrationFile


def plan_module(
    loader: MigrationsLoader, module_type: ModuleTypes, target: int | None, applied: list[MigrationFile]
) -> list[PlannedStep]:
    """What a run does to one module: the reverts, newest first, then the applies in order.

    The same selection as the executor manager's: the files up to the target; the applied
    records above the last selected number (or above a non-zero target) are reverted; the
    selected files not applied yet are applied. Records count for a module by type and, for a
    contrib package, by package.
    """
    records = module_records(applied, module_type, loader)
    selected = [record for record in loader if target is None or record.number <= target]
    last_number = target if target else (selected[-1].number if selected else None)
    backward = [] if last_number is None else [entry for entry in records if entry.number > last_number]
    # Newest first; records sharing a number in reverse store order.
    backward.reverse()
    backward.sort(key=lambda entry: entry.number, reverse=True)
    forward = [record for record in selected if not is_applied(record, records)]
    return [PlannedStep(MigrationDirection.BACKWARD, entry) for entry in backward] + [
        PlannedStep(MigrationDirection.FORWARD, record) for record in forward
    ]


def plan(
    manager: FileMigrationExecutorManager, target: int | None, module_type: ModuleTypes | None
) -> list[PlannedStep]:
    """The steps of ``execute(target, module_type)``, computed from the store without running any."""
    applied = applied_migrations(manager.store)
    steps = plan_module(
        manager.core_loader, ModuleTypes.CORE, target if module_type == ModuleTypes.CORE else None, applied
    )
    if module_type == ModuleTypes.CORE:
        return steps
    contrib_target = target if module_type == ModuleTypes.CONTRIB else None
    for loader in manager.contrib_loaders:
        steps += plan_module(loader, ModuleTypes.CONTRIB, contrib_target, applied)
    if module_type == ModuleTypes.CONTRIB:
        return steps
    return steps + plan_module(manager.app_loader, ModuleTypes.APP, target, applied)
