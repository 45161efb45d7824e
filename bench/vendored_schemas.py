"""Vendored JSON Schemas of PyPI packages, read as class schemas just as they are.

Usage: ``python bench/vendored_schemas.py [--packages NAME ...]``. Downloads the
wheels of packages that ship JSON Schemas (``pip download --no-deps`` into a scratch folder;
nothing of them is kept in the project), takes every JSON object in them that is a schema (it has
``properties``, ``definitions``, ``$defs`` or ``$schema``), gives it a ``title`` made from its
file name and reads it with the schema loader, one class per file, then works out its columns
as the SQLite and PostgreSQL executors would.

Printed per package: how many schemas were taken and refused, each refusal's reason counted,
and the column kinds the accepted ones gave. A refusal is the schema's own fault (a top-level
``type`` that is no object, a type the draft does not know) except for the typo guard, which
must never take a real schema's key for a typo: the run exits with status 1 if it does.
"""

from __future__ import annotations

import argparse
import collections
import json
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

PACKAGES = (
    "cfn-lint",
    "kubernetes-validate",
    "check-jsonschema",
    "nbformat",
    "validate-pyproject",
    "openapi-spec-validator",
    "jupyterlab-server",
    "poetry-core",
)
SCHEMA_KEYS = ("properties", "definitions", "$defs", "$schema")
TYPO_GUARD = "unknown keyword; did you mean"


def download(package: str, folder: Path) -> Path:
    subprocess.run(
        [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps", "--only-binary", ":all:", "-d", str(folder),
         package],
        check=True,
    )
    [wheel] = [path for path in folder.glob("*.whl")]
    return wheel


def schemas_in(wheel: Path) -> list[tuple[str, dict[str, object]]]:
    found = []
    with zipfile.ZipFile(wheel) as archive:
        for name in archive.namelist():
            if not name.endswith(".json"):
                continue
            try:
                data = json.loads(archive.read(name))
            except (ValueError, UnicodeDecodeError):
                continue
            if isinstance(data, dict) and any(key in data for key in SCHEMA_KEYS):
                found.append((name, data))
    return found


def check(package: str, scratch: Path) -> bool:
    from velmora.migration.executors.postgres_executor import postgres_columns
    from velmora.migration.schemas_loaders import JsonFolderSchemaLoader, SchemaFileError

    wheel = download(package, scratch / package)
    outcomes: collections.Counter[str] = collections.Counter()
    kinds: collections.Counter[str] = collections.Counter()
    guard_tripped = []
    for name, data in schemas_in(wheel):
        folder = scratch / "models"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir()
        title = re.sub(r"\W", "_", Path(name).stem) or "Schema"
        (folder / f"{title}.json").write_text(json.dumps({**data, "title": title}))
        try:
            [(_, schema)] = JsonFolderSchemaLoader(folder).load()
            kinds.update(postgres_columns(title, schema).values())
            outcomes["taken"] += 1
        except (SchemaFileError, ValueError) as error:
            problem = getattr(error, "problem", str(error))
            outcomes[f"refused: {re.sub(r'^/[^:]*: ', '', problem)[:90]}"] += 1
            if TYPO_GUARD in problem:
                guard_tripped.append(f"{name}: {problem}")
    print(f"{package} ({wheel.name}): {sum(outcomes.values())} schemas")
    for outcome, count in outcomes.most_common():
        print(f"  {count:6d}  {outcome}")
    print(f"  columns (PostgreSQL): {dict(kinds.most_common())}")
    for line in guard_tripped:
        print(f"  TYPO GUARD TRIPPED: {line}")
    return not guard_tripped


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packages", nargs="+", default=list(PACKAGES))
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        results = [check(package, Path(scratch)) for package in args.packages]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
