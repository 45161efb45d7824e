// function: the Python function type for C++ bodies. Its objects behave like plain Python
// functions: vectorcall with CPython's argument binding and wording, a method descriptor that
// binds into a real bound method, a __dict__ holding __name__, __qualname__, __module__,
// __doc__ and the text signature, and __signature__ for inspect.
#pragma once

#include "glue/call.hpp"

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
};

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
