// revision_scribe: FileMigrationWriter, which renders schema operations into migration-file text
// from the templates beside this module, formats it with Black (imported on first use) and writes
// it.
#include "glue/class_builder.hpp"
#include "glue/module.hpp"
#include "scribe/exact_format.hpp"
#include "scribe/file_values.hpp"
#include "scribe/json_literal.hpp"
#include "scribe/json_text_scan.hpp"
#include "scribe/strict_equal.hpp"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace revision_scribe {

using glue::Ref;

constexpr const char* module_name = "velmora.migration.revision_scribe";
glue::Globals globals;

// The writer's formatter mode: Black with string normalisation, the Python 3.10 grammar and lines
// of this length.
constexpr int line_length = 120;

// The Black versions whose output the exact formatter has been compared with, byte for byte.
constexpr std::array<std::string_view, 1> verified_black_versions = {"26.12.0"};

// A piece of a text joined once from its pieces (see joined_text); a piece that is not a str
// fails as + fails on it.
void add_piece(glue::Arg pieces, glue::Arg piece) {
    if (!PyUnicode_Check(piece.get())) glue::check(PyUnicode_Concat(glue::str("").get(), piece.get()));
    glue::append(pieces, piece);
}

// The pieces as one str, each character copied once: chaining + copies the text made so far at
// every piece, and a schema's literal is megabytes.
Ref joined_text(glue::Arg pieces) { return glue::check(PyUnicode_Join(glue::str("").get(), pieces.get())); }

// path / name, as pathlib joins.
Ref joined(PyObject* path, const char* name) {
    return glue::check(PyNumber_TrueDivide(path, glue::str(name).get()));
}

// A double-quoted string literal that reads back as `text`. Printable characters other than the
// quote and the backslash stand as they are, so an ordinary class name prints unchanged; the
// quote, the backslash and every character that is not printable (line breaks, controls, lone
// surrogates) are escaped as Python's repr escapes them, so no name can end the literal early or
// break the line.
Ref double_quoted_literal(PyObject* text) {
    std::u32string literal = U"\"";
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t index = 0; index < length; ++index) {
        Py_UCS4 character = PyUnicode_READ_CHAR(text, index);
        if (character == U'"' || character == U'\\') {
            literal += U'\\';
            literal += static_cast<char32_t>(character);
        } else if (Py_UNICODE_ISPRINTABLE(character)) {
            literal += static_cast<char32_t>(character);
        } else if (character == U'\n' || character == U'\r' || character == U'\t') {
            literal += character == U'\n' ? U"\\n" : character == U'\r' ? U"\\r" : U"\\t";
        } else {
            // \xNN, \uNNNN or \UNNNNNNNN, the narrowest escape that holds the code point.
            const char* escape = character <= 0xff ? "\\x%02x" : character <= 0xffff ? "\\u%04x" : "\\U%08x";
            char buffer[16];
            int written = std::snprintf(buffer, sizeof buffer, escape, static_cast<unsigned>(character));
            literal.append(buffer, buffer + written);
        }
    }
    literal += U'"';
    return glue::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, literal.data(),
                                                 static_cast<Py_ssize_t>(literal.size())));
}

// What json.loads reaches, as the module imported it: the json module, its loads and its default
// decoder. While they are in place and str is the builtin, str(json.loads(text)) is the literal
// that python_literal_of_json reads off the text.
Ref json_as_imported(PyObject* json) {
    return glue::new_tuple({glue::Ref::borrow(json), glue::getattr(json, "loads"), glue::getattr(json, "_default_decoder")});
}

bool json_in_place() {
    Ref json = globals.get("json");
    Ref remembered = globals.get("_json_as_imported");
    if (!PyTuple_CheckExact(remembered.get()) || PyTuple_GET_SIZE(remembered.get()) != 3) return false;
    return json.get() == PyTuple_GET_ITEM(remembered.get(), 0) &&
           glue::getattr_optional(json, "loads").get() == PyTuple_GET_ITEM(remembered.get(), 1) &&
           glue::getattr_optional(json, "_default_decoder").get() == PyTuple_GET_ITEM(remembered.get(), 2) &&
           globals.get("str").get() == reinterpret_cast<PyObject*>(&PyUnicode_Type);
}

