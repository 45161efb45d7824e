// call: attribute access, vectorcall with keywords, and small object operations.
#include "glue/call.hpp"

#include "glue/module.hpp"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace glue {

// Wraps CPython object operations so that their failures leave as C++ exceptions, with borrowed
// Arg views going in and, for new objects, an owning Ref coming out. Attribute, method and global
// names pass through one process-wide cache of interned strings, so a repeated name costs a
// pointer lookup instead of building a str. Both call forms lay out their arguments in a
// VectorcallFrame, which must live until the call returns. Globals resolves names in the running
// module's dict, and its import helpers bind what import_from and import_module return.
PyObject* interned(Name name) {
    // Keyed by the text's address, which a Name guarantees to stand for fixed contents. Never
    // destroyed: it holds references that must not be released after the interpreter finalised.
    static auto* cache = new std::unordered_map<const char*, PyObject*>();
    auto found = cache->find(name.text());
    if (found != cache->end()) return found->second;
    PyObject* text = PyUnicode_InternFromString(name.text());
    if (!text) throw_pending();
    try {
        // From here the cache owns the new reference, so callers receive a borrowed pointer and
        // must not release it.
        cache->emplace(name.text(), text);
    } catch (...) {
        // If emplace throws, nothing else holds the string, so its reference is dropped before the
        // exception goes on.
        Py_DECREF(text);
        throw;
    }
    return text;
}

PyObject* interned_copy(const std::string& name) {
    // The cache is bypassed because the address of a std::string's buffer can later hold other
    // text; the interpreter's own intern table matches by contents.
    PyObject* text = PyUnicode_InternFromString(name.c_str());
    if (!text) throw_pending();
    return text;
}

Ref getattr(Arg object, Name name) {
    return check(PyObject_GetAttr(object.get(), interned(name)));
}

void setattr(Arg object, Name name, Arg value) {
    check_status(PyObject_SetAttr(object.get(), interned(name), value.get()));
}

Ref getattr_optional(Arg object, Name name) {
    PyObject* found = PyObject_GetAttr(object.get(), interned(name));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
        // The error indicator has to be empty when null is returned, or a later PyErr_Occurred
        // test would blame the wrong operation.
        PyErr_Clear();
    }
    return Ref::steal(found);
}

bool hasattr_swallowing(Arg object, Name name) {
    PyObject* found = PyObject_GetAttr(object.get(), interned(name));
    if (!found) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(found);
    return true;
}

namespace {

// Lays out positional and keyword values for vectorcall, with one free slot in front so that a
// bound method can prepend its self without copying.
struct VectorcallFrame {
    // Holds borrowed pointers only: the objects behind the Args and Keywords must outlive the
    // frame.
    std::vector<PyObject*> stack;
    Ref keyword_names;
    size_t positional;

    VectorcallFrame(PyObject* first, Args args, Keywords keywords) {
        // The 2 covers the free slot and the optional first argument.
        stack.reserve(2 + args.size() + keywords.size());
        stack.push_back(nullptr);
        if (first) stack.push_back(first);
        for (const Arg& arg : args) stack.push_back(arg.get());
        // Counts first and args but not the free slot: with first and two args the stack holds 4
        // entries and positional is 3. It must be taken before keyword values are pushed, since
        // vectorcall excludes those from the count.
        positional = stack.size() - 1;
        if (keywords.size()) {
            // Without keywords the tuple stays null, which vectorcall reads as no keyword
            // arguments.
            keyword_names = check(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
            Py_ssize_t index = 0;
            for (const Keyword& keyword : keywords) {
                PyObject* name = interned(keyword.name);
                // PyTuple_SET_ITEM steals a reference while interned() only lends one, so the
                // tuple needs its own.
                Py_INCREF(name);
                PyTuple_SET_ITEM(keyword_names.get(), index++, name);
                // Values follow the positionals in the same order as their names in the tuple;
                // vectorcall pairs them by position.
                stack.push_back(keyword.value.get());
            }
        }
    }
    PyObject* const* arguments() const { return stack.data() + 1; }
    // The flag permits the callee to overwrite the entry just before arguments() for the duration
    // of the call, which is why stack[0] must exist.
    size_t nargsf() const { return positional | PY_VECTORCALL_ARGUMENTS_OFFSET; }
};

}  // namespace

Ref call(Arg callable, Args args, Keywords keywords) {
    VectorcallFrame frame(nullptr, args, keywords);
    return check(PyObject_Vectorcall(callable.get(), frame.arguments(), frame.nargsf(),
                                     frame.keyword_names.get()));
}

Ref call_method(Arg object, Name name, Args args, Keywords keywords) {
    // PyObject_VectorcallMethod expects the receiver as the first argument and includes it in the
    // count, so object goes in as first.
    VectorcallFrame frame(object.get(), args, keywords);
    return check(PyObject_VectorcallMethod(interned(name), frame.arguments(), frame.nargsf(),
                                           frame.keyword_names.get()));
}

Ref str(const char* text) { return check(PyUnicode_FromString(text)); }
Ref integer(long long value) { return check(PyLong_FromLongLong(value)); }
Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

bool truthy(Arg object) { return check_status(PyObject_IsTrue(object.get())) == 1; }

// op is one of the Py_LT to Py_GE codes. Identical objects count as equal without calling __eq__,
// so a NaN object compared with itself under Py_EQ gives true.
bool compare(Arg left, Arg right, int op) {
    return check_status(PyObject_RichCompareBool(left.get(), right.get(), op)) == 1;
}

bool equal(Arg left, Arg right) { return compare(left, right, Py_EQ); }

bool is_instance(Arg object, Arg type) {
    return check_status(PyObject_IsInstance(object.get(), type.get())) == 1;
}

Ref item(Arg container, Arg key) { return check(PyObject_GetItem(container.get(), key.get())); }
Ref item(Arg container, Name key) { return item(container, interned(key)); }

void set_item(Arg container, Arg key, Arg value) {
    check_status(PyObject_SetItem(container.get(), key.get(), value.get()));
}

Ref new_list() { return check(PyList_New(0)); }
void append(Arg list, Arg value) { check_status(PyList_Append(list.get(), value.get())); }
void require_instance(Arg value, Arg type, const char* described, const char* parameter) {
    if (is_instance(value, type)) return;
    // %U takes a str object, so the name is held in a Ref until raise has formatted the message.
    Ref type_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(value.get())), "__name__");
    raise(PyExc_TypeError, "%s must be %s, not %U", parameter, described, type_name.get());
}

