"""The schema files found valid before, kept between runs of the command line.

Checking a schema against its draft's metaschema is most of what reading a big schema costs
(the ``jsonschema`` library walks every node in Python), and a schema file changes far less often
than ``makemigrations`` reads it. The command line therefore keeps, in the schema folder's
``__pycache__`` (as Python keeps compiled code), the SHA-256 of each file text whose schema the
metaschema accepted, with the draft it was checked against. A file whose text has a digest there
is not checked against the metaschema again; every other check runs on every read. The list is
kept only for the same versions of ``velmora`` and ``jsonschema``, so a release that checks
otherwise checks every file again; with ``sys.dont_write_bytecode`` nothing is written, and a
folder that cannot be written only makes the next run check again.
"""

from __future__ import annotations

import hashlib
import os
import secrets
import sys
from pathlib import Path

#: The file, in the schema folder's ``__pycache__``.
FILE_NAME = "velmora-checked-schemas.txt"


def _versions() -> str:
    # Imported here: reading package metadata is slow, and only a read of schema files needs it.
    from importlib.metadata import PackageNotFoundError, version

    found = []
    for package in ("velmora", "jsonschema"):
        try:
            found.append(f"{package} {version(package)}")
        except PackageNotFoundError:
            found.append(f"{package} unknown")
    return "; ".join(found)


class CheckedSchemas:
    """The digests of the schema texts of one folder that the metaschema accepted."""

    def __init__(self, folder: Path) -> None:
        self.path = folder / "__pycache__" / FILE_NAME
        self._header = f"# schema texts the metaschema accepted, for {_versions()}"
        self._known: set[str] = set()
        self._seen: set[str] = set()
        self._added = False
        try:
            lines = self.path.read_text(encoding="utf-8").splitlines()
        except (OSError, UnicodeDecodeError):
            return
        if lines and lines[0] == self._header:
            self._known = set(lines[1:])

    @staticmethod
    def key(text: str, draft: str) -> str:
        return f"{draft} {hashlib.sha256(text.encode('utf-8', 'surrogatepass')).hexdigest()}"

    def __contains__(self, key: str) -> bool:
        if key in self._known:
            self._seen.add(key)
            return True
        return False

    def add(self, key: str) -> None:
        self._known.add(key)
        self._seen.add(key)
        self._added = True

    def save(self) -> None:
        """Keep what this read accepted: the digests of the files read now, none of files gone."""
        if sys.dont_write_bytecode or not (self._added or self._seen != self._known):
            return
        try:
            self.path.parent.mkdir(exist_ok=True)
            # Made as open() makes a file (the umask decides its mode), under a name no other run picks.
            temporary = self.path.with_name(f".{FILE_NAME}.{secrets.token_hex(8)}")
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            try:
                with os.fdopen(descriptor, "w", encoding="utf-8") as file:
                    file.write("\n".join([self._header, *sorted(self._seen)]) + "\n")
                os.replace(temporary, self.path)
            except BaseException:
                os.unlink(temporary)
                raise
        except OSError:
            # Only a speed-up: the next read checks every file again.
            pass
