"""The ``velmora`` command line: make migrations from class schemas and migrate the database.

Commands::

    velmora makemigrations [--name NAME] [--data] [--check] [--dry-run]
    velmora migrate [NUMBER | zero] [--module core|contrib|app] [--fake] [--skip-data]
                    [--plan | --check | --sql] [-q | -v]
    velmora sqlmigrate NUMBER [--module core|contrib|app] [--backwards]
    velmora showmigrations

Settings come from the options ``--migrations``, ``--models``, ``--database``,
``--database-url`` and ``--contrib`` (given before or after the command), else from the
``VELMORA_*`` environment variables, else from the defaults (``migrations/``, ``models/`` and
``velmora.sqlite3`` in the working directory). A ``postgresql://`` database URL, when given,
is used instead of the SQLite file. The working directory is importable, as under
``python -m velmora``, so contrib packages of the application are found.

Exit status: 0 on success, 1 when ``makemigrations --check`` finds changes or ``migrate --check``
pending migrations, 2 on an error, which is printed as one line ``velmora: error: <file>: <problem>``
(``--traceback`` adds the trace).
"""

from velmora.cli.entry_point import main, run

__all__ = ["main", "run"]
