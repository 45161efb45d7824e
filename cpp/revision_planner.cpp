// revision_planner: the migration generators. They replay the existing migrations into an
// in-memory schema registry, compare the result with the application's current class schemas and
// write one new numbered migration file for the differences (or an empty data migration).
#include "glue/class_builder.hpp"
#include "glue/module.hpp"
#include "glue/coroutine.hpp"
#include "planner/plain_json.hpp"
#include "planner/seen_names.hpp"

#include <string>
#include <utility>

namespace revision_planner {

using glue::Ref;

// The module definition and the class builders share this one string, so the classes report the
// same module as the one that defines them.
constexpr const char* module_name = "velmora.migration.revision_planner";
// Functions look names up here when they run, not when the library loads. fill_module fills it,
// and its order matters: a name has to be imported or set before a class that reads it is built.
glue::Globals globals;

// What a planner module object keeps besides the glue's own state: its StateMigrationSchemas
// class, which __init__ passes to super() as a Python method's __class__ cell would, whatever the
// module's namespace holds under that name now; and the json module as it imported it, which the
// plain-JSON comparison needs in place (planner/plain_json.hpp).
struct PlannerState : glue::ModuleState {
    // Empty until fill_module has built the class. This is an owned reference to a class whose
    // methods lead back to this state, so both traverse and clear have to cover it.
    Ref state_schemas_class;
    planner::JsonAsImported json_as_imported;

    // Shows Python's cycle collector the references this state owns. A new Ref in this struct
    // needs a line here and one in clear. Py_VISIT relies on the parameter names visit and arg and
    // returns by itself on a non-zero result; the nested traverse call has to pass such a result
    // on by hand.
    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(state_schemas_class.get());
        if (int visited = json_as_imported.traverse(visit, arg)) return visited;
        return glue::ModuleState::traverse(visit, arg);
    }
    // Drops the same references that traverse reports, which is how the collector breaks a cycle
    // through this module.
    void clear() override {
        state_schemas_class.reset();
        json_as_imported.clear();
        glue::ModuleState::clear();
    }
};

// The cast is unchecked. It holds for functions of this module because the factory given to the
// module definition creates a PlannerState; a function of another module must not be passed.
PlannerState& state_of(PyObject* function) { return static_cast<PlannerState&>(glue::state_of(function)); }

// `part in text`, for a str or a list.
bool holds(PyObject* text, PyObject* part) { return glue::check_status(PySequence_Contains(text, part)) == 1; }

// ---------------------------------------------------------------------------------------------
// StateMigrationSchemas: the registry a replay fills.

constexpr auto initialise_schemas_declaration =
    glue::declare("__init__", glue::parameters(glue::required("self")),
                  "Initializes the base registry and starts with an empty state.", "None");
// Does what super().__init__() followed by self.state = {} does in Python. The two-argument form
// of super is needed because a C++ function has no Python frame from which the short form could
// read the class.
Ref initialise_schemas(glue::ArgumentsOf<initialise_schemas_declaration> arguments) {
    auto [self] = arguments.unpack<1>();
    // The class has to be the defining one, not the type of self. For an instance of a subclass,
    // super(type(self), self) would find this same __init__ again and recurse without end.
    Ref defining_class = state_of(arguments.function()).state_schemas_class;
    Ref base = glue::call(globals.get("super"), {defining_class, self});
    // The base is initialised first, so the fresh dict below wins over a state attribute that the
    // base may have set.
    glue::call_method(base, "__init__");
    // One dict per instance, so a new replay starts empty and does not see the classes of an
    // earlier one.
    glue::setattr(self, "state", glue::new_dict());
    return glue::none();
}

// The default of class_version is a function because this declaration is a compile-time constant,
// and Versions exists in the module only after fill_module has imported it.
constexpr auto register_model_declaration = glue::declare(
    "register_model",
    glue::parameters(glue::required("self"), glue::required("class_name", "str"),
                     glue::required("object_schema", "ObjectSchema"), glue::required("schema_type", "SchemaTypes"),
                     glue::optional(
                         "class_version", [] { return glue::getattr(globals.get("Versions"), "LATEST"); },
                         "str | Versions")),
    "Stores the schema kind and the schema under the class name, replacing any earlier entry.\n\n"
    "Args:\n"
    "    class_name: The class name, used as the key unchanged.\n"
    "    object_schema: The class schema.\n"
    "    schema_type: The kind of the schema.\n"
    "    class_version: Accepted for the registry contract and not used.\n\n"
    "Raises:\n"
    "    TypeError: If class_name is not a str.",
    "None");
Ref register_model(glue::ArgumentsOf<register_model_declaration> arguments) {
    // class_version is accepted for the registry contract; the state has no versions.
    auto [self, class_name, object_schema, schema_type, class_version] = arguments.unpack<5>();
    // Checked before the write, so a wrong key type leaves the state as it was.
    glue::require_instance(class_name, globals.get("str"), "a str", "class_name");
    // The order inside the pair is a contract with generate_operations, which reads item 0 as the
    // kind and item 1 as the schema. Registering a name again replaces the pair but keeps the
    // name's place in the dict.
    glue::set_item(glue::getattr(self, "state"), class_name, glue::new_tuple({schema_type, object_schema}));
    return glue::none();
}

