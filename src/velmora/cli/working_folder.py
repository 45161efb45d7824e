"""The guard of the working folder: a command that would make a database does not make one where
there is no application.

Run in the wrong folder, ``velmora migrate`` would create ``velmora.sqlite3`` there and apply the
core to it. A folder is taken for an application's when it has a ``models/`` or a ``migrations/``
folder; a database, migrations or models given explicitly (options, ``VELMORA_*`` variables, or
settings set by a caller) say where things are, and so does a database that exists already.
"""

from __future__ import annotations

import os
from pathlib import Path

from velmora.cli.errors import CommandError
from velmora.configs.main import ENV_PREFIX, Settings, settings

#: The settings that say where the application's things are, and their variables.
_PLACES = {
    "migrations_root_path": "MIGRATIONS_ROOT_PATH",
    "models_path": "MODELS_PATH",
    "database_path": "DATABASE",
    "database_url": "DATABASE_URL",
}


def _places_given() -> bool:
    if any(os.environ.get(ENV_PREFIX + variable, "").strip() for variable in _PLACES.values()):
        return True
    defaults = Settings()
    return any(getattr(settings, name) != getattr(defaults, name) for name in _PLACES)


def check_working_folder() -> None:
    """Refuse, naming the folder, to make a database in a folder that holds no application."""
    if settings.database_url or Path(settings.database_path).exists() or _places_given():
        return
    folder = Path.cwd()
    if (folder / "models").is_dir() or (folder / "migrations").is_dir():
        return
    raise CommandError(
        folder,
        "no models/ or migrations/ folder here, so this is no application's folder and no database is made in it: "
        "run velmora in the application's folder, or give --database (and --migrations, --models)",
    )