// The literal read off the JSON text where it can be (a schema of megabytes is not built as
// objects only to be printed), else nothing.
std::optional<Ref> literal_of_json_text(PyObject* dumped) {
    if (!PyUnicode_CheckExact(dumped) || !json_in_place()) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(dumped, &size);
    if (!utf8) {
        // A lone surrogate has no UTF-8; json.loads reads it all the same.
        PyErr_Clear();
        return std::nullopt;
    }
    std::optional<scribe::LargeText<char>> literal = scribe::python_literal_of_json({utf8, static_cast<std::size_t>(size)});
    if (!literal) return std::nullopt;
    return glue::check(PyUnicode_DecodeUTF8(literal->data(), static_cast<Py_ssize_t>(literal->size()), "strict"));
}

// The schema as printed into a migration file: its JSON dump without defaults and unset fields,
// parsed back and shown in Python's literal notation.
Ref schema_literal(PyObject* schema) {
    Ref dumped = glue::call_method(schema, "model_dump_json", {},
                                   {{"exclude_defaults", Py_True}, {"exclude_unset", Py_True}});
    if (std::optional<Ref> literal = literal_of_json_text(dumped.get())) return std::move(*literal);
    Ref parsed = glue::call_method(globals.get("json"), "loads", {dumped});
    return glue::call(globals.get("str"), {parsed});
}

// Writes text (as UTF-8: a migration file is Python source) to a temporary file beside the file
// that file_path names and renames it over that file, so that the migration file is either left
// as it was or replaced whole: a write that fails half-way (a full disk, say) leaves no truncated
// migration file for the next run to load. A symbolic link is written through: the file it
// points at is replaced (the temporary file sits in that file's folder, so the rename stays on
// one file system) and the link stays a link. An existing file keeps its permissions. The
// temporary name is hidden and does not end in .py, so no loader takes it up, and it carries the
// process id, so two processes writing one file do not share it. On failure the temporary file is
// removed and the error of the write propagates.
void write_whole(PyObject* file_path, PyObject* text) {
    Ref target = glue::call(globals.get("Path"),
                            {glue::call(glue::getattr(glue::getattr(globals.get("os"), "path"), "realpath"), {file_path})});
    Ref pid = glue::call_method(globals.get("os"), "getpid");
    Ref temporary_name =
        glue::check(PyUnicode_FromFormat(".%U.%S.tmp", glue::getattr(target, "name").get(), pid.get()));
    Ref temporary = glue::call_method(target, "with_name", {temporary_name});
    try {
        glue::call_method(temporary, "write_text", {text}, {{"encoding", glue::str("utf-8")}});
        if (glue::truthy(glue::call_method(target, "exists"))) {
            glue::call_method(globals.get("shutil"), "copymode", {target, temporary});
        }
        glue::call_method(temporary, "replace", {target});
    } catch (const glue::Error&) {
        try {
            glue::call_method(temporary, "unlink", {}, {{"missing_ok", Py_True}});
        } catch (const glue::Error&) {
            // The first error is the one worth reporting.
        }
        throw;
    }
}

// A path (an os.PathLike) is written whole, as above; any other object that stands for a file is
// asked to write the text itself, so it needs nothing beyond write_text.
void write_migration_file(PyObject* file_path, PyObject* text) {
    if (glue::is_instance(file_path, glue::getattr(globals.get("os"), "PathLike"))) {
        write_whole(file_path, text);
    } else {
        glue::call_method(file_path, "write_text", {text});
    }
}

