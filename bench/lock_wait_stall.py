"""How long an application's reader waits while ``velmora migrate`` meets a table lock held by
another session, on PostgreSQL.

Usage: ``python bench/lock_wait_stall.py POSTGRES_URL [HOLD_S] [DDL_LOCK_TIMEOUT_S]`` (defaults 30
and 3). It makes a schema of its own with a table Book, then: a session takes ``LOCK TABLE "Book"
IN ACCESS SHARE MODE`` and holds it HOLD_S seconds; ``velmora migrate`` runs an update of Book
(add a column) with ``VELMORA_DDL_LOCK_TIMEOUT`` set; a reader loops ``SELECT ... WHERE id = 1``
on Book in autocommit mode. It prints the reader's worst statement, the number of statements that
took longer than 50 ms, how the run ended and how long it took. The reader waits only while the
ALTER is in the lock queue, so its worst statement should stay near DDL_LOCK_TIMEOUT_S (not the
whole HOLD_S); after the last try the run fails, and the lock frees the table when HOLD_S ends.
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


def schema_url(base: str, schema: str) -> str:
    parts = urlsplit(base)
    query = dict(parse_qsl(parts.query))
    query["options"] = f"{query.get('options', '')} -csearch_path={schema}".strip()
    return parts._replace(query=urlencode(query, quote_via=quote)).geturl()


def main() -> None:
    base = sys.argv[1]
    hold = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    ddl_timeout = sys.argv[3] if len(sys.argv) > 3 else "3"
    schema = f"velmora_bench_{uuid.uuid4().hex[:8]}"
    with psycopg.connect(base, autocommit=True) as admin:
        admin.execute(sql.SQL("CREATE SCHEMA {}").format(sql.Identifier(schema)))
    url = schema_url(base, schema)
    root = Path(tempfile.mkdtemp())
    (root / "models").mkdir()
    env = {name: value for name, value in os.environ.items() if not name.startswith("VELMORA_")}
    env["VELMORA_DATABASE_URL"] = url

    def velmora(*args: str, **variables: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [sys.executable, "-m", "velmora", *args], cwd=root, env={**env, **variables}, capture_output=True, text=True
        )

    book = {"title": "Book", "properties": {"title": {"type": "string"}}}
    (root / "models" / "Book.json").write_text(json.dumps(book))
    velmora("makemigrations")
    velmora("migrate")
    with psycopg.connect(url, autocommit=True) as connection:
        connection.execute('INSERT INTO "Book" ("title") VALUES (\'Dune\')')
    book["properties"]["year"] = {"type": "integer"}
    (root / "models" / "Book.json").write_text(json.dumps(book))
    velmora("makemigrations")

    stop = threading.Event()
    timings: list[float] = []

    def reader() -> None:
        with psycopg.connect(url, autocommit=True) as connection:
            while not stop.is_set():
                started = time.perf_counter()
                connection.execute('SELECT "title" FROM "Book" WHERE "id" = 1').fetchall()
                timings.append(time.perf_counter() - started)
                time.sleep(0.005)

    try:
        with psycopg.connect(url, application_name="bench-holder") as holder:
            holder.execute('LOCK TABLE "Book" IN ACCESS SHARE MODE')
            thread = threading.Thread(target=reader)
            thread.start()
            started = time.perf_counter()
            run = subprocess.Popen(
                [sys.executable, "-m", "velmora", "migrate"],
                cwd=root,
                env={**env, "VELMORA_DDL_LOCK_TIMEOUT": ddl_timeout},
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            while run.poll() is None and time.perf_counter() - started < hold:
                time.sleep(0.05)
        # The holder's transaction ends here (after HOLD_S, or once the run gave up).
        output, error = run.communicate(timeout=hold + 120)
        elapsed = time.perf_counter() - started
        stop.set()
        thread.join()
    finally:
        with psycopg.connect(base, autocommit=True) as admin:
            admin.execute(sql.SQL("DROP SCHEMA {} CASCADE").format(sql.Identifier(schema)))
    print(f"reader: {len(timings)} statements, worst {max(timings) * 1000:.0f} ms, "
          f"{sum(t > 0.05 for t in timings)} over 50 ms")
    print(f"migrate: exit {run.returncode} after {elapsed:.1f} s (DDL lock timeout {ddl_timeout} s, hold {hold:g} s)")
    for line in (output + error).splitlines():
        print("  " + line)


if __name__ == "__main__":
    main()
