// revision_catalog: MigrationsLoader, a snapshot of one migration directory whose files become
// MigrationFile records in number order.
#include "glue/class_builder.hpp"
#include "glue/module.hpp"

namespace revision_catalog {

using glue::Ref;

// Reads a migration directory once, when a loader is constructed, and answers later questions from
// the list built then. initialise stores the settings and an empty list, then load_migration_files
// turns each Python file into a MigrationFile record and sorts the list by number. The two
// properties and the iterator read that shared list, so files added to the directory afterwards do
// not show. last_migration_number relies on the sort, since it simply takes the last record.
constexpr const char* module_name = "velmora.migration.revision_catalog";
glue::Globals globals;

constexpr auto initialise_declaration = glue::declare(
    "__init__",
    glue::parameters(glue::required("self"), glue::required("migrations_dir", "Path"),
                     glue::required("module_type", "ModuleTypes"),
                     glue::optional("module_name", glue::default_none, "str | None")),
    "Initializes the loader and lists the directory once.\n\n"
    "Args:\n"
    "    migrations_dir: The directory that holds the migration files.\n"
    "    module_type: The module type written into every record.\n"
    "    module_name: The module name written into every record.",
    "None");
Ref initialise(glue::ArgumentsOf<initialise_declaration> arguments) {
    auto [self, migrations_dir, module_type, module_name] = arguments.unpack<4>();
    glue::setattr(self, "_migrations_path", migrations_dir);
    glue::setattr(self, "_module_type", module_type);
    glue::setattr(self, "_module_name", module_name);
    // Must be in place, like the three attributes above, before the load step, which reads them
    // all from self and only appends to this list.
    glue::setattr(self, "_migrations_files", glue::new_list());
    glue::call_method(self, "_load_migration_files");
    return glue::none();
}

// The integer before the first "_" of the stem ("0007_add_user" gives 7, "0005" gives 5).
Ref number_from_stem(PyObject* stem) {
    // Splitting at most once leaves everything after the first "_" in one piece, and a stem
    // without "_" comes back whole. If the first piece is not an integer, as in "helpers", int
    // raises ValueError and the load ends with it.
    Ref pieces = glue::call_method(stem, "split", {glue::str("_"), glue::integer(1)});
    return glue::call(globals.get("int"), {glue::item(pieces, glue::integer(0))});
}

constexpr auto load_migration_files_declaration = glue::declare(
    "_load_migration_files", glue::parameters(glue::required("self")),
    "Lists the directory and appends one record per migration file, in number order.", "None");
Ref load_migration_files(glue::ArgumentsOf<load_migration_files_declaration> arguments) {
    auto [self] = arguments.unpack<1>();
    Ref directory = glue::getattr(self, "_migrations_path");
    // A missing directory is no error: the list stays empty, so last_migration_number gives -1 and
    // iteration yields nothing.
    if (!glue::truthy(glue::call_method(directory, "exists"))) return glue::none();

    Ref python_suffix = glue::str(".py");
    // This is the list object held by the attribute, not a copy, so the appends and the sort below
    // need no store back into self.
    Ref records = glue::getattr(self, "_migrations_files");
    for (Ref entry : glue::iterate(glue::call_method(directory, "iterdir"))) {
        if (!glue::truthy(glue::call_method(entry, "is_file"))) continue;
        // Lowering the suffix lets "0003_x.PY" count as a migration too. Directories were skipped
        // above, even those with a name ending in ".py".
        Ref suffix = glue::call_method(glue::getattr(entry, "suffix"), "lower");
        if (!glue::equal(suffix, python_suffix)) continue;
        Ref number = number_from_stem(glue::getattr(entry, "stem").get());
        Ref record = glue::call(globals.get("MigrationFile"), {},
                                {{"path", entry},
                                 {"type", glue::getattr(self, "_module_type")},
                                 {"module", glue::getattr(self, "_module_name")},
                                 {"number", number}});
        glue::append(records, record);
    }

    // list.sort is stable: equal numbers keep the order in which the directory listed them.
    Ref by_number = glue::call(globals.get("attrgetter"), {glue::str("number")});
    // iterdir promises no order, so the sort is what gives number order. The keys are integers: 9
    // comes before 10, although as text "10" would come before "9".
    glue::call_method(records, "sort", {}, {{"key", by_number}});
    return glue::none();
}

constexpr auto has_initial_migration_declaration = glue::declare(
    "has_initial_migration", glue::parameters(glue::required("self")),
    "Checks if there is an initial migration file.\n\n"
    "Returns:\n"
    "    True if there is an initial migration file, False otherwise.",
    "bool");
Ref has_initial_migration(glue::ArgumentsOf<has_initial_migration_declaration> arguments) {
    auto [self] = arguments.unpack<1>();
    // Every record is read, so an error from any of them surfaces.
    Ref initial_markers = glue::new_list();
    for (Ref record : glue::iterate(glue::getattr(self, "_migrations_files"))) {
        // Only the count of markers matters below, so True is appended in place of the record.
        if (glue::truthy(glue::getattr(record, "is_initial"))) glue::append(initial_markers, Py_True);
    }
    return glue::boolean(PyList_GET_SIZE(initial_markers.get()) > 0);
}

constexpr auto last_migration_number_declaration = glue::declare(
    "last_migration_number", glue::parameters(glue::required("self")),
    "Gets the number of the last migration file.\n\n"
    "Returns:\n"
    "    The number of the last migration file, or -1 if there are no migration files.",
    "int");
Ref last_migration_number(glue::ArgumentsOf<last_migration_number_declaration> arguments) {
    auto [self] = arguments.unpack<1>();
    Ref records = glue::getattr(self, "_migrations_files");
    Ref last;
    try {
        // Index -1 is the last item, the highest number after the sort: records numbered 2, 7 and
        // 10 give 10.
        last = glue::item(records, glue::integer(-1));
    } catch (const glue::Error& error) {
        // Only IndexError, which an empty list raises, means "no migrations"; other errors go on
        // to the caller.
        if (!error.matches(PyExc_IndexError)) throw;
        return glue::integer(-1);
    }
    // Read outside the try, so an IndexError raised by the record's own attribute is not mistaken
    // for an empty list.
    return glue::getattr(last, "number");
}

constexpr auto iterate_records_declaration = glue::declare(
    "__iter__", glue::parameters(glue::required("self")), "Iterates over the migration files in number order.",
    "Iterator[MigrationFile]");
Ref iterate_records(glue::ArgumentsOf<iterate_records_declaration> arguments) {
    auto [self] = arguments.unpack<1>();
    // Each call makes a fresh iterator, which holds its own reference to the list, so the
    // temporary Ref may go.
    return glue::check(PyObject_GetIter(glue::getattr(self, "_migrations_files").get()));
}

Ref build_loader_class() {
    glue::ClassBuilder loader("MigrationsLoader", module_name);
    loader.doc("Loads and manages migration files from a specified directory.");
    loader.method(glue::spec<initialise>());
    loader.method(glue::spec<load_migration_files>());
    // As properties, this and last_migration_number are read without a call and worked out anew at
    // each read.
    loader.property(glue::spec<has_initial_migration>());
    loader.property(glue::spec<last_migration_number>());
    loader.method(glue::spec<iterate_records>());
    return loader.build();
}

void fill_module(PyObject*) {
    globals.import_names("collections.abc", {"Iterator"});
    globals.import_names("operator", {"attrgetter"});
    globals.import_names("pathlib", {"Path"});
    // MigrationFile is looked up in globals for every file loaded, and attrgetter for the sort, so
    // both names must stay in the namespace. Iterator, Path and ModuleTypes appear here only in
    // annotation texts.
    globals.import_names("velmora.migration.data_classes", {"MigrationFile", "ModuleTypes"});
    globals.set("MigrationsLoader", build_loader_class());
}

// Lives at namespace scope because the module object keeps pointing to the PyModuleDef inside it,
// through which execute finds fill_module.
glue::ModuleDefinition definition(module_name, "The migrations loader: one directory of migration files, in number order.",
                                  fill_module);

}  // namespace revision_catalog

PyMODINIT_FUNC PyInit_revision_catalog() { return revision_catalog::definition.init(); }