Ref new_dict() { return check(PyDict_New()); }

Ref new_tuple(Args items) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t index = 0;
    for (const Arg& value : items) {
        // The tuple steals one reference per slot, and the Args only borrow theirs.
        Py_INCREF(value.get());
        PyTuple_SET_ITEM(tuple.get(), index++, value.get());
    }
    return tuple;
}

// For a dotted name this gives the submodule itself: "a.b" yields a.b, not the package a.
Ref import_module(const char* name) { return check(PyImport_ImportModule(name)); }

Ref import_from(const char* module, Name name) {
    // The `from module import name` form: the module is imported with the name in its fromlist.
    Ref fromlist = new_tuple({interned(name)});
    // Level 0 makes the import absolute. The non-empty fromlist makes "a.b" return a.b rather than
    // a, and lets a package load a submodule of that name.
    Ref imported = check(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
    PyObject* found = PyObject_GetAttr(imported.get(), interned(name));
    if (!found) {
        // Only a missing attribute becomes ImportError; other errors pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name.text(), module);
        }
        throw_pending();
    }
    return Ref::steal(found);
}

Iteration::Iteration(Arg iterable) : iterator_(check(PyObject_GetIter(iterable.get()))) {}

Iteration::Iterator::Iterator(PyObject* iterator, bool at_end) : iterator_(iterator), at_end_(at_end) {
    // The first element is fetched on construction, so an empty iterable is at its end before the
    // loop body could run.
    if (!at_end_) ++*this;
}

Iteration::Iterator& Iteration::Iterator::operator++() {
    // Null means either exhaustion or failure; only the error indicator tells them apart.
    current_ = Ref::steal(PyIter_Next(iterator_));
    if (!current_) {
        if (PyErr_Occurred()) throw_pending();
        at_end_ = true;
    }
    return *this;
}

// Iterators borrow the one Python iterator held by Iteration, so a second begin() continues where
// the first stopped.
Iteration::Iterator Iteration::begin() { return Iterator(iterator_.get(), false); }
Iteration::Iterator Iteration::end() { return Iterator(iterator_.get(), true); }

Ref Globals::get(Name name) const {
    PyObject* key = interned(name);
    PyObject* found = PyDict_GetItemWithError(running().dict, key);
    // A missing key gives null with no error set, and only then are the builtins tried; a failed
    // lookup goes straight to the throw below.
    if (!found && !PyErr_Occurred()) {
        found = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    }
    if (!found) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
        throw_pending();
    }
    return Ref::borrow(found);
}

void Globals::set(Name name, Arg value) const {
    check_status(PyDict_SetItem(running().dict, interned(name), value.get()));
}

void Globals::import_names(const char* module, std::initializer_list<Name> names) const {
    // Names are bound one by one, so those before a failing import stay bound.
    for (Name name : names) set(name, import_from(module, name));
}

void Globals::import_module_as(const char* module, Name bound_name) const {
    set(bound_name, import_module(module));
}

}  // namespace glue
