// revision_runner: the executor managers. They bring the migrations of the core, the contrib
// packages and the application to a target state through an executor, record what they apply in
// a migration store, and replay applied migrations into the executor's schema registry.
// FileMigrationExecutorManager and AsyncFileMigrationExecutorManager share every algorithm: each
// twin operation is one coroutine body over a mode (glue/coroutine.hpp).
#include "glue/class_builder.hpp"
#include "glue/coroutine.hpp"
#include "glue/module.hpp"
#include "runner/applied_index.hpp"
#include "runner/collector_pause.hpp"
#include "runner/loaded_source.hpp"


namespace revision_runner {

using glue::Ref;

constexpr const char* module_name = "velmora.migration.revision_runner";
glue::Globals globals;

// A member of one of the framework's enumerations, looked up at call time.
Ref member_of(glue::Name enumeration, glue::Name member) { return glue::getattr(globals.get(enumeration), member); }

bool is_data_operation(PyObject* operation) {
    return glue::truthy(glue::call(globals.get("isinstance"), {operation, globals.get("MigrateData")}));
}

// The migration class of a record, instantiated; loaded through the instance so that a subclass
// may replace get_migration_class.
Ref load_migration(PyObject* self, PyObject* record) {
    Ref migration_class = glue::call_method(self, "get_migration_class", {record});
    return glue::call(migration_class);
}

Ref migration_result(glue::Name direction, PyObject* record) {
    return glue::call(globals.get("MigrationResult"), {},
                      {{"direction", member_of("MigrationDirection", direction)}, {"migration", record}});
}

// What a runner module object keeps besides the glue's own state: the index of the applied
// records last asked about (it answers only for the very records it indexed, whichever manager
// holds them), and how many runs are going on (runner/loaded_source.hpp).
struct RunnerState : glue::ModuleState {
    runner::AppliedIndex applied_index;
    int runs_in_progress = 0;