constexpr auto unregister_model_declaration = glue::declare(
    "unregister_model", glue::parameters(glue::required("self"), glue::required("class_name", "str")),
    "Removes the entry of the class name.\n\n"
    "Args:\n"
    "    class_name: The class name to forget.\n\n"
    "Raises:\n"
    "    KeyError: If the class name has no entry.\n"
    "    TypeError: If class_name is not a str.",
    "None");
// The entry is deleted rather than set to None, because generate_operations walks the values and
// takes items 0 and 1 of each one.
Ref unregister_model(glue::ArgumentsOf<unregister_model_declaration> arguments) {
    auto [self, class_name] = arguments.unpack<2>();
    glue::require_instance(class_name, globals.get("str"), "a str", "class_name");
    // An unknown name raises the dict's KeyError and leaves the state as it was.
    Ref state = glue::getattr(self, "state");
    glue::check_status(PyObject_DelItem(state.get(), class_name));
    return glue::none();
}

constexpr auto compile_buffered_classes_declaration =
    glue::declare("compile_buffered_classes", glue::parameters(glue::required("self")),
                  "Does nothing: the state takes every registration at once.", "None");
Ref compile_buffered_classes(glue::ArgumentsOf<compile_buffered_classes_declaration>) { return glue::none(); }

// Reads the base class from globals at build time, so BaseMigrationSchemas must already be
// imported when fill_module calls this.
Ref build_schemas_class() {
    glue::ClassBuilder schemas("StateMigrationSchemas", module_name, {globals.get("BaseMigrationSchemas")});
    schemas.doc("Manages the state of migration schemas.\n\n"
                "Attributes:\n"
                "    state: Maps each class name, exactly as registered, to the pair (schema kind, class\n"
                "        schema) of its last registration. Names keep the order of their registration; an\n"
                "        unregistered name is forgotten, and registered again it goes to the end.");
    schemas.method(glue::spec<initialise_schemas>());
    schemas.method(glue::spec<register_model>());
    schemas.method(glue::spec<unregister_model>());
    schemas.method(glue::spec<compile_buffered_classes>());
    return schemas.build();
}

// ---------------------------------------------------------------------------------------------
// StateMigrationStore and AsyncStateMigrationStore: stores that record nothing.

constexpr auto save_migration_declaration =
    glue::declare("save_migration", glue::parameters(glue::required("self"), glue::required("migration", "MigrationFile")),
                  "Records nothing.", "None");
constexpr auto delete_migration_declaration = glue::declare(
    "delete_migration", glue::parameters(glue::required("self"), glue::required("migration", "MigrationFile")),
    "Records nothing.", "None");
// One body serves both save_migration and delete_migration; Declared supplies the name, parameters
// and doc. It is a reference template argument, so the declaration passed has to have static
// storage, as the namespace-level constants above do.
template <class Mode, const auto& Declared>
glue::Task<Mode> record_nothing(Mode, glue::ArgumentsOf<Declared>) {
    co_return glue::none();
}

constexpr auto fetch_migrations_declaration =
    glue::declare("fetch_migrations", glue::parameters(glue::required("self")),
                  "Reports that no migration is applied: a new, empty list.", "list[MigrationFile]");
template <class Mode>
glue::Task<Mode> no_applied_migrations(Mode, glue::ArgumentsOf<fetch_migrations_declaration>) {
    // A new list on every call, so that a caller who changes it changes nothing here.
    co_return glue::new_list();
}

// Mode picks the synchronous or awaitable form of the three methods, while the name and the base
// come from the caller. Nothing here checks that they match, so a call with glue::Async has to
// name the async base too.
template <class Mode>
Ref build_store_class(const char* name, glue::Name base) {
    glue::ClassBuilder store(name, module_name, {globals.get(base)});
    store.method(glue::twin<record_nothing<Mode, save_migration_declaration>>());
    store.method(glue::twin<record_nothing<Mode, delete_migration_declaration>>());
    store.method(glue::twin<no_applied_migrations<Mode>>());
    return store.build();
}

// ---------------------------------------------------------------------------------------------
// The operation factories of _operations: plain functions stored in a dict, so a lookup gives a
// callable that takes no instance.

Ref operation(glue::Name kind, PyObject* class_name, PyObject* old_schema, PyObject* new_schema,
              PyObject* schema_type) {
    // The fields go by keyword, so their order here does not matter. One of the two schemas may be
    // Py_None: a create operation has no old schema and a delete operation has no new one. kind is
    // the attribute name on OperationTypes, such as "CREATE_CLASS".
    return glue::call(globals.get("MigrateOperation"), {},
                      {{"type", glue::getattr(globals.get("OperationTypes"), kind)},
                       {"class_name", class_name},
                       {"old_schema", old_schema},
                       {"new_schema", new_schema},
                       {"schema_type", schema_type}});
}

constexpr auto create_operation_declaration = glue::declare(
    "create_operation",
    glue::parameters(glue::required("object_schema", "ObjectSchema"), glue::required("schema_type", "SchemaTypes")),
    "Builds the operation that creates the class of object_schema.", "MigrateOperation");
// Takes the schema first and the kind second, the order in which build_operations calls it. The
// title Ref is a temporary, but it lives until the end of the full return expression, so the raw
// pointer stays valid during the call.
Ref create_operation(glue::ArgumentsOf<create_operation_declaration> arguments) {
    auto [object_schema, schema_type] = arguments.unpack<2>();
    return operation("CREATE_CLASS", glue::getattr(object_schema, "title").get(), Py_None, object_schema, schema_type);
}

