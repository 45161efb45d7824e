"""Big runs against PostgreSQL's lock table, in either transaction mode.

Usage: ``python bench/lock_table.py POSTGRES_URL [N]`` (default N = 4,000). It makes a schema of
its own and an application of N migrations, each creating one class (``bench/synth.py``), then
runs through the command line:

1. ``velmora migrate`` (one transaction): refused before it starts when the N tables surely need
   more locks than the server's lock table holds, else run;
2. ``velmora migrate --transaction per-migration``: each migration commits with its record;
3. ``velmora migrate zero --transaction per-migration``;

and prints, for each, its exit status, how long it took, its last line, and the most locks the
server's lock table held meanwhile (sampled from ``pg_locks`` by another session). The schema is
dropped at the end.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path
from urllib.parse import parse_qsl, quote, urlencode, urlsplit

import psycopg
from psycopg import sql

sys.path.insert(0, str(Path(__file__).resolve().parent))
from synth import build_app  # noqa: E402


def schema_url(base: str, schema: str) -> str:
    parts = urlsplit(base)
    query = dict(parse_qsl(parts.query))
    query["options"] = f"{query.get('options', '')} -csearch_path={schema}".strip()
    return parts._replace(query=urlencode(query, quote_via=quote)).geturl()


class LockSampler(threading.Thread):
    """Samples the number of locks the server holds, keeping the largest."""

    def __init__(self, url: str) -> None:
        super().__init__(daemon=True)
        self.url = url
        self.most = 0
        self.stop = threading.Event()

    def run(self) -> None:
        with psycopg.connect(self.url, autocommit=True) as connection:
            while not self.stop.is_set():
                (count,) = connection.execute("SELECT count(*) FROM pg_locks").fetchone()  # type: ignore[misc]
                self.most = max(self.most, count)
                time.sleep(0.05)


def timed(root: Path, env: dict[str, str], url: str, *args: str) -> dict[str, object]:
    sampler = LockSampler(url)
    sampler.start()
    start = time.perf_counter()
    completed = subprocess.run(
        [sys.executable, "-m", "velmora", *args], cwd=root, env=env, capture_output=True, text=True
    )
    seconds = time.perf_counter() - start
    sampler.stop.set()
    sampler.join()
    output = (completed.stdout + completed.stderr).strip().splitlines()
    return {
        "command": " ".join(["velmora", *args]),
        "status": completed.returncode,
        "seconds": round(seconds, 2),
        "last_line": output[-1][:400] if output else "",
        "most_locks_held": sampler.most,
    }


def main() -> None:
    base = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    schema = f"bench_lock_table_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(base, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(schema)))
        sizing = admin.execute(
            "SELECT current_setting('max_locks_per_transaction'), current_setting('max_connections')"
        ).fetchone()
    url = schema_url(base, schema)
    try:
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            build_app(root / "migrations", count)
            env = {key: value for key, value in os.environ.items() if not key.startswith("VELMORA_")}
            env["VELMORA_DATABASE_URL"] = url
            results = [
                timed(root, env, base, "migrate"),
                timed(root, env, base, "migrate", "--transaction", "per-migration"),
                timed(root, env, base, "migrate", "zero", "--transaction", "per-migration"),
            ]
    finally:
        with psycopg.connect(base, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP SCHEMA {} CASCADE").format(sql.Identifier(schema)))
    shown = {"classes": count, "max_locks_per_transaction, max_connections": sizing, "runs": results}
    print(json.dumps(shown, indent=2))


if __name__ == "__main__":
    main()