constexpr auto write_declaration = glue::declare(
    "write",
    glue::parameters(glue::required("cls"), glue::required("file_path", "Path"),
                     glue::required("operations", "list[MigrateOperation]")),
    "Renders the operations into a schema migration file, formats it and writes it.\n\n"
    "The directory is created first; the file is written only once the text is\n"
    "rendered and formatted, so a failure leaves an existing file unchanged. A path\n"
    "(os.PathLike) is written whole, as UTF-8: to a temporary file beside the file it\n"
    "names (through a symbolic link, beside the file the link points at), then renamed\n"
    "over it. Any other object is asked to write the text: file_path.write_text(text).\n\n"
    "Args:\n"
    "    file_path: The migration file to create or replace.\n"
    "    operations: The schema operations, in the order they are to run.",
    "None");
Ref write(glue::ArgumentsOf<write_declaration> arguments) {
    auto [cls, file_path, operations] = arguments.unpack<3>();
    glue::require_instance(operations, globals.get("list"), "a list", "operations");

    glue::call_method(glue::getattr(file_path, "parent"), "mkdir", {}, {{"exist_ok", Py_True}, {"parents", Py_True}});
    Ref text = glue::call_method(cls, "render", {operations});
    Ref formatted = glue::call_method(cls, "reformat", {text});
    // Opened only now, so a failure above leaves an existing file as it was.
    write_migration_file(file_path, formatted.get());
    return glue::none();
}

constexpr auto write_data_migration_declaration = glue::declare(
    "write_data_migration", glue::parameters(glue::required("cls"), glue::required("file_path", "Path")),
    "Writes an empty data migration file from the data migration template, whole, as\n"
    "write does.\n\n"
    "Args:\n"
    "    file_path: The migration file to create or replace.",
    "None");
Ref write_data_migration(glue::ArgumentsOf<write_data_migration_declaration> arguments) {
    auto [cls, file_path] = arguments.unpack<2>();

    glue::call_method(glue::getattr(file_path, "parent"), "mkdir", {}, {{"exist_ok", Py_True}, {"parents", Py_True}});
    Ref text = glue::call_method(glue::getattr(cls, "data_template_path"), "read_text", {},
                                 {{"encoding", glue::str("utf-8")}});
    Ref formatted = glue::call_method(cls, "reformat", {text});
    write_migration_file(file_path, formatted.get());
    return glue::none();
}

constexpr auto render_declaration = glue::declare(
    "render", glue::parameters(glue::required("cls"), glue::required("operations", "list[MigrateOperation]")),
    "Returns the unformatted source of a schema migration file.\n\n"
    "Every \"{{operations}}\" of the template is replaced by the call texts of the\n"
    "operations, each followed by a comma.\n\n"
    "Args:\n"
    "    operations: The schema operations to render.",
    "str");
Ref render(glue::ArgumentsOf<render_declaration> arguments) {
    auto [cls, operations] = arguments.unpack<2>();
    glue::require_instance(operations, globals.get("list"), "a list", "operations");

    Ref calls = glue::new_list();
    for (Ref operation : glue::iterate(operations)) {
        glue::append(calls, glue::call_method(cls, "render_operation", {operation}));
    }
    // Every call is followed by a comma, the last one included (an empty text joined after it);
    // no operation gives no text.
    if (PyList_GET_SIZE(calls.get()) > 0) glue::append(calls, glue::str(""));
    Ref rendered = glue::call_method(glue::str(","), "join", {calls});

    // Read after rendering, so an unknown operation type fails before the template is touched.
    Ref template_text =
        glue::call_method(glue::getattr(cls, "template_path"), "read_text", {}, {{"encoding", glue::str("utf-8")}});
    return glue::call_method(template_text, "replace", {glue::str("{{operations}}"), rendered});
}

constexpr auto render_operation_declaration = glue::declare(
    "render_operation", glue::parameters(glue::required("cls"), glue::required("operation", "MigrateOperation")),
    "Returns the call text of one operation, such as\n"
    "migrations.CreateClass(schema_type=SchemaTypes.USER, class_name=\"Person\", new_schema={...}).\n\n"
    "Args:\n"
    "    operation: The schema operation to render.",
    "str");
