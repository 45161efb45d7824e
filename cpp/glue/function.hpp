// function: the Python function type for C++ bodies. Its objects behave like plain Python
// functions: vectorcall with CPython's argument binding and wording, a method descriptor that
// binds into a real bound method, a __dict__ holding __name__, __qualname__, __module__,
// __doc__ and the text signature, and __signature__ for inspect.
#pragma once

#include "glue/call.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace glue {

enum class ParameterKind { PositionalOrKeyword, KeywordOnly };

struct Parameter {
    std::string name;
    ParameterKind kind = ParameterKind::PositionalOrKeyword;
    Ref default_value;       // null: required
    std::string annotation;  // shown by inspect.signature; empty: none

    static Parameter required(std::string name, std::string annotation = {}) {
        return {std::move(name), ParameterKind::PositionalOrKeyword, Ref(), std::move(annotation)};
    }
    static Parameter optional(std::string name, Ref default_value, std::string annotation = {}) {
        return {std::move(name), ParameterKind::PositionalOrKeyword, std::move(default_value),
                std::move(annotation)};
    }
    static Parameter keyword_only(std::string name, Ref default_value, std::string annotation = {}) {
        return {std::move(name), ParameterKind::KeywordOnly, std::move(default_value),
                std::move(annotation)};
    }
};

// The bound arguments of one call, in parameter order; every slot is filled (defaults included)
// and borrowed for the duration of the call.
class Arguments {
public:
    Arguments(PyObject* function, PyObject* const* slots, size_t count) noexcept
        : function_(function), slots_(slots), count_(count) {}
    PyObject* operator[](size_t index) const noexcept { return slots_[index]; }
    size_t size() const noexcept { return count_; }
    PyObject* const* data() const noexcept { return slots_; }
    PyObject* function() const noexcept { return function_; }  // the function object called

private:
    PyObject* function_;
    PyObject* const* slots_;
    size_t count_;
};

using Body = Ref (*)(const Arguments& arguments);

struct FunctionSpec {
    std::string name;
    std::vector<Parameter> parameters;
    Body body;
    const char* doc = nullptr;
    std::string return_annotation = {};
    bool coroutine = false;  // marked with inspect.markcoroutinefunction when made
};

// ---------------------------------------------------------------------------------------------
// Declarations beside bodies. An operation declares its name, parameters, docstring and return
// annotation in a constant right above its body, and the body takes ArgumentsOf that
// declaration and unpacks them by name:
//
//     constexpr auto is_applied_declaration = glue::declare(
//         "_is_migration_applied",
//         glue::parameters(glue::required("self"), glue::required("migration", "MigrationFile")),
//         "Tells whether ...", "bool");
//     Ref is_applied(glue::ArgumentsOf<is_applied_declaration> arguments) {
//         auto [self, migration] = arguments.unpack<2>();
//
// unpack's count is checked against the declaration when the module is compiled, and
// glue::spec<is_applied>() makes the FunctionSpec from the body alone, so a body cannot be
// registered under another declaration than its own.

// What makes a default value, called when the function object is made (a default is a Python
// object and cannot be a compile-time constant).
using MakeDefault = Ref (*)();

struct Declared {
    const char* name;
    ParameterKind kind;
    MakeDefault default_value;  // null: required
    const char* annotation;
};

constexpr Declared required(const char* name, const char* annotation = "") {
    return {name, ParameterKind::PositionalOrKeyword, nullptr, annotation};
}
constexpr Declared optional(const char* name, MakeDefault default_value, const char* annotation = "") {
    return {name, ParameterKind::PositionalOrKeyword, default_value, annotation};
}
// A keyword-only parameter; without a default it is a required one.
constexpr Declared keyword_only(const char* name, MakeDefault default_value, const char* annotation = "") {
    return {name, ParameterKind::KeywordOnly, default_value, annotation};
}

inline Ref default_none() { return none(); }
inline Ref default_false() { return Ref::borrow(Py_False); }

template <std::size_t Count>
struct Declaration {
    const char* name;
    std::array<Declared, Count> parameters;
    const char* doc;
    const char* return_annotation;

    static constexpr std::size_t size() noexcept { return Count; }
};

template <class... Parameters>
constexpr std::array<Declared, sizeof...(Parameters)> parameters(Parameters... declared) {
    return {declared...};
}

template <std::size_t Count>
constexpr Declaration<Count> declare(const char* name, std::array<Declared, Count> declared, const char* doc,
                                     const char* return_annotation = "") {
    return {name, declared, doc, return_annotation};
}

// The bound arguments of a call to the operation declared by Declared_.
template <const auto& Declared_>
class ArgumentsOf : public Arguments {
public:
    explicit ArgumentsOf(const Arguments& arguments) noexcept : Arguments(arguments) {}

    // Every argument, in declaration order, for a structured binding that names them.
    template <std::size_t Count>
    std::array<PyObject*, Count> unpack() const noexcept {
        static_assert(Count == Declared_.size(), "unpack names every declared parameter, no more and no fewer");
        std::array<PyObject*, Count> unpacked{};
        for (std::size_t index = 0; index < Count; ++index) unpacked[index] = (*this)[index];
        return unpacked;
    }
};

// The FunctionSpec of a declaration, with the body that runs it; the defaults are made now.
template <std::size_t Count>
FunctionSpec spec_of(const Declaration<Count>& declaration, Body body, bool coroutine = false) {
    std::vector<Parameter> made;
    made.reserve(Count);
    for (const Declared& parameter : declaration.parameters) {
        made.push_back({parameter.name, parameter.kind,
                        parameter.default_value ? parameter.default_value() : Ref(), parameter.annotation});
    }
    return {declaration.name, std::move(made), body, declaration.doc, declaration.return_annotation, coroutine};
}

template <class Function>
struct PlainBody;
template <const auto& Declared_>
struct PlainBody<Ref (*)(ArgumentsOf<Declared_>)> {
    static constexpr const auto& declaration = Declared_;
};

// The FunctionSpec of a plain body (Ref body(ArgumentsOf<declaration>)), from its own declaration.
template <auto Function>
FunctionSpec spec() {
    using Traits = PlainBody<decltype(Function)>;
    return spec_of(Traits::declaration, [](const Arguments& arguments) -> Ref {
        return Function(ArgumentsOf<Traits::declaration>(arguments));
    });
}

// Makes a function object of the module whose code runs now (glue/module.hpp): its body reads
// names from that module's dict. qualname is the dotted name inside the module (Class.method).
Ref make_function(FunctionSpec spec, const std::string& qualname, const std::string& module);

// The type of one module's function objects (made when the module is executed).
Ref make_function_type(PyObject* module);

// The dict a function object reads names from (borrowed).
PyObject* function_globals(PyObject* function);

// The __qualname__ of a function object made here (for messages and coroutine names).
Ref function_qualname(PyObject* function);
Ref function_name(PyObject* function);

}  // namespace glue
