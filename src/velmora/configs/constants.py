"""Fixed locations inside the installed framework."""

from pathlib import Path

#: The framework's own migrations, shipped with the package. Every ``.py`` file there is a
#: migration named ``NNNN_label.py``; the directory is deliberately not a Python package.
CORE_MIGRATIONS_PATH: Path = Path(__file__).resolve().parent.parent / "core_migrations"