Ref render_operation(glue::ArgumentsOf<render_operation_declaration> arguments) {
    auto [cls, operation] = arguments.unpack<2>();

    Ref operation_name = glue::item(glue::getattr(cls, "operation_name_map"), glue::getattr(operation, "type"));

    Ref kind_name = glue::getattr(glue::getattr(operation, "schema_type"), "name");
    Ref class_name = glue::call(globals.get("str"), {glue::getattr(operation, "class_name")});
    Ref pieces = glue::new_list();
    add_piece(pieces, glue::str("migrations."));
    add_piece(pieces, operation_name);
    add_piece(pieces, glue::str("(schema_type=SchemaTypes."));
    add_piece(pieces, kind_name);
    add_piece(pieces, glue::str(", class_name="));
    add_piece(pieces, double_quoted_literal(class_name.get()));

    // An absent schema (None or any false value) contributes neither the keyword nor a value.
    Ref old_schema = glue::getattr(operation, "old_schema");
    if (glue::truthy(old_schema)) {
        add_piece(pieces, glue::str(", old_schema="));
        add_piece(pieces, schema_literal(old_schema.get()));
    }
    Ref new_schema = glue::getattr(operation, "new_schema");
    if (glue::truthy(new_schema)) {
        add_piece(pieces, glue::str(", new_schema="));
        add_piece(pieces, schema_literal(new_schema.get()));
    }
    add_piece(pieces, glue::str(")"));
    return joined_text(pieces);
}

// Black is imported the first time a file is formatted, not when this module loads: a command that
// writes no file never pays for it. Once imported it stands in the module's namespace under
// "black", as an import at the top of the module would leave it, and is looked up there at each
// call, so whatever replaced it there (a test's stand-in) is what formats.
Ref black_module() {
    try {
        return globals.get("black");
    } catch (const glue::Error& error) {
        if (!error.matches(PyExc_NameError)) throw;
    }
    Ref black = glue::import_module("black");
    globals.set("black", black);
    return black;
}

// The module's __getattr__: revision_scribe.black imports Black on first access, as the name
// would be there had the module imported it when it loaded.
constexpr auto module_attribute_declaration =
    glue::declare("__getattr__", glue::parameters(glue::required("name", "str")),
                  "Gives the Black module on first access to revision_scribe.black.", "object");
Ref module_attribute(glue::ArgumentsOf<module_attribute_declaration> arguments) {
    auto [name] = arguments.unpack<1>();
    if (PyUnicode_Check(name) && glue::equal(name, glue::str("black"))) return black_module();
    glue::raise(PyExc_AttributeError, "module '%s' has no attribute '%S'", module_name, name);
}

// The version that Black's own version module (`_black_version.py`, beside the `black` package)
// declares, read as text: `version = "26.12.0"`. Null when either is not found on the import path
// or the file does not read so. Finding them takes a path lookup; importing importlib.metadata
// to read the distribution's metadata takes tens of milliseconds, which a command line pays per
// file it writes.
Ref declared_black_version() {
    Ref finder = glue::getattr(glue::import_module("importlib.machinery"), "PathFinder");
    if (glue::call_method(finder, "find_spec", {glue::str("black")}).get() == Py_None) return Ref();
    Ref spec = glue::call_method(finder, "find_spec", {glue::str("_black_version")});
    if (spec.get() == Py_None) return Ref();
    Ref origin = glue::getattr(spec, "origin");
    if (!PyUnicode_Check(origin.get())) return Ref();
    Ref encoded = glue::check(PyUnicode_EncodeFSDefault(origin.get()));
    std::FILE* file = std::fopen(PyBytes_AS_STRING(encoded.get()), "rb");
    if (!file) return Ref();
    std::array<char, 512> buffer{};
    std::size_t length = std::fread(buffer.data(), 1, buffer.size(), file);
    std::fclose(file);
    std::string_view text(buffer.data(), length);
    constexpr std::string_view assignment = "version = \"";
    std::size_t start = text.find(assignment);
    if (start == std::string_view::npos || (start > 0 && text[start - 1] != '\n')) return Ref();
    start += assignment.size();
    std::size_t end = text.find('"', start);
    if (end == std::string_view::npos) return Ref();
    return glue::str(std::string(text.substr(start, end - start)).c_str());
}

