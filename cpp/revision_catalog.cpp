// revision_catalog: MigrationsLoader, a snapshot of one migration directory whose files become
// MigrationFile records in number order.
#include "glue/class_builder.hpp"
#include "glue/module.hpp"

namespace revision_catalog {

using glue::Arguments;
using glue::Parameter;
using glue::Ref;

constexpr const char* module_name = "velmora.migration.revision_catalog";
glue::Globals globals;

Ref initialise(const Arguments& arguments) {
    PyObject* self = arguments[0];
    glue::setattr(self, "_migrations_path", arguments[1]);
    glue::setattr(self, "_module_type", arguments[2]);
    glue::setattr(self, "_module_name", arguments[3]);
    glue::setattr(self, "_migrations_files", glue::new_list());
    glue::call_method(self, "_load_migration_files");
    return glue::none();
}

// The integer before the first "_" of the stem ("0007_add_user" gives 7, "0005" gives 5).
Ref number_from_stem(PyObject* stem) {
    Ref pieces = glue::call_method(stem, "split", {glue::str("_"), glue::integer(1)});
    return glue::call(globals.get("int"), {glue::item(pieces, glue::integer(0))});
}

Ref load_migration_files(const Arguments& arguments) {
    PyObject* self = arguments[0];
    Ref directory = glue::getattr(self, "_migrations_path");
    if (!glue::truthy(glue::call_method(directory, "exists"))) return glue::none();

    Ref python_suffix = glue::str(".py");
    Ref records = glue::getattr(self, "_migrations_files");
    for (Ref entry : glue::iterate(glue::call_method(directory, "iterdir"))) {
        if (!glue::truthy(glue::call_method(entry, "is_file"))) continue;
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
    glue::call_method(records, "sort", {}, {{"key", by_number}});
    return glue::none();
}

Ref has_initial_migration(const Arguments& arguments) {
    // Every record is read, so an error from any of them surfaces.
    Ref initial_markers = glue::new_list();
    for (Ref record : glue::iterate(glue::getattr(arguments[0], "_migrations_files"))) {
        if (glue::truthy(glue::getattr(record, "is_initial"))) glue::append(initial_markers, Py_True);
    }
    return glue::boolean(PyList_GET_SIZE(initial_markers.get()) > 0);
}

Ref last_migration_number(const Arguments& arguments) {
    Ref records = glue::getattr(arguments[0], "_migrations_files");
    Ref last;
    try {
        last = glue::item(records, glue::integer(-1));
    } catch (const glue::Error& error) {
        if (!error.matches(PyExc_IndexError)) throw;
        return glue::integer(-1);
    }
    return glue::getattr(last, "number");
}

Ref iterate_records(const Arguments& arguments) {
    return glue::check(PyObject_GetIter(glue::getattr(arguments[0], "_migrations_files").get()));
}

Ref build_loader_class() {
    glue::ClassBuilder loader("MigrationsLoader", module_name);
    loader.doc("Loads and manages migration files from a specified directory.");
    loader.method({"__init__",
                   {Parameter::required("self"), Parameter::required("migrations_dir", "Path"),
                    Parameter::required("module_type", "ModuleTypes"),
                    Parameter::optional("module_name", glue::none(), "str | None")},
                   initialise,
                   "Initializes the loader and lists the directory once.\n\n"
                   "Args:\n"
                   "    migrations_dir: The directory that holds the migration files.\n"
                   "    module_type: The module type written into every record.\n"
                   "    module_name: The module name written into every record.",
                   "None"});
    loader.method({"_load_migration_files", {Parameter::required("self")}, load_migration_files,
                   "Lists the directory and appends one record per migration file, in number order.", "None"});
    loader.property({"has_initial_migration", {Parameter::required("self")}, has_initial_migration,
                     "Checks if there is an initial migration file.\n\n"
                     "Returns:\n"
                     "    True if there is an initial migration file, False otherwise.",
                     "bool"});
    loader.property({"last_migration_number", {Parameter::required("self")}, last_migration_number,
                     "Gets the number of the last migration file.\n\n"
                     "Returns:\n"
                     "    The number of the last migration file, or -1 if there are no migration files.",
                     "int"});
    loader.method({"__iter__", {Parameter::required("self")}, iterate_records,
                   "Iterates over the migration files in number order.", "Iterator[MigrationFile]"});
    return loader.build();
}

void fill_module(PyObject*) {
    globals.import_names("collections.abc", {"Iterator"});
    globals.import_names("operator", {"attrgetter"});
    globals.import_names("pathlib", {"Path"});
    globals.import_names("velmora.migration.data_classes", {"MigrationFile", "ModuleTypes"});
    globals.set("MigrationsLoader", build_loader_class());
}

glue::ModuleDefinition definition(module_name, "The migrations loader: one directory of migration files, in number order.",
                                  fill_module);

}  // namespace revision_catalog

PyMODINIT_FUNC PyInit_revision_catalog() { return revision_catalog::definition.init(); }
