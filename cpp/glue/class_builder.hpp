// class_builder: builds an ordinary Python class from C++ bodies. It prepares the class as a class
// statement does (types.prepare_class: the metaclass of the bases and its __prepare__), fills the
// namespace in declaration order and only then calls the metaclass, so that metaclasses such as
// ABCMeta see the complete namespace.
#pragma once

#include "glue/function.hpp"

#include <string>
#include <utility>
#include <vector>

namespace glue {

class ClassBuilder {
public:
    ClassBuilder(std::string name, std::string module, Args bases = {});
    // A class over bases known only at run time (any sequence of classes).
    static ClassBuilder over(std::string name, std::string module, Arg bases);

    ClassBuilder& doc(const char* text);
    ClassBuilder& attribute(const char* name, Ref value);
    // Records a declared type in __annotations__ (the value is usually a type object).
    ClassBuilder& annotation(const char* name, Ref type);
    ClassBuilder& method(FunctionSpec spec);
    ClassBuilder& class_method(FunctionSpec spec);
    ClassBuilder& static_method(FunctionSpec spec);
    // A read-only property; the getter takes the instance.
    ClassBuilder& property(FunctionSpec getter);
    // A method passed through a decorator (decorator(function)); the result stands in the
    // namespace under the method's name.
    ClassBuilder& decorated_method(FunctionSpec spec, Ref decorator);
    // Any ready-made value under a name (for instance a function object already built).
    ClassBuilder& member(const char* name, Ref value);

    // Makes a function object whose qualname is Class.name, for use before the class exists.
    Ref function(FunctionSpec spec) const;

    Ref build();

private:
    std::string name_;
    std::string module_;
    Ref bases_;
    std::vector<std::pair<std::string, Ref>> members_;
    Ref annotations_;
};

}  // namespace glue