// The installed Black's version, without importing Black (that takes a tenth of a second): from
// the module in this namespace once it stands there, else from Black's version module, else from
// the installed distribution's metadata. Null when it has none (a stand-in) or Black is not
// installed.
Ref installed_black_version() {
    try {
        Ref black = globals.get("black");
        return glue::getattr_optional(black, "__version__");
    } catch (const glue::Error& error) {
        if (!error.matches(PyExc_NameError)) throw;
    }
    if (Ref declared = declared_black_version()) return declared;
    Ref metadata = glue::import_module("importlib.metadata");
    try {
        return glue::call_method(metadata, "version", {glue::str("black")});
    } catch (const glue::Error& error) {
        if (!error.matches(glue::getattr(metadata, "PackageNotFoundError").get())) throw;
        return Ref();
    }
}

bool black_version_verified() {
    Ref version = installed_black_version();
    if (!version || !PyUnicode_Check(version.get())) return false;
    const char* text = PyUnicode_AsUTF8(version.get());
    if (!text) glue::throw_pending();
    for (std::string_view verified : verified_black_versions) {
        if (verified == text) return true;
    }
    return false;
}

// The text formatted in characters of `kind`, or None. The text is read where Python keeps it, in
// characters as wide as its widest: the str is immutable and held by the call, and the formatter
// calls no Python code while it reads.
template <typename Char>
Ref formatted_text(PyObject* content, int kind) {
    std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(content));
    std::optional<scribe::LargeText<Char>> formatted = scribe::format_exact(
        std::basic_string_view<Char>(static_cast<const Char*>(PyUnicode_DATA(content)), length), line_length);
    if (!formatted) return glue::none();
    return glue::check(PyUnicode_FromKindAndData(kind, formatted->data(), static_cast<Py_ssize_t>(formatted->size())));
}

constexpr auto format_exact_declaration = glue::declare(
    "_format_exact", glue::parameters(glue::required("content", "str")),
    "Formats migration-file text exactly as reformat does, without running Black.\n\n"
    "Only text in the subset of Python that render produces (imports, classes whose\n"
    "bodies assign lists and dicts of calls, strings, numbers, True, False and None)\n"
    "is formatted, and only when the installed Black is a version this formatter was\n"
    "compared with.\n\n"
    "Args:\n"
    "    content: The source text to format.\n\n"
    "Returns:\n"
    "    The formatted text, or None where only Black can format it.",
    "str | None");
Ref format_exact(glue::ArgumentsOf<format_exact_declaration> arguments) {
    auto [content] = arguments.unpack<1>();
    glue::require_instance(content, globals.get("str"), "a str", "content");
    if (!black_version_verified()) return glue::none();

    switch (PyUnicode_KIND(content)) {
    case PyUnicode_1BYTE_KIND: return formatted_text<char8_t>(content, PyUnicode_1BYTE_KIND);
    case PyUnicode_2BYTE_KIND: return formatted_text<char16_t>(content, PyUnicode_2BYTE_KIND);
    default: return formatted_text<char32_t>(content, PyUnicode_4BYTE_KIND);
    }
}

constexpr auto read_values_declaration = glue::declare(
    "_read_values", glue::parameters(glue::required("content", "str")),
    "Reads the statements of migration-file text without compiling it.\n\n"
    "Only text in the subset of Python that the exact formatter formats is read, and\n"
    "only where each literal's value is exactly the one the compiler would make.\n\n"
    "Args:\n"
    "    content: The source text to read.\n\n"
    "Returns:\n"
    "    The statements, literals as their values and names, attributes and calls as\n"
    "    tuples to evaluate, or None where the text must be compiled.",
    "tuple | None");
