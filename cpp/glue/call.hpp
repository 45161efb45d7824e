// call: attribute access, calls with positional and keyword arguments (vectorcall), and the
// handful of object operations (truth, equality, iteration, imports) that bodies read with.
#pragma once

#include "glue/error.hpp"
#include "glue/ref.hpp"

#include <cstddef>
#include <initializer_list>
#include <string>

namespace glue {

// A borrowed view of an argument: built from a Ref or from a borrowed pointer.
class Arg {
public:
    Arg(const Ref& ref) noexcept : object_(ref.get()) {}  // NOLINT: implicit by design
    Arg(PyObject* object) noexcept : object_(object) {}   // NOLINT: implicit by design
    PyObject* get() const noexcept { return object_; }

private:
    PyObject* object_;
};

// A name known when the program is compiled: a string literal, or another constant array whose
// contents are fixed at compile time. The constructor runs at compile time and reads every
// character, so a buffer that may change (or one whose address is not constant) does not
// compile; the address of the text therefore stands for its contents for the process's lifetime,
// which is what lets interned() cache by it.
class Name {
public:
    template <std::size_t Size>
    consteval Name(const char (&text)[Size]) : text_(text) {  // NOLINT: implicit by design
        for (std::size_t index = 0; index + 1 < Size; ++index) {
            if (text[index] == '\0') throw "a name holds no NUL character";
        }
        if (text[Size - 1] != '\0') throw "a name is NUL-terminated";
    }
    const char* text() const noexcept { return text_; }

private:
    const char* text_;
};

struct Keyword {
    Name name;
    Arg value;
};

using Args = std::initializer_list<Arg>;
using Keywords = std::initializer_list<Keyword>;

// The interned str of a name (a borrowed reference). Interned strings live as long as the
// process, so one cache serves every module and every import of it.
PyObject* interned(Name name);
// An interned str for a name held elsewhere (a new reference, kept for the process's lifetime).
PyObject* interned_copy(const std::string& name);

Ref getattr(Arg object, Name name);
void setattr(Arg object, Name name, Arg value);
// True when the attribute lookup succeeds; any failure of the lookup counts as absent.
bool hasattr_swallowing(Arg object, Name name);

// The attribute, or null when it is absent (only AttributeError counts as absent).
Ref getattr_optional(Arg object, Name name);

Ref call(Arg callable, Args args = {}, Keywords keywords = {});
// object.name(*args, **keywords), looked up as a method call would be.
Ref call_method(Arg object, Name name, Args args = {}, Keywords keywords = {});

Ref str(const char* text);
Ref integer(long long value);
Ref boolean(bool value);
bool truthy(Arg object);
bool equal(Arg left, Arg right);
bool compare(Arg left, Arg right, int op);
bool is_instance(Arg object, Arg type);
// The type check of an operation's argument, made before any effect: raises
// "TypeError: <parameter> must be <described>, not <type name>" ("operations must be a list, not
// tuple") unless value is an instance of type.
void require_instance(Arg value, Arg type, const char* described, const char* parameter);
Ref item(Arg container, Arg key);
Ref item(Arg container, Name key);
void set_item(Arg container, Arg key, Arg value);
Ref new_list();
void append(Arg list, Arg value);
Ref new_dict();
Ref new_tuple(Args items);

Ref import_module(const char* name);
Ref import_from(const char* module, Name name);

// Iterates any iterable: for (Ref item : iterate(object)) { ... }
class Iteration {
public:
    explicit Iteration(Arg iterable);
    class Iterator {
    public:
        Iterator(PyObject* iterator, bool at_end);
        const Ref& operator*() const noexcept { return current_; }
        Iterator& operator++();
        bool operator!=(const Iterator& other) const noexcept { return at_end_ != other.at_end_; }

    private:
        PyObject* iterator_;
        Ref current_;
        bool at_end_;
    };
    Iterator begin();
    Iterator end();

private:
    Ref iterator_;
};
inline Iteration iterate(Arg iterable) { return Iteration(iterable); }

// The namespace names are looked up in at call time, the way Python code looks up its globals:
// the dict of the module whose native function runs now (glue/module.hpp), then the builtins. It
// keeps nothing itself, so one accessor serves every import of a module.
class Globals {
public:
    Ref get(Name name) const;         // raises NameError like Python
    void set(Name name, Arg value) const;
    // from module import name, ... into this namespace, at load time.
    void import_names(const char* module, std::initializer_list<Name> names) const;
    // import module (bound under its top-level name, as `import json` does for a plain name).
    void import_module_as(const char* module, Name bound_name) const;
};

}  // namespace glue