constexpr auto update_operation_declaration = glue::declare(
    "update_operation",
    glue::parameters(glue::required("old_schema", "ObjectSchema"), glue::required("new_schema", "ObjectSchema"),
                     glue::required("schema_type", "SchemaTypes")),
    "Builds the operation that changes a class from old_schema to new_schema.", "MigrateOperation");
// Takes the old schema before the new one, the reverse of the parameter order of build_operations.
// Swapping them would still run and would describe the change backwards.
Ref update_operation(glue::ArgumentsOf<update_operation_declaration> arguments) {
    auto [old_schema, new_schema, schema_type] = arguments.unpack<3>();
    // The name comes from the old schema: the operation changes the class that exists.
    return operation("UPDATE_CLASS", glue::getattr(old_schema, "title").get(), old_schema, new_schema, schema_type);
}

constexpr auto delete_operation_declaration = glue::declare(
    "delete_operation",
    glue::parameters(glue::required("object_schema", "ObjectSchema"), glue::required("schema_type", "SchemaTypes")),
    "Builds the operation that drops the class of object_schema.", "MigrateOperation");
// The mirror of create_operation: the schema goes into the old_schema slot and None into
// new_schema, so the operation still carries the full definition of the class being dropped.
Ref delete_operation(glue::ArgumentsOf<delete_operation_declaration> arguments) {
    auto [object_schema, schema_type] = arguments.unpack<2>();
    return operation("DELETE_CLASS", glue::getattr(object_schema, "title").get(), object_schema, Py_None, schema_type);
}

// Keys are the OperationTypes members themselves, and the lookups in build_operations and
// generate_operations use the same members. The table is made once per generator class and shared
// by its instances. A new kind of operation needs an entry here before it can be looked up.
Ref operations_table(const glue::ClassBuilder& builder) {
    Ref operation_types = globals.get("OperationTypes");
    Ref table = glue::new_dict();
    glue::set_item(table, glue::getattr(operation_types, "CREATE_CLASS"), builder.function(glue::spec<create_operation>()));
    glue::set_item(table, glue::getattr(operation_types, "UPDATE_CLASS"), builder.function(glue::spec<update_operation>()));
    glue::set_item(table, glue::getattr(operation_types, "DELETE_CLASS"), builder.function(glue::spec<delete_operation>()));
    return table;
}

// ClassVar[dict[OperationTypes, Callable[..., MigrateOperation]]]
Ref operations_table_type() {
    // The ellipsis leaves the parameters open, since the factories differ: create and delete take
    // two arguments, update takes three.
    Ref factory = glue::item(globals.get("Callable"),
                             glue::new_tuple({Py_Ellipsis, globals.get("MigrateOperation")}));
    Ref mapping = glue::item(globals.get("dict"), glue::new_tuple({globals.get("OperationTypes"), factory}));
    return glue::item(globals.get("ClassVar"), mapping);
}

// ---------------------------------------------------------------------------------------------
// Operation building.

// The canonical text of a schema's dump: JSON with sorted keys, and anything JSON cannot represent
// written as its string form.
Ref canonical_text(PyObject* dump) {
    // Sorting makes key order irrelevant: {"b": 1, "a": 2} and {"a": 2, "b": 1} both become {"a":
    // 2, "b": 1}. Lists keep their order, so a reordered list counts as a change. Values that
    // reach str compare by their text: Decimal("1.0") and the string "1.0" give the same output,
    // so such a change is not seen.
    return glue::call(glue::getattr(globals.get("json"), "dumps"), {dump},
                      {{"sort_keys", Py_True}, {"default", globals.get("str")}});
}

constexpr auto build_operations_declaration = glue::declare(
    "build_operations",
    glue::parameters(glue::required("cls"), glue::required("schema_type", "SchemaTypes"),
                     glue::required("class_schema", "ObjectSchema"),
                     glue::required("old_class_schema", "ObjectSchema | None")),
    "Compares a current class schema with the one the existing migrations left.\n\n"
    "Args:\n"
    "    schema_type: The schema kind that the operation carries.\n"
    "    class_schema: The schema that the application defines now.\n"
    "    old_class_schema: The schema that the existing migrations left, or None.\n\n"
    "Returns:\n"
    "    A create operation when there is no old schema, an update operation when the\n"
    "    schemas differ, and no operation when they are equal.",
    "list[MigrateOperation]");
