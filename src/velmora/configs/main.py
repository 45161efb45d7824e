"""Framework settings, read from defaults and ``VELMORA_*`` environment variables."""

from __future__ import annotations

import os
import re
from collections.abc import Mapping
from pathlib import Path
from urllib.parse import urlsplit

ENV_PREFIX = "VELMORA_"


class Settings:
    """The framework's settings.

    Every attribute is a plain value that may be reassigned at run time; components read them
    when they need them, not when they are imported.
    """

    def __init__(
        self,
        *,
        migrations_root_path: Path | None = None,
        models_path: Path | None = None,
        contribs: list[str] | None = None,
        migrations_directory_name: str = "migrations",
        database_path: Path | None = None,
        database_url: str | None = None,
        lock_timeout: float = 60.0,
        ddl_lock_timeout: float = 3.0,
        transaction: str = "per-run",
    ) -> None:
        cwd = Path.cwd()
        #: The application's migrations directory.
        self.migrations_root_path: Path = migrations_root_path or cwd / "migrations"
        #: Where the application's model definitions live.
        self.models_path: Path = models_path or cwd / "models"
        #: Importable names of the installed contrib packages, in migration order.
        self.CONTRIBS: list[str] = list(contribs or [])
        #: Name of the migrations directory inside a contrib package.
        self.MIGRATIONS_DIRECTORY_NAME: str = migrations_directory_name
        #: The framework's SQLite database file.
        self.database_path: Path = database_path or cwd / "velmora.sqlite3"
        #: A ``postgresql://`` URL of the framework database; when set, it is used instead of
        #: the SQLite file ``database_path``.
        self.database_url: str | None = database_url or None
        #: Seconds to wait for the migration lock that another run holds.
        self.lock_timeout: float = lock_timeout
        #: Seconds a schema statement waits for its table's lock on PostgreSQL before it leaves
        #: the lock queue, where the application's statements on that table wait behind it (each
        #: try; a few tries); 0 does not wait.
        self.ddl_lock_timeout: float = ddl_lock_timeout
        #: How a migration run commits: ``per-run``, all of it in one transaction, or
        #: ``per-migration``, each migration with its record.
        self.transaction: str = check_transaction_mode(transaction, "transaction")

    @classmethod
    def from_environment(cls, environ: Mapping[str, str] = os.environ) -> Settings:
        """Build settings from ``environ``; a variable that is unset or empty keeps the default."""

        def get(name: str) -> str | None:
            value = environ.get(ENV_PREFIX + name, "").strip()
            return value or None

        def get_path(name: str) -> Path | None:
            value = get(name)
            return Path(value) if value else None

        def get_seconds(name: str, default: float) -> float:
            value = get(name)
            try:
                return float(value) if value else default
            except ValueError:
                raise ValueError(f"{ENV_PREFIX}{name} must be a number of seconds, not {value!r}") from None

        return cls(
            migrations_root_path=get_path("MIGRATIONS_ROOT_PATH"),
            models_path=get_path("MODELS_PATH"),
            contribs=parse_list(get("CONTRIBS") or ""),
            migrations_directory_name=get("MIGRATIONS_DIRECTORY_NAME") or "migrations",
            database_path=get_path("DATABASE"),
            database_url=get("DATABASE_URL"),
            lock_timeout=get_seconds("LOCK_TIMEOUT", 60.0),
            ddl_lock_timeout=get_seconds("DDL_LOCK_TIMEOUT", 3.0),
            transaction=check_transaction_mode(get("TRANSACTION") or "per-run", f"{ENV_PREFIX}TRANSACTION"),
        )

    def __repr__(self) -> str:
        shown = dict(vars(self))
        if self.database_url:
            shown["database_url"] = mask_password(self.database_url)
        fields = ", ".join(f"{name}={value!r}" for name, value in shown.items())
        return f"{type(self).__name__}({fields})"


#: The transaction modes of a migration run.
TRANSACTION_MODES = ("per-run", "per-migration")


def check_transaction_mode(mode: str, name: str) -> str:
    """``mode`` if it is a transaction mode, else ``ValueError`` naming the setting ``name``."""
    if mode not in TRANSACTION_MODES:
        raise ValueError(f"{name} must be {' or '.join(TRANSACTION_MODES)}, not {mode!r}")
    return mode


# A ``password=...`` entry in a URL's query, as libpq accepts it.
_QUERY_PASSWORD = re.compile(r"(?i)((?:^|[?&])password=)[^&#]*")


def mask_password(url: str) -> str:
    """``url`` with its password, in the user part or the query, replaced by ``***``."""
    try:
        parts = urlsplit(url)
        password = parts.password
    except ValueError:
        # Not parsable as a URL: nothing after the scheme can be shown safely.
        scheme, _, _ = url.partition("://")
        return f"{scheme}://***"
    netloc = parts.netloc
    if password is not None:
        user, _, host = netloc.rpartition("@")
        name = user.split(":", 1)[0]
        netloc = f"{name}:***@{host}"
    query = _QUERY_PASSWORD.sub(r"\1***", parts.query)
    return parts._replace(netloc=netloc, query=query).geturl()


def parse_list(text: str) -> list[str]:
    """Split a comma-separated list, dropping blanks around entries and empty entries."""
    return [entry.strip() for entry in text.split(",") if entry.strip()]


settings = Settings.from_environment()
