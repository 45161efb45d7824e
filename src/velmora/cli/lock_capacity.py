"""The lock-table check of ``migrate`` on PostgreSQL.

Every table a transaction creates, drops, alters or renames stays locked until the transaction
ends, and the server keeps those locks in one shared table of a fixed size: a run in one
transaction that touches more tables than that fails part way with "out of shared memory". Such a
run is refused before it starts, pointing to the per-migration mode, whose transactions each hold
one migration's locks.

The check is made to refuse only a run that surely fails, so both of its figures lean the other
way. What the run needs is counted low: from the plan of the run (the manager's own algorithm),
each table it creates counts 3 locks (the table, its primary key's index and the key's identity
sequence, which every table the executor makes has), each other table it drops 2 (a table made by
an earlier version may lack the sequence), each other table it alters or renames 1; toast tables,
other indexes, the store's own table and the locks data steps take are not counted. What the
server holds is counted high: ``max_locks_per_transaction`` times every process that may hold
locks (``max_connections``, ``autovacuum_max_workers``, ``max_worker_processes``,
``max_wal_senders``, one more for the server's own, and ``max_prepared_transactions``), as the
server sizes the table, plus a tenth for the shared memory it may borrow beyond that.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from velmora.cli.plan import UnchangingExecutor, plan
from velmora.migration.data_classes import ModuleTypes

if TYPE_CHECKING:
    from velmora.migration.revision_runner import FileMigrationExecutorManager

#: The server settings that size the lock table: the locks per process, then the processes.
_SIZING = (
    "max_locks_per_transaction",
    "max_connections",
    "autovacuum_max_workers",
    "max_worker_processes",
    "max_wal_senders",
    "max_prepared_transactions",
)


class LockTableTooSmall(ValueError):
    """A run in one transaction would need more locks than the server's lock table holds."""


class TableCounter(UnchangingExecutor):
    """Changes nothing, and tells apart the tables the run creates, drops and otherwise changes."""

    def __init__(self) -> None:
        super().__init__()
        # Each class name to its table: a renamed class keeps its table.
        self._tables: dict[str, int] = {}
        self.created: set[int] = set()
        self.dropped: set[int] = set()
        self.changed: set[int] = set()

    def _table(self, class_name: str) -> int:
        return self._tables.setdefault(class_name, len(self._tables))

    def create_class(self, class_name: str, *args: Any, **kwargs: Any) -> None:
        self.created.add(self._table(class_name))

    def delete_class(self, class_name: str, *args: Any, **kwargs: Any) -> None:
        self.dropped.add(self._table(class_name))

    def update_class(self, class_name: str, *args: Any, **kwargs: Any) -> None:
        self.changed.add(self._table(class_name))

    def rename_class(self, class_name: str, new_name: str, *args: Any, **kwargs: Any) -> None:
        table = self._tables[new_name] = self._table(class_name)
        self.changed.add(table)

    def least_locks(self) -> tuple[int, str]:
        """The fewest locks the tables take, and how that is counted."""
        dropped = self.dropped - self.created
        changed = self.changed - self.created - dropped
        counted = len(self.created) * 3 + len(dropped) * 2 + len(changed)
        parts = [
            f"{count} table{'s' if count != 1 else ''} {what}"
            for count, what in (
                (len(self.created), "created (3 each)"),
                (len(dropped), "dropped (2 each)"),
                (len(changed), "altered or renamed (1 each)"),
            )
            if count
        ]
        return counted, ", ".join(parts)


def server_lock_slots(connection: Any) -> tuple[int, str]:
    """How many locks the server's lock table holds at most, and how that is worked out."""
    query = "SELECT " + ", ".join(f"current_setting('{name}')::int" for name in _SIZING)
    locks, *processes = connection.execute(query).fetchone()
    slots = locks * (sum(processes) + 1)
    shown = " + ".join(f"{name} {value}" for name, value in zip(_SIZING[1:], processes, strict=True))
    return slots, f"max_locks_per_transaction {locks} x ({shown} + 1) = {slots}"


def check_lock_capacity(
    manager: FileMigrationExecutorManager, target: int | None, module_type: ModuleTypes | None, *, fake: bool
) -> None:
    """Refuse the run of ``manager.execute(target, module_type, fake=fake)`` in one transaction
    when it surely takes more locks than the server's lock table holds."""
    from velmora_data.database import get_backend

    backend = get_backend()
    slots, sizing = server_lock_slots(backend.connection)
    counter = TableCounter()
    try:
        # Counting needs the operations of what the run reverts and applies only.
        plan(manager, target, module_type, fake=fake, executor=counter, operations_only=True)
    except Exception:
        # The check is an estimate: whatever keeps the plan from being made, the run meets and
        # reports itself.
        return
    needed, counted = counter.least_locks()
    # The shared memory the server may borrow beyond its sizing is about a tenth of it at most.
    if needed <= slots + slots // 10:
        return
    raise LockTableTooSmall(
        f"{backend.label}: this run needs at least {needed} locks in its one transaction ({counted}), more than "
        f"the server's lock table holds ({sizing}): run it with --transaction per-migration "
        "(or VELMORA_TRANSACTION=per-migration), which commits each migration with its record, or raise "
        "max_locks_per_transaction"
    )
