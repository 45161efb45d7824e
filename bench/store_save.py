"""What one store record costs inside a migration run, against the bare SQL of recording it.

Usage: ``python bench/store_save.py COUNT RUNS`` prints one JSON object of medians, in microseconds
per record, over RUNS runs of COUNT records each (the files are real migration files written by
``synth.build_app``, so the store reads and hashes each one, as in a run):

- ``bare_insert``: the store's ``INSERT`` of every record with ``sqlite3`` directly, values made
  beforehand, inside one transaction;
- ``bare_insert_hashed``: the same, with each file's content hash worked out in the loop
  (``content_hash``, which a record keeps);
- ``store_save``: ``FileMigrationStore.save_migration`` of every record inside one open
  ``transaction_scope``, after a ``fetch_migrations`` (the managers read the store first, outside
  the run's transaction); the records carry no content hash, so the store reads and hashes each
  file (compare with ``bare_insert_hashed``);
- ``store_save_hash_known``: the same with records that carry their content hash, as the command
  line's runs save them (the hash of the bytes the run loaded; compare with ``bare_insert``).

Every case starts on a fresh database whose store table exists and times only the loop between
BEGIN and COMMIT. ``python bench/store_save.py --once CASE COUNT`` runs one case once over COUNT
of 1,000 files and prints nothing, for an instruction count: ``valgrind --tool=callgrind`` of
COUNT = 1,000 minus that of COUNT = 0, divided by 1,000, is the instructions per record.
"""

from __future__ import annotations

import json
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from dataclasses import replace
from datetime import UTC, datetime
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import synth  # noqa: E402

from velmora.configs.main import settings  # noqa: E402
from velmora.migration.data_classes import MigrationFile, ModuleTypes  # noqa: E402
from velmora.migration.file_migration_store import FileMigrationStore, content_hash  # noqa: E402
from velmora_data.database import close_connection  # noqa: E402
from velmora_data.transactions import transaction_scope  # noqa: E402

_CREATE = """
CREATE TABLE velmora_migrations (
    id INTEGER PRIMARY KEY, type TEXT NOT NULL, module TEXT NULL, number INTEGER NOT NULL,
    name TEXT NOT NULL, path TEXT NOT NULL, applied_at TEXT NOT NULL, content_hash TEXT NULL
)
"""
_INSERT = (
    "INSERT INTO velmora_migrations (type, module, number, name, path, applied_at, content_hash) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)"
)


class Cases:
    def __init__(self, root: Path, count: int) -> None:
        self.root = root
        app = root / "app"
        paths = synth.build_app(app, max(count, 1))[:count]
        self.records = [
            MigrationFile(path=path, type=ModuleTypes.APP, number=index) for index, path in enumerate(paths)
        ]
        self.hashed_records = [replace(record, content_hash=content_hash(record.path)) for record in self.records]
        self.serial = 0

    def fresh_path(self) -> Path:
        self.serial += 1
        return self.root / f"store-{self.serial}.sqlite3"

    def _bare(self, hashed: bool) -> float:
        with sqlite3.connect(self.fresh_path(), isolation_level=None) as connection:
            connection.execute(_CREATE)
            moment = datetime.now(UTC).isoformat()
            rows = [
                ("APP", None, record.number, record.path.name, str(record.path), moment, None)
                for record in self.records
            ]
            digests = [None if hashed else content_hash(record.path) for record in self.records]
            insert = connection.execute
            started = time.perf_counter()
            connection.execute("BEGIN IMMEDIATE")
            for row, record, digest in zip(rows, self.records, digests, strict=True):
                insert(_INSERT, (*row[:6], content_hash(record.path) if hashed else digest))
            connection.execute("COMMIT")
            elapsed = time.perf_counter() - started
        connection.close()
        return elapsed

    def bare_insert(self) -> float:
        return self._bare(hashed=False)

    def bare_insert_hashed(self) -> float:
        return self._bare(hashed=True)

    def store_save(self) -> float:
        return self._store_save(self.records)

    def store_save_hash_known(self) -> float:
        return self._store_save(self.hashed_records)

    def _store_save(self, records: list[MigrationFile]) -> float:
        close_connection()
        settings.database_path = self.fresh_path()
        store = FileMigrationStore()
        store.fetch_migrations()
        started = time.perf_counter()
        with transaction_scope():
            for record in records:
                store.save_migration(record)
        elapsed = time.perf_counter() - started
        close_connection()
        return elapsed


def main(argv: list[str]) -> None:
    root = Path(tempfile.mkdtemp(prefix="velmora-bench-store-"))
    try:
        if argv[0] == "--once":
            # The same files whatever the count, so that two counts differ only by the loop.
            case, count = argv[1], int(argv[2])
            cases = Cases(root, 1000)
            cases.records = cases.records[:count]
            cases.hashed_records = cases.hashed_records[:count]
            getattr(cases, case)()
            return
        count, runs = int(argv[0]), int(argv[1])
        cases = Cases(root, count)
        names = ["bare_insert", "bare_insert_hashed", "store_save", "store_save_hash_known"]
        times: dict[str, list[float]] = {name: [] for name in names}
        for _ in range(runs):
            for name in names:
                action: Callable[[], float] = getattr(cases, name)
                times[name].append(action())
        medians = {name: statistics.median(values) / count * 1e6 for name, values in times.items()}
        medians["store_save / bare_insert"] = medians["store_save"] / medians["bare_insert"]
        medians["store_save / bare_insert_hashed"] = medians["store_save"] / medians["bare_insert_hashed"]
        medians["store_save_hash_known / bare_insert"] = medians["store_save_hash_known"] / medians["bare_insert"]
        print(json.dumps({name: round(value, 3) for name, value in medians.items()}))
    finally:
        close_connection()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
