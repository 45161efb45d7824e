"""Settings, shipped locations, contrib lookup and schema loaders."""

import re
from pathlib import Path
from typing import Any

import pytest

from velmora.configs.constants import CORE_MIGRATIONS_PATH
from velmora.configs.main import Settings
from velmora.migration import migrations
from velmora.migration.base_migration_schemas import MigrationSchemas
from velmora.migration.executors.state_executor import StateMigrationExecutor
from velmora.migration.schemas_loaders import StaticClassSchemaLoader
from velmora.migration.utils import contrib_to_module_root_path
from velmora_utils.models.data_models.schema import ObjectSchema
from velmora_utils.models.enums import SchemaTypes


def test_settings_defaults_are_relative_to_the_working_directory(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    monkeypatch.chdir(tmp_path)
    settings = Settings.from_environment({"VELMORA_LOCK_TIMEOUT": "", "UNRELATED": "x"})
    assert vars(settings) == {
        "migrations_root_path": tmp_path / "migrations",
        "models_path": tmp_path / "models",
        "CONTRIBS": [],
        "MIGRATIONS_DIRECTORY_NAME": "migrations",
        "database_path": tmp_path / "velmora.sqlite3",
        "database_url": None,
        "lock_timeout": 60.0,
        "ddl_lock_timeout": 3.0,
        "transaction": "per-run",
    }


def test_settings_from_environment() -> None:
    settings = Settings.from_environment(
        {
            "VELMORA_MIGRATIONS_ROOT_PATH": "/srv/app/migrations",
            "VELMORA_MODELS_PATH": "/srv/app/models",
            "VELMORA_CONTRIBS": " velmora_auth, ,velmora_files ,",
            "VELMORA_MIGRATIONS_DIRECTORY_NAME": "revisions",
            "VELMORA_DATABASE": "/var/lib/app.db",
            "VELMORA_DATABASE_URL": "postgresql://app@db.internal/app",
            "VELMORA_LOCK_TIMEOUT": "2.5",
            "VELMORA_DDL_LOCK_TIMEOUT": "0.25",
        }
    )
    assert settings.migrations_root_path == Path("/srv/app/migrations")
    assert settings.models_path == Path("/srv/app/models")
    assert settings.CONTRIBS == ["velmora_auth", "velmora_files"]
    assert settings.MIGRATIONS_DIRECTORY_NAME == "revisions"
    assert settings.database_path == Path("/var/lib/app.db")
    assert settings.database_url == "postgresql://app@db.internal/app"
    assert settings.lock_timeout == 2.5
    assert settings.ddl_lock_timeout == 0.25


@pytest.mark.parametrize("name", ["VELMORA_LOCK_TIMEOUT", "VELMORA_DDL_LOCK_TIMEOUT"])
def test_settings_refuse_a_lock_timeout_that_is_not_a_number(name: str) -> None:
    with pytest.raises(ValueError, match=f"^{name} must be a number of seconds, not 'soon'$"):
        Settings.from_environment({name: "soon"})


def load_migration(path: Path) -> Any:
    namespace: dict[str, Any] = {}
    eval(compile(path.read_text(), path, "exec"), namespace)
    return namespace["Migration"]


def test_core_migrations_ship_as_numbered_files_only() -> None:
    assert CORE_MIGRATIONS_PATH.is_dir()
    names = sorted(entry.name for entry in CORE_MIGRATIONS_PATH.iterdir() if entry.suffix == ".py")
    assert "__init__.py" not in names
    assert names[0] == "0000_initial.py"
    assert all(re.fullmatch(r"\d{4}_\w+\.py", name) for name in names)


def test_initial_core_migration_creates_the_setting_class() -> None:
    migration = load_migration(CORE_MIGRATIONS_PATH / "0000_initial.py")()
    assert isinstance(migration, migrations.Migration)
    (operation,) = migration.operations
    assert isinstance(operation, migrations.CreateClass)
    assert (operation.class_name, operation.schema_type) == ("Setting", SchemaTypes.CORE)
    assert operation.new_schema == ObjectSchema(
        title="Setting",
        properties={"key": {"type": "string"}, "value": {"type": "string"}},
        required=["key"],
    )

    schemas = MigrationSchemas()
    operation.forward(StateMigrationExecutor(schemas))
    assert schemas.state == {"Setting": (SchemaTypes.CORE, operation.new_schema)}


@pytest.fixture
def packages(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A sys.path entry holding the package ``contrib_pkg`` (with a subpackage) and the module ``plain``."""
    (tmp_path / "contrib_pkg" / "sub").mkdir(parents=True)
    (tmp_path / "contrib_pkg" / "__init__.py").write_text("")
    (tmp_path / "contrib_pkg" / "sub" / "__init__.py").write_text("")
    (tmp_path / "plain.py").write_text("")
    monkeypatch.syspath_prepend(str(tmp_path))
    return tmp_path


@pytest.mark.parametrize("name", ["contrib_pkg", "contrib_pkg.sub"])
def test_contrib_root_path_is_the_package_directory(packages: Path, name: str) -> None:
    assert contrib_to_module_root_path(name) == packages.joinpath(*name.split("."))


@pytest.mark.parametrize(
    ("name", "error"),
    [
        ("missing_contrib_pkg", ModuleNotFoundError),
        ("missing_contrib_pkg.sub", ModuleNotFoundError),
        ("plain", ValueError),
        ("", ValueError),
        (".relative", ValueError),
    ],
)
def test_contrib_root_path_names_an_entry_that_is_no_package(packages: Path, name: str, error: type) -> None:
    with pytest.raises(error, match=re.escape(repr(name))):
        contrib_to_module_root_path(name)


def test_static_schema_loader_yields_items_in_order_every_time() -> None:
    schemas = [ObjectSchema(title="B"), ObjectSchema(title="A")]
    loader = StaticClassSchemaLoader(iter(schemas))
    for _ in range(2):
        assert [item.object_schema for item in loader.iter_app_schemas()] == schemas