// Returns a new list of zero or one operations, which generate_operations adds to its own list.
// The current schema comes before the old one in the parameters. Both dumps are taken through
// model_dump, so what counts as a difference is what the dump contains.
Ref build_operations(glue::ArgumentsOf<build_operations_declaration> arguments) {
    auto [cls, schema_type, class_schema, old_class_schema] = arguments.unpack<4>();
    Ref operation_types = globals.get("OperationTypes");

    // Tests truth rather than comparing with None, so an old schema that is falsy also leads to a
    // create operation.
    if (!glue::truthy(old_class_schema)) {
        // The table is reached through cls, so a subclass that defines its own _operations
        // supplies its own factories.
        Ref create = glue::item(glue::getattr(cls, "_operations"), glue::getattr(operation_types, "CREATE_CLASS"));
        Ref operations = glue::new_list();
        glue::append(operations, glue::call(create, {class_schema, schema_type}));
        return operations;
    }

    // The plain rule: the canonical texts of the two dumps, the new schema's first, are compared.
    // The fast path (planner/plain_json.hpp): encoding a plain dump calls no Python code of
    // anyone's, so it may wait until the old dump is known, and two plain dumps that are alike have
    // one text and need no encoding at all.
    planner::PlainJson plain;
    // The new schema is dumped before the old one in both paths. A dump and its encoding can run
    // Python code, so the order of these calls can be observed and should stay as it is.
    Ref new_dump = glue::call_method(class_schema, "model_dump");
    // The json check comes first: the shortcut stands in for json.dumps, which is only valid while
    // the json module is still as it was at import. If that fails, the dump is not examined at
    // all.
    const bool new_is_plain = state_of(arguments.function()).json_as_imported.in_place(globals.get("json").get()) &&
                              plain.is_plain(new_dump.get());
    // An empty Ref means that the text is not made yet. A dump that is not plain is encoded right
    // here, before the old model_dump runs, because its encoding may call Python code.
    Ref new_text = new_is_plain ? Ref() : canonical_text(new_dump.get());
    Ref old_dump = glue::call_method(old_class_schema, "model_dump");
    // Only a yes from alike settles the matter. After a no, the code goes on to compare the texts,
    // so the shortcut can save work but cannot by itself produce an update operation.
    if (new_is_plain && plain.alike(new_dump.get(), old_dump.get())) return glue::new_list();
    // Makes the text that was put off for a plain dump. It still precedes the encoding of the old
    // dump, as in the plain rule.
    if (!new_text) new_text = canonical_text(new_dump.get());
    Ref old_text = canonical_text(old_dump.get());
    if (glue::equal(new_text, old_text)) return glue::new_list();

    Ref update = glue::item(glue::getattr(cls, "_operations"), glue::getattr(operation_types, "UPDATE_CLASS"));
    Ref operations = glue::new_list();
    // The arguments change places here: the factory wants the old schema first.
    glue::append(operations, glue::call(update, {old_class_schema, class_schema, schema_type}));
    return operations;
}

// ---------------------------------------------------------------------------------------------
// The driver, written once for both generators (each awaited call made first and then awaited:
// glue/coroutine.hpp).

constexpr auto init_state_declaration =
    glue::declare("_init_state", glue::parameters(glue::required("self")),
                  "Replays every existing migration into a fresh registry and keeps its state.", "None");
// Builds a registry, an executor that writes to it and a manager that drives the executor over the
// existing migration files, then keeps the registry's dict as self._state. The migrated classes
// are only recorded in memory, through the register and unregister methods of the registry.
template <class Mode>
glue::Task<Mode> init_state(Mode mode, glue::ArgumentsOf<init_state_declaration> arguments) {
    auto [self] = arguments.unpack<1>();
    // The three names are chosen at compile time and belong together: the manager awaits or calls
    // its executor and store according to its own kind, so one name of the wrong kind would break
    // the replay.
    constexpr glue::Name executor_class =
        Mode::is_async ? glue::Name("AsyncStateMigrationExecutor") : glue::Name("StateMigrationExecutor");
    constexpr glue::Name manager_class =
        Mode::is_async ? glue::Name("AsyncFileMigrationExecutorManager") : glue::Name("FileMigrationExecutorManager");
    constexpr glue::Name store_class =
        Mode::is_async ? glue::Name("AsyncStateMigrationStore") : glue::Name("StateMigrationStore");

    // Held in a local until the replay ends. self is not touched before that.
    Ref registry = glue::call(globals.get("StateMigrationSchemas"));
    Ref executor = glue::call(globals.get(executor_class), {registry}, {{"do_fetch_latest_version", Py_False}});
    // The catalog is the one made in __init__, so the replay and next_migration_number work from
    // the same listing of the directory.
    Ref manager = glue::call(globals.get(manager_class), {},
                             {{"app_revision_catalog", glue::getattr(self, "_app_revision_catalog")},
                              {"executor", executor},
                              {"store", glue::call(globals.get(store_class))}});
    // The store reports nothing applied, so every core, contrib and application migration is
    // applied forward into the registry; data operations are skipped.
    Ref replay = glue::call_method(manager, "execute", {}, {{"skip_data_migrations", Py_True}});
    // The reference is handed over to wait, so replay must not be used after this line.
    co_await mode.wait(std::move(replay));
    // Only a finished replay replaces the state: a failing one leaves the previous state in place.
    glue::setattr(self, "_state", glue::getattr(registry, "state"));
    co_return glue::none();
}

constexpr auto generate_operations_declaration = glue::declare(
    "generate_operations", glue::parameters(glue::required("self"), glue::required("schema_type", "SchemaTypes")),
    "Replays the existing migrations and compares their state with the current class schemas.\n\n"
    "Args:\n"
    "    schema_type: The schema kind that the operations carry.\n\n"
    "Returns:\n"
    "    The create and update operations in the order of the schema loader, then the delete\n"
    "    operations of the application classes that the loader no longer yields.",
    "list[MigrateOperation]");
