"""The Django project that does the same work as a synthetic velmora application.

One app, ``benchapp``, with N + 1 models of eight fields (the same eight properties as the velmora
classes), of which the first N have one migration file each, written by Django's own
``MigrationWriter``; the last model is the new one that ``makemigrations`` has to find. The
database is SQLite, at the path in the environment variable ``BENCH_DJANGO_DB``.

Usage: ``python bench/django_project.py ROOT N`` writes the project into ROOT.
"""

from __future__ import annotations

import sys
from pathlib import Path

MANAGE = """\
import os
import sys

if __name__ == "__main__":
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "benchsite.settings")
    from django.core.management import execute_from_command_line

    execute_from_command_line(sys.argv)
"""

SETTINGS = """\
import os

SECRET_KEY = "bench"
DEBUG = False
INSTALLED_APPS = ["benchapp"]
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": os.environ["BENCH_DJANGO_DB"]}}
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
USE_TZ = True
"""

MODEL = """

class {name}(models.Model):
    name = models.CharField(max_length=200)
    email = models.EmailField()
    age = models.PositiveIntegerField(null=True)
    score = models.FloatField(null=True)
    active = models.BooleanField(default=True)
    tags = models.JSONField(default=list)
    meta = models.JSONField(null=True)
    created_at = models.DateTimeField(null=True)
"""


def model_name(index: int) -> str:
    return f"Model{index:05d}"


def migration_name(index: int) -> str:
    """Django's name for the migration that creates model ``index`` (numbered from 1)."""
    return "0001_initial" if index == 0 else f"{index + 1:04d}_{model_name(index).lower()}"


def build(root: Path, count: int) -> None:
    import django
    from django.conf import settings

    settings.configure(INSTALLED_APPS=[], DEFAULT_AUTO_FIELD="django.db.models.BigAutoField", USE_TZ=True)
    django.setup()
    from django.db import migrations, models
    from django.db.migrations.writer import MigrationWriter

    (root / "benchsite").mkdir(parents=True)
    (root / "benchsite" / "__init__.py").write_text("")
    (root / "benchsite" / "settings.py").write_text(SETTINGS)
    (root / "manage.py").write_text(MANAGE)
    app = root / "benchapp"
    (app / "migrations").mkdir(parents=True)
    (app / "__init__.py").write_text("")
    (app / "migrations" / "__init__.py").write_text("")
    source = "from django.db import models\n" + "".join(MODEL.format(name=model_name(i)) for i in range(count + 1))
    (app / "models.py").write_text(source)

    for index in range(count):
        migration = migrations.Migration(migration_name(index), "benchapp")
        migration.initial = index == 0
        migration.dependencies = [("benchapp", migration_name(index - 1))] if index else []
        migration.operations = [
            migrations.CreateModel(
                name=model_name(index),
                fields=[
                    (
                        "id",
                        models.BigAutoField(auto_created=True, primary_key=True, serialize=False, verbose_name="ID"),
                    ),
                    ("name", models.CharField(max_length=200)),
                    ("email", models.EmailField(max_length=254)),
                    ("age", models.PositiveIntegerField(null=True)),
                    ("score", models.FloatField(null=True)),
                    ("active", models.BooleanField(default=True)),
                    ("tags", models.JSONField(default=list)),
                    ("meta", models.JSONField(null=True)),
                    ("created_at", models.DateTimeField(null=True)),
                ],
            )
        ]
        path = app / "migrations" / f"{migration_name(index)}.py"
        path.write_text(MigrationWriter(migration).as_string())


if __name__ == "__main__":
    build(Path(sys.argv[1]), int(sys.argv[2]))