Ref read_values(glue::ArgumentsOf<read_values_declaration> arguments) {
    auto [content] = arguments.unpack<1>();
    glue::require_instance(content, globals.get("str"), "a str", "content");
    // Read where Python keeps it, in characters as wide as its widest: the str is immutable and
    // held by the call, and the statements made of it are new objects.
    std::size_t length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(content));
    const void* data = PyUnicode_DATA(content);
    switch (PyUnicode_KIND(content)) {
    case PyUnicode_1BYTE_KIND:
        return scribe::file_values(std::u8string_view(static_cast<const char8_t*>(data), length));
    case PyUnicode_2BYTE_KIND:
        return scribe::file_values(std::u16string_view(static_cast<const char16_t*>(data), length));
    default: return scribe::file_values(std::u32string_view(static_cast<const char32_t*>(data), length));
    }
}

constexpr auto json_literal_declaration = glue::declare(
    "_json_literal", glue::parameters(glue::required("text", "str")),
    "The Python literal of a JSON text, as str(json.loads(text)) spells it, read off the text.\n\n"
    "Args:\n"
    "    text: The JSON text.\n\n"
    "Returns:\n"
    "    The literal, or None where only building the objects tells it.",
    "str | None");
Ref json_literal(glue::ArgumentsOf<json_literal_declaration> arguments) {
    auto [text] = arguments.unpack<1>();
    glue::require_instance(text, globals.get("str"), "a str", "text");
    std::optional<Ref> literal = literal_of_json_text(text);
    return literal ? std::move(*literal) : glue::none();
}

constexpr auto same_values_declaration = glue::declare(
    "_strictly_equal", glue::parameters(glue::required("left"), glue::required("right")),
    "Whether two values of JSON's types are equal with the same types all the way down.\n\n"
    "Dicts (with str keys), lists, str, int, float, bool and None of exactly those types\n"
    "are compared item by item, floats by value and sign; any other type gives False.\n"
    "When True, any serialisation of both as JSON with sorted keys is the same text.\n\n"
    "Args:\n"
    "    left: A value.\n"
    "    right: Another value.\n\n"
    "Returns:\n"
    "    True when they are the same value, False when they differ or hold another type.",
    "bool");
Ref same_values(glue::ArgumentsOf<same_values_declaration> arguments) {
    auto [left, right] = arguments.unpack<2>();
    return glue::boolean(glue::check_status(scribe::strictly_equal(left, right)) == 1);
}

constexpr auto json_text_limits_declaration = glue::declare(
    "_json_text_limits", glue::parameters(glue::required("text", "str")),
    "What JSON text holds that a migration file cannot print back, read off the text.\n\n"
    "Args:\n"
    "    text: JSON text that json.loads accepted.\n\n"
    "Returns:\n"
    "    The deepest nesting of objects and arrays (the outermost one is level 1), whether\n"
    "    it holds a non-finite number (NaN, Infinity, a float literal past the largest\n"
    "    float), and whether a string of it holds a lone surrogate. For other text, True\n"
    "    means only that something may be there.",
    "tuple[int, bool, bool]");
Ref json_text_limits(glue::ArgumentsOf<json_text_limits_declaration> arguments) {
    auto [text] = arguments.unpack<1>();
    glue::require_instance(text, globals.get("str"), "a str", "text");
    scribe::JsonTextFacts facts = scribe::scan_json_text(text);
    return glue::new_tuple({glue::integer(facts.deepest), glue::boolean(facts.non_finite),
                            glue::boolean(facts.lone_surrogate)});
}

constexpr auto reformat_declaration = glue::declare(
    "reformat", glue::parameters(glue::required("cls"), glue::required("content", "str")),
    "Formats source text with Black (Python 3.10 grammar, lines of 120).\n\n"
    "Args:\n"
    "    content: The source text to format.\n\n"
    "Returns:\n"
    "    The formatted text.",
    "str");