// The replayed state is the old side and the schema loader the new side. Suppose the state holds
// application classes A and B, and the loader yields a changed B and then C: the loop gives update
// B and create C, and the sweep over the state adds delete A. An unchanged B would give no
// operation.
template <class Mode>
glue::Task<Mode> generate_operations(Mode mode, glue::ArgumentsOf<generate_operations_declaration> arguments) {
    auto [self, schema_type] = arguments.unpack<2>();

    // Has to finish before the loop, which reads self._state. It is called through self, so an
    // override in a subclass takes part.
    Ref replay = glue::call_method(self, "_init_state");
    co_await mode.wait(std::move(replay));

    Ref operations = glue::new_list();
    // The plain rule is `title in seen_titles`, a list search; planner/seen_names.hpp answers it.
    planner::SeenNames seen_titles;
    for (Ref item : glue::iterate(glue::call_method(glue::getattr(self, "_schema_loader"), "iter_app_schemas"))) {
        Ref schema = glue::getattr(item, "object_schema");
        Ref title = glue::getattr(schema, "title");
        // get returns None for a title that the migrations never registered. That None is passed
        // on as the old schema and makes build_operations choose a create operation.
        Ref entry = glue::call_method(glue::getattr(self, "_state"), "get", {title});
        Ref old_schema = entry.get() == Py_None ? glue::none() : glue::item(entry, glue::integer(1));

        // The operation carries the schema_type given by the caller, not the kind stored in the
        // replayed entry.
        Ref built = glue::call_method(self, "build_operations", {schema_type, schema, old_schema});
        // Recorded even when no operation came out: an unchanged class is still present and must
        // not be taken for a dropped one below.
        seen_titles.add(title.get());
        // extend rather than append, because built is itself a list, and an empty one when nothing
        // changed.
        glue::call_method(operations, "extend", {built});
        // A later item with the same title is compared with this schema, not the replayed one.
        glue::set_item(glue::getattr(self, "_state"), title, glue::new_tuple({schema_type, schema}));
    }

    // Only application classes are dropped when the loader no longer yields them; core and contrib
    // classes belong to migrations outside the application.
    Ref user_kind = glue::getattr(globals.get("SchemaTypes"), "USER");
    // The dropped schemas are collected first and their operations built in a second loop, so no
    // factory runs while the dict is being iterated; a dict that changes size during iteration
    // raises RuntimeError.
    Ref gone = glue::new_list();
    for (Ref entry : glue::iterate(glue::call_method(glue::getattr(self, "_state"), "values"))) {
        Ref kind = glue::item(entry, glue::integer(0));
        Ref schema = glue::item(entry, glue::integer(1));
        // The kind comes from the stored pair: the migration's for a class the loop did not touch,
        // the caller's schema_type for one it stored again.
        if (!glue::equal(kind, user_kind)) continue;
        // Compares the schema's own title, as the loop above recorded it, not the key under which
        // the entry is stored. Classes that the loop stored again are in seen_titles and so stay
        // out.
        if (!seen_titles.contains(glue::getattr(schema, "title").get())) glue::append(gone, schema);
    }

    Ref delete_kind = glue::getattr(globals.get("OperationTypes"), "DELETE_CLASS");
    for (Ref schema : glue::iterate(gone)) {
        // Looked up only when there is something to drop, and through self, so that a subclass's
        // table applies.
        Ref factory = glue::item(glue::getattr(self, "_operations"), delete_kind);
        glue::append(operations, glue::call(factory, {schema, schema_type}));
    }
    co_return operations;
}

constexpr auto make_migrations_declaration = glue::declare(
    "make_migrations",
    glue::parameters(glue::required("self"), glue::optional("name", glue::default_none, "str | None"),
                     glue::keyword_only("is_data", glue::default_false, "bool"),
                     glue::keyword_only(
                         "schema_type", [] { return glue::getattr(globals.get("SchemaTypes"), "USER"); },
                         "SchemaTypes")),
    "Writes a new migration file for the differences between the existing migrations and the\n"
    "current class schemas, or an empty data migration.\n\n"
    "Args:\n"
    "    name: The label of the new file; by default one is chosen.\n"
    "    is_data: If True, writes an empty data migration without comparing schemas.\n"
    "    schema_type: The schema kind that the new operations carry.\n\n"
    "Returns:\n"
    "    The record of the new file.\n\n"
    "Raises:\n"
    "    UserWarning: If no difference was found (\"No changes detected\").",
    "MigrationFile");
// Either writes an empty data migration or runs generate_operations and hands the result to
// write_migration_file. Each step is called through self, so a subclass can replace one without
// the others.
template <class Mode>
glue::Task<Mode> make_migrations(Mode mode, glue::ArgumentsOf<make_migrations_declaration> arguments) {
    auto [self, name, is_data, schema_type] = arguments.unpack<4>();

    // Returns before the replay, so a data migration neither reads the class schemas nor uses
    // schema_type, and it is written even when schemas have changed.
    if (glue::truthy(is_data)) co_return glue::call_method(self, "_make_data_migrations", {name});

    Ref generation = glue::call_method(self, "generate_operations", {schema_type});
    Ref operations = co_await mode.wait(std::move(generation));
    // Raised as an error, not issued as a warning: nothing was written.
    if (!glue::truthy(operations)) glue::raise(globals.get("UserWarning").get(), "No changes detected");
    // Not awaited in either mode: write_migration_file is a plain method in both generator
    // classes. name is passed on even when it is None, since the default label is chosen there.
    co_return glue::call_method(self, "write_migration_file", {operations}, {{"name", name}});
}

