// class_builder: the class statement's steps, from C++: prepare, fill the namespace, call the metaclass.
#include "glue/class_builder.hpp"

namespace glue {

// Gathers a class's name, module, bases and members, then creates the class in build(). The
// chained calls turn each FunctionSpec into a function object, wrap it where needed and append it
// to members_, whose order becomes the order of the namespace. Nothing reaches a metaclass until
// build() replays that list.
ClassBuilder::ClassBuilder(std::string name, std::string module, Args bases)
    : name_(std::move(name)), module_(std::move(module)), bases_(new_tuple(bases)) {}

ClassBuilder ClassBuilder::over(std::string name, std::string module, Arg bases) {
    ClassBuilder builder(std::move(name), std::move(module));
    // Replaces the empty tuple left by the constructor, since build() passes bases_ to the
    // metaclass, which needs a real tuple.
    builder.bases_ = check(PySequence_Tuple(bases.get()));
    return builder;
}

ClassBuilder& ClassBuilder::doc(const char* text) { return member("__doc__", str(text)); }

ClassBuilder& ClassBuilder::attribute(const char* name, Ref value) { return member(name, std::move(value)); }

ClassBuilder& ClassBuilder::annotation(const char* name, Ref type) {
    // The dict joins members_ once, at the first annotation; later calls fill that same dict in
    // place, so __annotations__ keeps its first position.
    if (!annotations_) {
        annotations_ = new_dict();
        member("__annotations__", annotations_);
    }
    set_item(annotations_, str(name), type);
    return *this;
}

Ref ClassBuilder::function(FunctionSpec spec) const {
    // Built before spec is moved away: "run" in class "Job" gives "Job.run".
    std::string qualname = name_ + "." + spec.name;
    return make_function(std::move(spec), qualname, module_);
}

ClassBuilder& ClassBuilder::method(FunctionSpec spec) {
    // Copied first, because spec is given up by the move on the next line.
    std::string name = spec.name;
    members_.emplace_back(name, function(std::move(spec)));
    return *this;
}

ClassBuilder& ClassBuilder::class_method(FunctionSpec spec) {
    std::string name = spec.name;
    Ref wrapped = check(PyClassMethod_New(function(std::move(spec)).get()));
    members_.emplace_back(name, std::move(wrapped));
    return *this;
}

ClassBuilder& ClassBuilder::static_method(FunctionSpec spec) {
    std::string name = spec.name;
    Ref wrapped = check(PyStaticMethod_New(function(std::move(spec)).get()));
    members_.emplace_back(name, std::move(wrapped));
    return *this;
}

ClassBuilder& ClassBuilder::property(FunctionSpec getter) {
    std::string name = getter.name;
    // property() receives only the getter, so assigning to or deleting the attribute raises
    // AttributeError.
    Ref property_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyProperty_Type));
    // property() takes the getter's __doc__ as its own.
    Ref wrapped = call(property_type, {function(std::move(getter))});
    members_.emplace_back(name, std::move(wrapped));
    return *this;
}

ClassBuilder& ClassBuilder::decorated_method(FunctionSpec spec, Ref decorator) {
    std::string name = spec.name;
    // The decorator runs now, not in build(), so it sees a plain function and its exceptions
    // surface here.
    Ref wrapped = call(decorator, {function(std::move(spec))});
    members_.emplace_back(name, std::move(wrapped));
    return *this;
}

ClassBuilder& ClassBuilder::member(const char* name, Ref value) {
    // A repeated name is appended, not replaced; build() sets both in turn, so in an ordinary dict
    // namespace the later value wins.
    members_.emplace_back(name, std::move(value));
    return *this;
}

// types.prepare_class picks the metaclass as a class statement does (the most derived metaclass of
// the bases, or a metaclass conflict) and calls its __prepare__; the namespace is filled only
// then, and the metaclass called last.
Ref ClassBuilder::build() {
    Ref name = str(name_.c_str());
    Ref prepared = call_method(import_module("types"), "prepare_class", {name, bases_});
    // prepare_class returns (metaclass, namespace, keywords); the last is not needed, as no class
    // keywords are passed in.
    Ref metaclass = item(prepared, integer(0));
    Ref namespace_ = item(prepared, integer(1));

    // Set ahead of the members, so a member with the same name can override it.
    set_item(namespace_, interned("__module__"), str(module_.c_str()));
    set_item(namespace_, interned("__qualname__"), name);
    for (const auto& [member_name, value] : members_) {
        // Goes through the namespace's own item assignment, as __prepare__ may return a mapping
        // that is not a plain dict.
        set_item(namespace_, str(member_name.c_str()), value);
    }
    return call(metaclass, {name, bases_, namespace_});
}

}  // namespace glue