Ref reformat(glue::ArgumentsOf<reformat_declaration> arguments) {
    auto [cls, content] = arguments.unpack<2>();
    glue::require_instance(content, globals.get("str"), "a str", "content");

    // Looked up at each call and the mode built anew, so nothing of the formatter is cached.
    Ref black = black_module();
    Ref target_versions =
        glue::check(PySet_New(glue::new_tuple({glue::getattr(glue::getattr(black, "TargetVersion"), "PY310")}).get()));
    Ref mode = glue::call(glue::getattr(black, "FileMode"), {},
                          {{"string_normalization", Py_True},
                           {"target_versions", target_versions},
                           {"line_length", glue::integer(line_length)}});
    return glue::call(glue::getattr(black, "format_str"), {content}, {{"mode", mode}});
}

// ClassVar[dict[OperationTypes, str]], the declared type of operation_name_map.
Ref operation_name_map_type() {
    Ref mapping = glue::item(globals.get("dict"), glue::new_tuple({globals.get("OperationTypes"), globals.get("str")}));
    return glue::item(globals.get("ClassVar"), mapping);
}

Ref operation_name_map() {
    Ref operation_types = globals.get("OperationTypes");
    Ref names = glue::new_dict();
    glue::set_item(names, glue::getattr(operation_types, "CREATE_CLASS"), glue::str("CreateClass"));
    glue::set_item(names, glue::getattr(operation_types, "UPDATE_CLASS"), glue::str("UpdateClass"));
    glue::set_item(names, glue::getattr(operation_types, "DELETE_CLASS"), glue::str("DeleteClass"));
    return names;
}

Ref build_writer_class() {
    // The templates live in a directory beside this module's own file; nothing checks here that
    // they exist.
    Ref module_directory = glue::getattr(glue::call(globals.get("Path"), {globals.get("__file__")}), "parent");
    Ref templates = joined(module_directory.get(), "templates");

    glue::ClassBuilder writer("FileMigrationWriter", module_name);
    writer.doc("Handles the writing of migration files.");
    writer.annotation("template_path", globals.get("Path"));
    writer.attribute("template_path", joined(templates.get(), "migration.tmpl"));
    writer.annotation("data_template_path", globals.get("Path"));
    writer.attribute("data_template_path", joined(templates.get(), "data_migration.tmpl"));
    writer.annotation("operation_name_map", operation_name_map_type());
    writer.attribute("operation_name_map", operation_name_map());

    writer.class_method(glue::spec<write>());
    writer.class_method(glue::spec<write_data_migration>());
    writer.class_method(glue::spec<render>());
    writer.class_method(glue::spec<render_operation>());
    writer.class_method(glue::spec<reformat>());
    return writer.build();
}

// Runs once __file__ is set: the import system sets it between creating the module and executing
// it, and the template paths are computed from it.
void fill_module(PyObject*) {
    globals.import_module_as("json", "json");
    globals.set("_json_as_imported", json_as_imported(globals.get("json").get()));
    globals.import_module_as("os", "os");
    globals.import_module_as("shutil", "shutil");
    globals.import_names("pathlib", {"Path"});
    globals.import_names("typing", {"ClassVar"});
    globals.import_names("velmora.migration.data_classes", {"MigrateOperation", "OperationTypes"});
    globals.set("FileMigrationWriter", build_writer_class());
    globals.set("__getattr__", glue::make_function(glue::spec<module_attribute>(), "__getattr__", module_name));
    globals.set("_format_exact", glue::make_function(glue::spec<format_exact>(), "_format_exact", module_name));
    globals.set("_read_values", glue::make_function(glue::spec<read_values>(), "_read_values", module_name));
    globals.set("_values_format", glue::check(PyLong_FromLong(scribe::values_format)));
    globals.set("_strictly_equal", glue::make_function(glue::spec<same_values>(), "_strictly_equal", module_name));
    globals.set("_json_literal", glue::make_function(glue::spec<json_literal>(), "_json_literal", module_name));
    globals.set("_json_text_limits",
                glue::make_function(glue::spec<json_text_limits>(), "_json_text_limits", module_name));
}

glue::ModuleDefinition definition(module_name,
                                  "The migration file writer: renders, formats and writes migration files.",
                                  fill_module);

}  // namespace revision_scribe

PyMODINIT_FUNC PyInit_revision_scribe() { return revision_scribe::definition.init(); }