constexpr auto make_data_migrations_declaration = glue::declare(
    "_make_data_migrations",
    glue::parameters(glue::required("self"), glue::optional("name", glue::default_none, "str | None")),
    "Writes an empty data migration file.", "MigrationFile");
// Leaves a missing name as it is; write_data_migration_file picks the label.
Ref make_data_migrations(glue::ArgumentsOf<make_data_migrations_declaration> arguments) {
    auto [self, name] = arguments.unpack<2>();
    return glue::call_method(self, "write_data_migration_file", {}, {{"name", name}});
}

// ---------------------------------------------------------------------------------------------
// Construction, naming and writing.

constexpr auto initialise_generator_declaration = glue::declare(
    "__init__",
    glue::parameters(glue::required("self"), glue::required("schema_loader", "BaseClassSchemaLoader"),
                     glue::optional("app_migrations_path", glue::default_none, "Path | None")),
    "Initializes the generator over the application's migrations directory.\n\n"
    "The directory is listed once, now; a generator therefore serves one generation.\n\n"
    "Args:\n"
    "    schema_loader: The source of the application's current class schemas.\n"
    "    app_migrations_path: The application's migrations directory; by default the\n"
    "        settings' migrations_root_path.",
    "None");
// Only stores its inputs and lists the migrations. No migration is replayed and no schema is
// loaded until generate_operations runs.
Ref initialise_generator(glue::ArgumentsOf<initialise_generator_declaration> arguments) {
    auto [self, schema_loader, app_migrations_path] = arguments.unpack<3>();

    // The settings are read at construction and not at import, so a value set in between counts.
    // borrow takes a reference of its own to the argument, so both branches give an owning Ref.
    Ref directory = glue::truthy(app_migrations_path)
                        ? Ref::borrow(app_migrations_path)
                        : glue::getattr(globals.get("settings"), "migrations_root_path");
    glue::setattr(self, "_app_migrations_path", directory);
    glue::setattr(self, "_app_revision_catalog",
                  glue::call(globals.get("MigrationsLoader"),
                             {directory, glue::getattr(globals.get("ModuleTypes"), "APP")}));
    glue::setattr(self, "_schema_loader", schema_loader);
    // A placeholder, so that the attribute exists from the start; _init_state replaces the whole
    // dict.
    glue::setattr(self, "_state", glue::new_dict());
    return glue::none();
}

// One more than the last number in the catalog: after 7 comes 8. Nothing is written back to the
// catalog here, so a second call gives 8 again unless the catalog itself changes. The sum is made
// with Python integers and cannot overflow.
Ref next_migration_number(PyObject* self) {
    Ref last = glue::getattr(glue::getattr(self, "_app_revision_catalog"), "last_migration_number");
    return glue::check(PyNumber_Add(last.get(), glue::integer(1).get()));
}

// Both writers get their path here, so a label reaches the path only through
// _get_migration_file_name and its checks. This matters because the / operator of pathlib discards
// the left side when the right side is an absolute path.
Ref migration_file_path(PyObject* self, PyObject* number, PyObject* label) {
    Ref file_name = glue::call_method(self, "_get_migration_file_name", {}, {{"number", number}, {"name", label}});
    return glue::check(PyNumber_TrueDivide(glue::getattr(self, "_app_migrations_path").get(), file_name.get()));
}

// Called after the writer has returned, so a record is handed out only for a write that raised no
// error. The type is fixed to APP because the generators write only into the application's
// directory.
Ref application_record(PyObject* file_path, PyObject* number) {
    return glue::call(globals.get("MigrationFile"), {},
                      {{"path", file_path},
                       {"type", glue::getattr(globals.get("ModuleTypes"), "APP")},
                       {"number", number}});
}

constexpr auto write_migration_file_declaration = glue::declare(
    "write_migration_file",
    glue::parameters(glue::required("self"), glue::required("operations", "list[MigrateOperation]"),
                     glue::optional("name", glue::default_none, "str | None")),
    "Writes a schema migration file with the next number.\n\n"
    "Args:\n"
    "    operations: The schema operations of the new file.\n"
    "    name: The label of the file; by default \"initial\" for the first migration, else\n"
    "        a name derived from the first operation.\n\n"
    "Returns:\n"
    "    The record of the new file.",
    "MigrationFile");
// Picks a label, then the number, then the path, and writes last. A label that is refused while
// the path is built therefore leaves no file behind.
Ref write_migration_file(glue::ArgumentsOf<write_migration_file_declaration> arguments) {
    auto [self, operations, name] = arguments.unpack<3>();
    // A tuple or a generator is refused here, before the catalog is read.
    glue::require_instance(operations, globals.get("list"), "a list", "operations");

    bool has_initial = glue::truthy(
        glue::getattr(glue::getattr(self, "_app_revision_catalog"), "has_initial_migration"));
    Ref label;
    // An explicit name wins, and an empty string counts as no name. Without one, the first
    // migration becomes "initial" and later ones are named after their first operation. An empty
    // operations list raises IndexError only in that last case, since the other two do not look
    // into the list.
    if (glue::truthy(name)) {
        label = Ref::borrow(name);
    } else if (has_initial) {
        label = glue::call_method(self, "generate_name_from_operations", {operations});
    } else {
        label = glue::str("initial");
    }
    Ref number = next_migration_number(self);
    Ref file_path = migration_file_path(self, number.get(), label.get());
    // Receives the finished path and the operations in their list order. An error raised here
    // passes to the caller, and no record is returned.
    glue::call_method(globals.get("FileMigrationWriter"), "write", {file_path, operations});
    return application_record(file_path.get(), number.get());
}