    int traverse(visitproc visit, void* arg) override {
        if (int visited = applied_index.traverse(visit, arg)) return visited;
        return glue::ModuleState::traverse(visit, arg);
    }
    void clear() override {
        applied_index.clear();
        glue::ModuleState::clear();
    }
};

RunnerState& runner_state(PyObject* function) { return static_cast<RunnerState&>(glue::state_of(function)); }

// ---------------------------------------------------------------------------------------------
// Set-up

template <class Mode>
constexpr auto initialise_declaration = glue::declare(
    "__init__",
    glue::parameters(glue::required("self"), glue::required("app_revision_catalog", "MigrationsLoader"),
                     glue::required("executor", Mode::is_async ? "AsyncBaseMigrationExecutor" : "BaseMigrationExecutor"),
                     glue::optional("store", glue::default_none,
                                    Mode::is_async ? "AsyncBaseMigrationStore | None" : "BaseMigrationStore | None")),
    "Builds the core and contrib loaders and keeps the application loader, the executor and\n"
    "the store (a new default store when none is given).",
    "None");
template <class Mode>
Ref initialise(glue::ArgumentsOf<initialise_declaration<Mode>> arguments) {
    // The declaration depends on the mode (its annotations), hence ".template".
    auto [self, app_revision_catalog, executor, store] = arguments.template unpack<4>();

    Ref core_loader = glue::call(globals.get("MigrationsLoader"), {},
                                 {{"migrations_dir", globals.get("CORE_MIGRATIONS_PATH")},
                                  {"module_type", member_of("ModuleTypes", "CORE")}});
    glue::setattr(self, "core_loader", core_loader);
    glue::setattr(self, "contrib_loaders", glue::call_method(self, "_get_contrib_loaders"));
    glue::setattr(self, "app_loader", app_revision_catalog);
    glue::setattr(self, "executor", executor);
    glue::setattr(self, "_applied_migration_files", glue::new_list());
    // A truth test: a store that tests false is replaced as well as a missing one.
    if (glue::truthy(store)) {
        glue::setattr(self, "store", store);
    } else {
        glue::setattr(self, "store",
                      glue::call(globals.get(Mode::is_async ? glue::Name("AsyncFileMigrationStore") : glue::Name("FileMigrationStore"))));
    }
    return glue::none();
}

constexpr auto get_contrib_loaders_declaration =
    glue::declare("_get_contrib_loaders", glue::parameters(),
                  "Builds one loader per configured contrib package, in the configured order.", "list[MigrationsLoader]");
Ref get_contrib_loaders(glue::ArgumentsOf<get_contrib_loaders_declaration>) {
    Ref settings = globals.get("settings");
    Ref contrib_type = member_of("ModuleTypes", "CONTRIB");
    Ref loaders = glue::new_list();
    for (Ref contrib : glue::iterate(glue::getattr(settings, "CONTRIBS"))) {
        Ref contrib_root_path = glue::call(globals.get("contrib_to_module_root_path"), {contrib});
        // The directory name is read afresh for every entry.
        Ref directory_name = glue::getattr(settings, "MIGRATIONS_DIRECTORY_NAME");
        Ref migrations_dir = glue::check(PyNumber_TrueDivide(contrib_root_path.get(), directory_name.get()));
        glue::append(loaders, glue::call(globals.get("MigrationsLoader"), {},
                                         {{"migrations_dir", migrations_dir},
                                          {"module_type", contrib_type},
                                          {"module_name", contrib}}));
    }
    return loaders;
}

constexpr auto map_module_type_to_schema_type_declaration =
    glue::declare("_map_module_type_to_schema_type", glue::parameters(glue::required("module_type", "ModuleTypes")),
                  "Gives the schema type of a module type.", "SchemaTypes");
Ref map_module_type_to_schema_type(glue::ArgumentsOf<map_module_type_to_schema_type_declaration> arguments) {
    auto [module_type] = arguments.unpack<1>();
    if (glue::equal(module_type, member_of("ModuleTypes", "CORE"))) return member_of("SchemaTypes", "CORE");
    if (glue::equal(module_type, member_of("ModuleTypes", "CONTRIB"))) return member_of("SchemaTypes", "CONTRIB");
    if (glue::equal(module_type, member_of("ModuleTypes", "APP"))) return member_of("SchemaTypes", "USER");
    glue::raise(PyExc_ValueError, "Unknown module type: %S", module_type);
}

// ---------------------------------------------------------------------------------------------
// Applying migrations (each awaited call made first and then awaited: glue/coroutine.hpp)

// The parameters of execute and _apply: a target, and how to reach it.
constexpr auto target_parameters =
    glue::parameters(glue::required("self"), glue::optional("migration_number", glue::default_none, "int | None"),
                     glue::optional("module_type", glue::default_none, "ModuleTypes | None"),
                     glue::keyword_only("fake", glue::default_false, "bool"),
                     glue::keyword_only("skip_data_migrations", glue::default_false, "bool"));

constexpr auto execute_declaration = glue::declare(
    "execute", target_parameters,
    "Executes the migrations of the core, the contrib packages and the application.\n\n"
    "Args:\n"
    "    migration_number: The migration number to execute up to.\n"
    "    module_type: The type of module to migrate.\n"
    "    fake: If True, simulates the migration without applying changes.\n"
    "    skip_data_migrations: If True, skips data migrations.\n\n"
    "Returns:\n"
    "    One result per migration applied or reverted, reverted ones first within each module.",
    "list[MigrationResult]");
template <class Mode>
glue::Task<Mode> execute(Mode mode, glue::ArgumentsOf<execute_declaration> arguments) {
    auto [self, migration_number, module_type, fake, skip_data_migrations] = arguments.unpack<5>();
    runner::CollectorPause collector_pause;
    runner::LoadedSourceScope loaded_source(runner_state(arguments.function()).runs_in_progress,
                                            globals.get("file_migration_store"));
    // The store is read before the transaction around _apply opens.
    Ref store = glue::getattr(self, "store");
    Ref fetching = glue::call_method(store, "fetch_migrations");
    Ref applied = co_await mode.wait(std::move(fetching));
    glue::setattr(self, "_applied_migration_files", applied);
    Ref applying = glue::call_method(self, "_apply", {},
                                     {{"migration_number", migration_number},
                                      {"module_type", module_type},
                                      {"fake", fake},
                                      {"skip_data_migrations", skip_data_migrations}});
    co_return co_await mode.wait(std::move(applying));
}

// The target number and fake reach only the loaders of the chosen module type; the module types
// before it are always brought fully up to date, for real.
constexpr auto apply_declaration =
    glue::declare("_apply", target_parameters, "Applies the migrations of the module types that module_type asks for.",
                  "list[MigrationResult]");
template <class Mode>
glue::Task<Mode> apply(Mode mode, glue::ArgumentsOf<apply_declaration> arguments) {
    auto [self, migration_number, module_type, fake, skip_data_migrations] = arguments.unpack<5>();
    Ref core = member_of("ModuleTypes", "CORE");
    Ref contrib = member_of("ModuleTypes", "CONTRIB");
    Ref app = member_of("ModuleTypes", "APP");

    if (glue::equal(module_type, core)) {
        Ref applying = glue::call_method(self, "_apply_migrations",
                                         {glue::getattr(self, "core_loader"), core, migration_number},
                                         {{"fake", fake}, {"skip_data_migrations", skip_data_migrations}});
        co_return co_await mode.wait(std::move(applying));
    }

    Ref results = glue::new_list();
    Ref applying_core = glue::call_method(self, "_apply_migrations", {glue::getattr(self, "core_loader"), core},
                                          {{"skip_data_migrations", skip_data_migrations}});
    Ref core_results = co_await mode.wait(std::move(applying_core));
    glue::call_method(results, "extend", {core_results});

    if (glue::equal(module_type, contrib)) {
        for (Ref loader : glue::iterate(glue::getattr(self, "contrib_loaders"))) {
            Ref applying_contrib = glue::call_method(self, "_apply_migrations", {loader, contrib, migration_number},
                                                     {{"fake", fake}, {"skip_data_migrations", skip_data_migrations}});
            Ref contrib_results = co_await mode.wait(std::move(applying_contrib));
            glue::call_method(results, "extend", {contrib_results});
        }
        co_return results;
    }

    for (Ref loader : glue::iterate(glue::getattr(self, "contrib_loaders"))) {
        Ref applying_contrib = glue::call_method(self, "_apply_migrations", {loader, contrib},
                                                 {{"skip_data_migrations", skip_data_migrations}});
        Ref contrib_results = co_await mode.wait(std::move(applying_contrib));
        glue::call_method(results, "extend", {contrib_results});
    }
    Ref applying_app =
        glue::call_method(self, "_apply_migrations", {glue::getattr(self, "app_loader"), app, migration_number},
                          {{"fake", fake}, {"skip_data_migrations", skip_data_migrations}});
    Ref app_results = co_await mode.wait(std::move(applying_app));
    glue::call_method(results, "extend", {app_results});
    co_return results;
}

constexpr auto apply_migrations_declaration = glue::declare(
    "_apply_migrations",
    glue::parameters(glue::required("self"), glue::required("loader", "MigrationsLoader"),
                     glue::required("module_type", "ModuleTypes"),
                     glue::optional("migration_number", glue::default_none, "int | None"),
                     glue::keyword_only("fake", glue::default_false, "bool"),
                     glue::keyword_only("skip_data_migrations", glue::default_false, "bool")),
    "Reverts the applied migrations of one module beyond the target and applies the\n"
    "ones up to it that are not applied yet.",
    "list[MigrationResult]");
template <class Mode>
glue::Task<Mode> apply_migrations(Mode mode, glue::ArgumentsOf<apply_migrations_declaration> arguments) {
    auto [self, loader, module_type, migration_number, fake_argument, skip_argument] = arguments.unpack<6>();
    const bool fake = glue::truthy(fake_argument);
    const bool skip_data_migrations = glue::truthy(skip_argument);
    Ref executor = glue::getattr(self, "executor");
    Ref store = glue::getattr(self, "store");

    // 1. The applied records of this module. All contrib packages share one module type and their
    //    numbers overlap, so a contrib package's records are also told apart by their module.
    const bool contrib = glue::equal(module_type, member_of("ModuleTypes", "CONTRIB"));
    Ref contrib_module = contrib ? glue::getattr(loader, "_module_name") : Ref();
    Ref applied_migrations = glue::new_list();
    for (Ref record : glue::iterate(glue::getattr(self, "_applied_migration_files"))) {
        if (!glue::equal(glue::getattr(record, "type"), module_type)) continue;
        if (contrib && !glue::equal(glue::getattr(record, "module"), contrib_module)) continue;
        glue::append(applied_migrations, record);
    }

    // 2. The loader's records up to the target, in number order.
    Ref migrations = glue::new_list();
    for (Ref record : glue::iterate(loader)) {
        if (migration_number != Py_None &&
            !glue::compare(glue::getattr(record, "number"), migration_number, Py_LE)) {
            continue;
        }
        glue::append(migrations, record);
    }

    // 3, 4. A target of 0 counts as no target: the last selected migration bounds the module then.
    Ref last_migration = PyList_GET_SIZE(migrations.get()) ? glue::item(migrations, glue::integer(-1)) : Ref();
    Ref last_number;
    if (glue::truthy(migration_number)) {
        last_number = Ref::borrow(migration_number);
    } else if (last_migration) {
        last_number = glue::getattr(last_migration, "number");
    }

    // 5. The applied records beyond it, newest first: a later migration may build on an earlier
    //    one, so it is undone before it. Records sharing a number go in reverse store order
    //    (reversing first, then a stable descending sort).
    Ref backward_migrations = glue::new_list();
    if (last_number) {
        for (Ref record : glue::iterate(applied_migrations)) {
            if (glue::compare(glue::getattr(record, "number"), last_number, Py_GT)) {
                glue::append(backward_migrations, record);
            }
        }
        glue::call_method(backward_migrations, "reverse");
        glue::call_method(backward_migrations, "sort", {},
                          {{"key", glue::call(globals.get("attrgetter"), {glue::str("number")})},
                           {"reverse", Py_True}});
    }

    // 6. The registry learns what the applied migrations of this module produced.
    Ref replaying = glue::call_method(self, "_init_state_from_applied_migrations", {migrations, module_type});
    co_await mode.wait(std::move(replaying));

    Ref results = glue::new_list();

    // 7. Backward pass; each migration's operations are undone last first.
    for (Ref record : glue::iterate(backward_migrations)) {
        Ref migration_class_instance = load_migration(self, record.get());
        if (!fake) {
            Ref operations = glue::call(globals.get("list"), {glue::getattr(migration_class_instance, "operations")});
            for (Ref operation : glue::iterate(glue::call(globals.get("reversed"), {operations}))) {
                if (is_data_operation(operation.get()) && skip_data_migrations) continue;
                glue::call_method(operation, "backward", {executor});
            }
        }
        Ref deleting = glue::call_method(store, "delete_migration", {record});
        co_await mode.wait(std::move(deleting));
        glue::append(results, migration_result("BACKWARD", record.get()));
    }

    // 8. Forward pass; every selected migration is loaded, applied or not.
    for (Ref record : glue::iterate(migrations)) {
        Ref migration_class_instance = load_migration(self, record.get());
        if (glue::truthy(glue::call_method(self, "_is_migration_applied", {record, module_type}))) {
            for (Ref operation : glue::iterate(glue::getattr(migration_class_instance, "operations"))) {
                glue::call_method(operation, "forward_schema", {executor});
            }
            continue;
        }
        if (!fake) {
            for (Ref operation : glue::iterate(glue::getattr(migration_class_instance, "operations"))) {
                // Buffered schema work is carried out before any data operation, skipped or not.
                const bool data_operation = is_data_operation(operation.get());
                if (data_operation) {
                    Ref flushing = glue::call_method(executor, "flush_buffer");
                    co_await mode.wait(std::move(flushing));
                }
                if (data_operation && skip_data_migrations) continue;
                glue::call_method(operation, "forward", {executor});
            }
            Ref flushing = glue::call_method(executor, "flush_buffer");
            co_await mode.wait(std::move(flushing));
        }
        Ref saving = glue::call_method(store, "save_migration", {record});
        co_await mode.wait(std::move(saving));
        glue::append(results, migration_result("FORWARD", record.get()));
    }

    // 9. The executor registers what it holds, once per module.
    Ref registering = glue::call_method(self, "_register_schemas", {executor});
    co_await mode.wait(std::move(registering));
    co_return results;
}

// ---------------------------------------------------------------------------------------------
// Applied records
//
// The plain rule is the scan below; runner/applied_index.hpp answers from sets where it can prove
// that they give the scan's answer for the current records.

// The literal rule: the first record with the migration's number and, only then, the module type
// asked for (and, for contrib packages, the migration's module).
bool scan_applied(PyObject* records, PyObject* migration, PyObject* module_type, bool contrib) {
    for (Ref record : glue::iterate(records)) {
        if (!glue::equal(glue::getattr(record, "number"), glue::getattr(migration, "number"))) continue;
        if (!glue::equal(glue::getattr(record, "type"), module_type)) continue;
        if (contrib && !glue::equal(glue::getattr(record, "module"), glue::getattr(migration, "module"))) continue;
        return true;
    }
    return false;
}

constexpr auto is_migration_applied_declaration = glue::declare(
    "_is_migration_applied",
    glue::parameters(glue::required("self"), glue::required("migration", "MigrationFile"),
                     glue::required("module_type", "ModuleTypes")),
    "Tells whether the store listed the migration as applied at the start of the run.", "bool");
Ref is_migration_applied(glue::ArgumentsOf<is_migration_applied_declaration> arguments) {
    auto [self, migration, module_type] = arguments.unpack<3>();
    // Read afresh at every question: the records are whatever the attribute holds now.
    Ref records = glue::getattr(self, "_applied_migration_files");
    const bool contrib = glue::equal(module_type, member_of("ModuleTypes", "CONTRIB"));

    runner::AppliedIndex& applied_index = runner_state(arguments.function()).applied_index;
    int known = applied_index.answer(records.get(), migration, module_type, contrib,
                                      globals.get("MigrationFile").get(), globals.get("ModuleTypes").get());
    if (known >= 0) return glue::boolean(known == 1);
    return glue::boolean(scan_applied(records.get(), migration, module_type, contrib));
}

// ---------------------------------------------------------------------------------------------
// State from applied migrations

constexpr auto init_state_from_applied_migrations_declaration = glue::declare(
    "_init_state_from_applied_migrations",
    glue::parameters(glue::required("self"), glue::required("migrations", "list[MigrationFile]"),
                     glue::required("module_type", "ModuleTypes")),
    "Replays the applied migrations among migrations into the executor's schema registry,\n"
    "without their data operations.",
    "None");
template <class Mode>
glue::Task<Mode> init_state_from_applied_migrations(
    Mode mode, glue::ArgumentsOf<init_state_from_applied_migrations_declaration> arguments) {
    auto [self, migrations, module_type] = arguments.unpack<3>();
    glue::require_instance(migrations, globals.get("list"), "a list", "migrations");

    for (Ref record : glue::iterate(migrations)) {
        // Loaded before it is known whether the record is applied.
        Ref migration_class_instance = load_migration(self, record.get());
        if (!glue::truthy(glue::call_method(self, "_is_migration_applied", {record, module_type}))) continue;

        Ref schemas = glue::getattr(glue::getattr(self, "executor"), "schemas");
        Ref state_executor =
            glue::call(globals.get(Mode::is_async ? glue::Name("AsyncStateMigrationExecutor") : glue::Name("StateMigrationExecutor")),
                       {schemas}, {{"do_fetch_latest_version", Py_True}});
        for (Ref operation : glue::iterate(glue::getattr(migration_class_instance, "operations"))) {
            // Data operations never run in a replay; the schema work before them is carried out.
            if (is_data_operation(operation.get())) {
                Ref flushing = glue::call_method(state_executor, "flush_buffer");
                co_await mode.wait(std::move(flushing));
                continue;
            }
            glue::call_method(operation, "forward", {state_executor});
        }
        Ref flushing = glue::call_method(state_executor, "flush_buffer");
        co_await mode.wait(std::move(flushing));
    }
    co_return glue::none();
}

template <class Mode>
constexpr auto register_schemas_declaration = glue::declare(
    "_register_schemas",
    glue::parameters(glue::required("self"),
                     glue::required("executor", Mode::is_async ? "AsyncBaseMigrationExecutor" : "BaseMigrationExecutor")),
    "Lets the executor register its schemas, if it offers that.", "None");
template <class Mode>
glue::Task<Mode> register_schemas(Mode mode, glue::ArgumentsOf<register_schemas_declaration<Mode>> arguments) {
    auto [self, executor] = arguments.template unpack<2>();  // a declaration per mode, as __init__'s
    // Executors need not offer register_schemas: any failure of the lookup means there is none.
    if (!glue::hasattr_swallowing(executor, "register_schemas")) co_return glue::none();
    Ref registering = glue::call_method(executor, "register_schemas");
    co_await mode.wait(std::move(registering));
    co_return glue::none();
}

// ---------------------------------------------------------------------------------------------
// Migration class loading

// A migration file is Python source, written as UTF-8 (a byte order mark allowed). Files written
// in the locale's encoding by earlier versions are still read: bytes that are not UTF-8 are
// decoded in the locale's encoding, and fail with its error if they are not that either.
Ref read_source(PyObject* source) {
    try {
        return glue::call_method(source, "decode", {glue::str("utf-8-sig")});
    } catch (const glue::Error& error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
    }
    Ref encoding = glue::call_method(globals.get("locale"), "getpreferredencoding", {Py_False});
    return glue::call_method(source, "decode", {encoding});
}

constexpr auto get_migration_class_declaration = glue::declare(
    "get_migration_class", glue::parameters(glue::required("migration", "MigrationFile")),
    "Compiles and runs a migration file in a fresh namespace and returns its Migration class.", "type[Migration]");
Ref get_migration_class(glue::ArgumentsOf<get_migration_class_declaration> arguments) {
    auto [migration] = arguments.unpack<1>();
    Ref path = glue::getattr(migration, "path");
    Ref source = glue::call_method(path, "read_bytes");
    // The store's record of the migration hashes these bytes, the ones that ran, when it is saved
    // right after this load.
    runner::note_loaded_source(runner_state(arguments.function()).runs_in_progress,
                               globals.get("file_migration_store"), path, source);
    Ref content = read_source(source.get());
    // The Path itself is the code's file name, so errors and tracebacks name the migration file.
    Ref code = glue::call(globals.get("compile"), {content, path, glue::str("exec")});
    // A fresh namespace with nothing in it; eval adds the builtins reference.
    Ref globs = glue::new_dict();
    glue::call(globals.get("eval"), {code, globs});
    return glue::item(globs, "Migration");
}

// ---------------------------------------------------------------------------------------------
// The classes

constexpr const char* manager_doc =
    "Applies and reverts the migration files of the framework core, of every configured contrib\n"
    "package and of the application, records them in a migration store, and replays applied\n"
    "migrations into the executor's schema registry.";

template <class Mode>
Ref build_manager_class(const char* name) {
    constexpr bool is_async = Mode::is_async;
    glue::ClassBuilder manager(name, module_name);
    manager.doc(manager_doc);
    manager.annotation("migration_address", globals.get("Address"));
    manager.attribute("migration_address",
                      glue::call_method(globals.get("Address"), "from_string", {glue::str("resource#Migration")}));

    manager.method(glue::spec<initialise<Mode>>());
    manager.static_method(glue::spec<get_contrib_loaders>());
    manager.static_method(glue::spec<map_module_type_to_schema_type>());
    // Each call of execute is a run of this process: one at a time, whose transaction mode is
    // read when it opens (velmora_data.migration_runs).
    manager.decorated_method(glue::twin<execute<Mode>>(), globals.get(is_async ? glue::Name("async_migration_run")
                                                                              : glue::Name("migration_run")));
    // The whole of _apply runs inside one framework transaction.
    manager.decorated_method(glue::twin<apply<Mode>>(), globals.get(is_async ? glue::Name("async_transaction")
                                                                            : glue::Name("transaction")));
    manager.method(glue::twin<apply_migrations<Mode>>());
    manager.method(glue::spec<is_migration_applied>());
    manager.method(glue::twin<init_state_from_applied_migrations<Mode>>());
    manager.method(glue::twin<register_schemas<Mode>>());
    manager.static_method(glue::spec<get_migration_class>());
    return manager.build();
}

void fill_module(PyObject*) {
    globals.import_module_as("locale", "locale");
    globals.import_module_as("logging", "logging");
    globals.import_module_as("velmora.migration.file_migration_store", "file_migration_store");
    globals.import_names("operator", {"attrgetter"});
    globals.import_names("velmora.configs.constants", {"CORE_MIGRATIONS_PATH"});
    globals.import_names("velmora.configs.main", {"settings"});
    globals.import_names("velmora.migration.data_classes",
                         {"MigrationDirection", "MigrationFile", "MigrationResult", "ModuleTypes"});
    globals.import_names("velmora.migration.executors.base", {"AsyncBaseMigrationExecutor", "BaseMigrationExecutor"});
    globals.import_names("velmora.migration.executors.state_executor",
                         {"AsyncStateMigrationExecutor", "StateMigrationExecutor"});
    globals.import_names("velmora.migration.file_migration_store",
                         {"AsyncBaseMigrationStore", "AsyncFileMigrationStore", "BaseMigrationStore",
                          "FileMigrationStore"});
    globals.import_names("velmora.migration.migrations", {"MigrateData", "Migration"});
    globals.import_names("velmora.migration.revision_catalog", {"MigrationsLoader"});
    globals.import_names("velmora.migration.utils", {"contrib_to_module_root_path"});
    globals.import_names("velmora_data.migration_runs", {"async_migration_run", "migration_run"});
    globals.import_names("velmora_data.transactions", {"async_transaction", "transaction"});
    globals.import_names("velmora_utils.models.data_models.address", {"Address"});
    globals.import_names("velmora_utils.models.enums", {"SchemaTypes"});

    globals.set("logger", glue::call_method(globals.get("logging"), "getLogger", {glue::str(module_name)}));

    globals.set("FileMigrationExecutorManager", build_manager_class<glue::Sync>("FileMigrationExecutorManager"));
    globals.set("AsyncFileMigrationExecutorManager",
                build_manager_class<glue::Async>("AsyncFileMigrationExecutorManager"));
}

glue::ModuleDefinition definition(
    module_name,
    "The executor managers: apply and revert the migrations of the core, the contrib packages and the application.",
    fill_module, []() -> glue::ModuleState* { return new RunnerState(); });

}  // namespace revision_runner

PyMODINIT_FUNC PyInit_revision_runner() { return revision_runner::definition.init(); }