constexpr auto write_data_migration_file_declaration = glue::declare(
    "write_data_migration_file",
    glue::parameters(glue::required("self"), glue::optional("name", glue::default_none, "str | None")),
    "Writes an empty data migration file with the next number.\n\n"
    "Args:\n"
    "    name: The label of the file; by default a random one.\n\n"
    "Returns:\n"
    "    The record of the new file.",
    "MigrationFile");
// Takes the same steps as write_migration_file but has no operations to derive a name from. The
// random label is the hex form of a UUID, 32 digits and letters without hyphens, so it passes the
// label check.
Ref write_data_migration_file(glue::ArgumentsOf<write_data_migration_file_declaration> arguments) {
    auto [self, name] = arguments.unpack<2>();

    // A data migration never takes the initial name: unnamed, it gets a random label.
    Ref label = glue::truthy(name) ? Ref::borrow(name)
                                   : glue::getattr(glue::call_method(globals.get("uuid"), "uuid4"), "hex");
    Ref number = next_migration_number(self);
    Ref file_path = migration_file_path(self, number.get(), label.get());
    // A separate writer method without operations, because the data migration starts out empty.
    glue::call_method(globals.get("FileMigrationWriter"), "write_data_migration", {file_path});
    return application_record(file_path.get(), number.get());
}

constexpr auto generate_name_from_operations_declaration = glue::declare(
    "generate_name_from_operations", glue::parameters(glue::required("operations", "list[MigrateOperation]")),
    "Names a migration after its first operation: its kind and class name, in lower case.", "str");
// For a first operation whose type lowers to "create" and whose class is BlogPost, the result is
// "create_blogpost". Later operations leave no trace in the name, and two migrations may get the
// same label, which the number in front keeps apart.
Ref generate_name_from_operations(glue::ArgumentsOf<generate_name_from_operations_declaration> arguments) {
    auto [operations] = arguments.unpack<1>();
    glue::require_instance(operations, globals.get("list"), "a list", "operations");

    // Named after the first operation only; an empty list raises the list's IndexError.
    Ref first = glue::item(operations, glue::integer(0));
    // lower is called on the type before formatting, so the text used is the string it returns and
    // not whatever str() would give for the type object.
    Ref kind = glue::call_method(glue::getattr(first, "type"), "lower");
    Ref joined = glue::check(PyUnicode_FromFormat("%S_%S", kind.get(), glue::getattr(first, "class_name").get()));
    return glue::call_method(joined, "lower");
}

// A label becomes part of a path under the migrations directory, so it must stay one file name
// there: no separator that the path library splits at (os.sep, and os.altsep where the platform
// has one), no NUL, and not a name that stands for a directory.
void require_plain_file_label(PyObject* name) {
    // Only the exact names are refused here; a label such as "v1.2" or "..." passes this test.
    bool names_a_directory = glue::equal(name, glue::str(".")) || glue::equal(name, glue::str(".."));
    // The length has to be given. Read as a C string, "\0" is empty, and because the empty string
    // is contained in every str, each label would be refused.
    bool holds_nul = holds(name, glue::check(PyUnicode_FromStringAndSize("\0", 1)).get());
    bool holds_separator = false;
    Ref os = globals.get("os");
    // On Windows sep is a backslash and altsep a slash, so both are refused; on POSIX systems
    // altsep is None. The None test has to come first, since asking whether None is in a str
    // raises TypeError.
    for (glue::Name attribute : {glue::Name("sep"), glue::Name("altsep")}) {
        Ref separator = glue::getattr(os, attribute);
        if (separator.get() != Py_None && holds(name, separator.get())) holds_separator = true;
    }
    if (names_a_directory || holds_nul || holds_separator) {
        // %R prints the repr of the name, so a NUL or other control character appears escaped in
        // the message.
        glue::raise(PyExc_ValueError,
                    "invalid migration name %R: it must not contain a path separator or a NUL character, "
                    "nor be '.' or '..'",
                    name);
    }
}

constexpr auto get_migration_file_name_declaration = glue::declare(
    "_get_migration_file_name", glue::parameters(glue::required("number", "int"), glue::required("name", "str")),
    "Returns the file name of a migration: the number padded to four digits, \"_\",\n"
    "the name and \".py\".\n\n"
    "Raises:\n"
    "    TypeError: If number is not an int or name is not a str.\n"
    "    ValueError: If the name would not stay one file name in the migrations\n"
    "        directory (it holds a path separator or a NUL, or is '.' or '..').",
    "str");
// Number 8 with the name "initial" gives "0008_initial.py", and 12345 gives "12345_initial.py". Up
// to 9999 the padding makes names sort in numeric order as plain text.
Ref get_migration_file_name(glue::ArgumentsOf<get_migration_file_name_declaration> arguments) {
    auto [number, name] = arguments.unpack<2>();
    // Both type checks come before the label check, whose containment tests expect a str.
    glue::require_instance(number, globals.get("int"), "an int", "number");
    glue::require_instance(name, globals.get("str"), "a str", "name");
    require_plain_file_label(name);

    // f"{number:04d}_{name}.py": at least four digits, never cut.
    Ref digits = glue::check(PyObject_Format(number, glue::str("04d").get()));
    // The empty format spec gives what an f-string would insert for the name. The result is a str
    // object, which %U requires.
    Ref label = glue::check(PyObject_Format(name, glue::str("").get()));
    return glue::check(PyUnicode_FromFormat("%U_%U.py", digits.get(), label.get()));
}

// Builds one of the two generator classes. The methods added with twin have bodies written once
// for both modes; those added with spec are the same plain methods in both classes.
template <class Mode>
Ref build_generator_class(const char* name) {
    glue::ClassBuilder generator(name, module_name);
    generator.doc("Generates migration files based on schema changes.");
    generator.annotation("_operations", operations_table_type());
    // The builder is passed in because the factories are created through it, although they are
    // stored in the dict and not added as methods.
    generator.attribute("_operations", operations_table(generator));

    generator.method(glue::spec<initialise_generator>());
    generator.method(glue::twin<make_migrations<Mode>>());
    generator.method(glue::twin<generate_operations<Mode>>());
    generator.method(glue::spec<make_data_migrations>());
    generator.method(glue::twin<init_state<Mode>>());
    // A class method, because it needs the table on cls but no instance state. generate_operations
    // calls it through self and passes only the three remaining arguments.
    generator.class_method(glue::spec<build_operations>());
    generator.method(glue::spec<write_migration_file>());
    generator.method(glue::spec<write_data_migration_file>());
    // Static, as are file names below: neither declaration has a self parameter, so a call through
    // self passes just the declared arguments.
    generator.static_method(glue::spec<generate_name_from_operations>());
    generator.static_method(glue::spec<get_migration_file_name>());
    return generator.build();
}

// ---------------------------------------------------------------------------------------------
// The module.

void fill_module(PyObject*) {
    // json is imported and remembered before the other imports, which run more Python code that
    // could change the module. build_operations later compares against this snapshot.
    globals.import_module_as("json", "json");
    // The cast relies on the module definition's factory, as in state_of.
    auto& state = static_cast<PlannerState&>(*glue::running().state);
    state.json_as_imported.remember(globals.get("json").get());
    globals.import_module_as("uuid", "uuid");
    globals.import_module_as("os", "os");
    globals.import_names("collections.abc", {"Callable"});
    // No C++ function here looks up Path; it occurs only in the annotation text of the
    // declarations, as do ObjectSchema and BaseClassSchemaLoader below. An unused-looking import
    // is therefore not necessarily free to go.
    globals.import_names("pathlib", {"Path"});
    globals.import_names("typing", {"ClassVar"});

    globals.import_names("velmora_utils.models.data_models.schema", {"ObjectSchema"});
    globals.import_names("velmora_utils.models.enums", {"SchemaTypes", "Versions"});
    globals.import_names("velmora.configs.main", {"settings"});
    globals.import_names("velmora.migration.base_migration_schemas", {"BaseMigrationSchemas"});
    globals.import_names("velmora.migration.data_classes",
                         {"MigrateOperation", "MigrationFile", "ModuleTypes", "OperationTypes"});
    globals.import_names("velmora.migration.executors.state_executor",
                         {"AsyncStateMigrationExecutor", "StateMigrationExecutor"});
    globals.import_names("velmora.migration.revision_runner",
                         {"AsyncFileMigrationExecutorManager", "FileMigrationExecutorManager"});
    globals.import_names("velmora.migration.file_migration_store", {"AsyncBaseMigrationStore", "BaseMigrationStore"});
    globals.import_names("velmora.migration.revision_scribe", {"FileMigrationWriter"});
    globals.import_names("velmora.migration.revision_catalog", {"MigrationsLoader"});
    globals.import_names("velmora.migration.schemas_loaders", {"BaseClassSchemaLoader"});

    // Class building starts only after the imports, because the bases and the entries of the
    // operations table are read from globals at that moment.
    globals.set("StateMigrationStore", build_store_class<glue::Sync>("StateMigrationStore", "BaseMigrationStore"));
    globals.set("AsyncStateMigrationStore",
                build_store_class<glue::Async>("AsyncStateMigrationStore", "AsyncBaseMigrationStore"));
    Ref schemas = build_schemas_class();
    globals.set("StateMigrationSchemas", schemas);
    // Moved only after globals has been given the class, since the local is empty afterwards. The
    // state keeps the class itself, so rebinding StateMigrationSchemas in the module does not
    // affect its __init__.
    state.state_schemas_class = std::move(schemas);
    globals.set("FileMigrationGenerator", build_generator_class<glue::Sync>("FileMigrationGenerator"));
    globals.set("AsyncFileMigrationGenerator", build_generator_class<glue::Async>("AsyncFileMigrationGenerator"));
}

// The factory has to return a PlannerState, because state_of and fill_module cast the module state
// to that type without a check.
glue::ModuleDefinition definition(module_name,
                                  "The migration generators: replay the existing migrations, compare them with the\n"
                                  "current class schemas and write the next migration file.",
                                  fill_module, []() -> glue::ModuleState* { return new PlannerState(); });

}  // namespace revision_planner

// Python finds this function by name: PyInit_ plus the last part of the module's dotted name. It
// stands outside the namespace, and renaming the module means renaming it too.
PyMODINIT_FUNC PyInit_revision_planner() { return revision_planner::definition.init(); }
