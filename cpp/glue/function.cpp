// function: a function type whose body is C++ and whose behaviour is a plain Python function's.
#include "glue/function.hpp"

#include "glue/coroutine.hpp"
#include "glue/module.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace glue {
namespace {

// Turns a native body plus its declared parameters into a callable Python object. make_function
// fills this record once, and after that the code here only reads it: function_vectorcall binds
// each call's arguments against it, then runs the body, while the repr, signature and error
// messages draw on it too. One index serves throughout: names[i], spec.parameters[i] and slot i of
// a call all describe the same parameter, so the vectors must stay equally long and in declaration
// order.
struct FunctionData {
    FunctionSpec spec;
    std::string qualname;
    // Length of the leading run of parameters that are not keyword-only. For (a, b=2, *,
    // flag=False) it is 2, so indexes 0 and 1 may be filled by position.
    size_t positional_count = 0;
    std::vector<PyObject*> names;  // interned parameter names, kept for the process's lifetime
};

// PyObject_HEAD must stay first, since as_function and the interpreter view the same memory as two
// types.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Owned; null once function_clear has run, so readers must test it first.
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* globals;  // the dict of the module that made the function, where its body reads names
    // Owned through a raw pointer: make_function releases it into the object and function_dealloc
    // deletes it.
    FunctionData* data;
};

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// A name of the function for messages and for the coroutines it makes: the str in its __dict__,
// or, where user code has removed that entry or stored something else under it, the name the
// function was made with. A message never formats a value it has not checked to be a str.
Ref name_entry(PyObject* function, Name key, const std::string& made_with) {
    // The lookup gives a borrowed reference, so a str that is found gets a reference of its own
    // and outlives a later change to the dict. A null result means either a missing key or a
    // failed lookup, and only the error indicator tells them apart.
    PyObject* dict = as_function(function)->dict;
    PyObject* found = dict ? PyDict_GetItemWithError(dict, interned(key)) : nullptr;
    if (found && PyUnicode_Check(found)) return Ref::borrow(found);
    if (!found && PyErr_Occurred()) throw_pending();
    return str(made_with.c_str());
}

Ref qualname_of(PyObject* function) {
    return name_entry(function, "__qualname__", as_function(function)->data->qualname);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the way CPython lists missing arguments.
Ref quoted_list(const std::vector<std::string>& names) {
    std::string text;
    for (size_t index = 0; index < names.size(); ++index) {
        if (index) text += names.size() == 2 ? " and " : (index + 1 == names.size() ? ", and " : ", ");
        text += "'" + names[index] + "'";
    }
    return str(text.c_str());
}

// Two missing names a and b give "f() missing 2 required positional arguments: 'a' and 'b'".
[[noreturn]] void raise_missing(PyObject* function, const std::vector<std::string>& names,
                                const char* kind) {
    Ref listed = quoted_list(names);
    raise(PyExc_TypeError, "%U() missing %zu required %s argument%s: %U", qualname_of(function).get(),
          names.size(), kind, names.size() == 1 ? "" : "s", listed.get());
}

// The accepted count becomes a range when some positional parameters have defaults: with 3
// positional parameters, 2 of them defaulted, and 4 values given, the text is "takes from 1 to 3
// positional arguments but 4 were given". With one parameter, given 2 and keyword_only_given 1, it
// is "takes 1 positional argument but 2 positional arguments (and 1 keyword-only argument) were
// given".
[[noreturn]] void raise_too_many_positional(PyObject* function, const FunctionData& data, size_t given,
                                            size_t keyword_only_given) {
    size_t with_default = 0;
    for (size_t index = 0; index < data.positional_count; ++index) {
        if (data.spec.parameters[index].default_value) ++with_default;
    }
    Ref accepted = with_default
                       ? check(PyUnicode_FromFormat("from %zu to %zu", data.positional_count - with_default,
                                                    data.positional_count))
                       : check(PyUnicode_FromFormat("%zu", data.positional_count));
    bool plural = with_default || data.positional_count != 1;
    Ref keyword_only = keyword_only_given
                           ? check(PyUnicode_FromFormat(" positional argument%s (and %zu keyword-only argument%s)",
                                                        given != 1 ? "s" : "", keyword_only_given,
                                                        keyword_only_given != 1 ? "s" : ""))
                           : str("");
    raise(PyExc_TypeError, "%U() takes %U positional argument%s but %zu%U %s given", qualname_of(function).get(),
          accepted.get(), plural ? "s" : "", given, keyword_only.get(),
          given == 1 && !keyword_only_given ? "was" : "were");
}

// Returns the parameter's index, or names.size() when nothing matches. The first pass compares
// pointers only, which settles the usual case of an interned keyword cheaply; the second compares
// text, for an equal str that is a different object.
size_t find_parameter(const FunctionData& data, PyObject* name) {
    for (size_t index = 0; index < data.names.size(); ++index) {
        if (data.names[index] == name) return index;
    }
    for (size_t index = 0; index < data.names.size(); ++index) {
        int compared = PyUnicode_Compare(data.names[index], name);
        // PyUnicode_Compare returns -1 both for "less than" and for failure, so the error
        // indicator has to decide.
        if (compared == -1 && PyErr_Occurred()) throw_pending();
        if (compared == 0) return index;
    }
    return data.names.size();
}

// Binds a call in four steps: keywords, positionals, defaults, then the body. For (a, b=2, *,
// flag=False) called as f(1, flag=True), given is 1, flag takes args[1] into slot 2, a takes
// args[0] into slot 0, and slot 1 gets the default 2. Any C++ exception on the way becomes the
// pending Python error and null is returned.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        RunningScope running(as_function(self)->globals, &state_of(self));
        const FunctionData& data = *as_function(self)->data;
        const size_t parameter_count = data.spec.parameters.size();
        // nargsf can carry a flag bit beside the count, so it must be decoded before it is used as
        // a number.
        const size_t given = PyVectorcall_NARGS(nargsf);
        const size_t keyword_count = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;

        // Borrowed pointers, null meaning not yet bound. The caller keeps the arguments alive
        // during the call, and the spec holds the defaults.
        std::vector<PyObject*> slots(parameter_count, nullptr);

        // Keywords first, so that an excess of positionals can report keyword-only ones given.
        size_t keyword_only_given = 0;
        for (size_t index = 0; index < keyword_count; ++index) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, index);
            size_t found = find_parameter(data, name);
            if (found == parameter_count) {
                raise(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname_of(self).get(),
                      name);
            }
            if (found < given) {
                raise(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname_of(self).get(),
                      name);
            }
            if (data.spec.parameters[found].kind == ParameterKind::KeywordOnly) ++keyword_only_given;
            // Keyword values follow the positional ones in args, in the order of kwnames: with 2
            // positionals, the first keyword's value is args[2].
            slots[found] = args[given + index];
        }
        // This check must come before the copy, which would otherwise write past the end of slots
        // when more values are given than there are parameters.
        if (given > data.positional_count) raise_too_many_positional(self, data, given, keyword_only_given);
        std::copy(args, args + given, slots.begin());

        // Names are collected rather than raised one at a time, so a single error lists them all;
        // when both kinds are missing, the positional ones are reported.
        std::vector<std::string> missing_positional;
        std::vector<std::string> missing_keyword_only;
        for (size_t index = 0; index < parameter_count; ++index) {
            if (slots[index]) continue;
            const Parameter& parameter = data.spec.parameters[index];
            if (parameter.default_value) {
                slots[index] = parameter.default_value.get();
            } else if (parameter.kind == ParameterKind::KeywordOnly) {
                missing_keyword_only.push_back(parameter.name);
            } else {
                missing_positional.push_back(parameter.name);
            }
        }
        if (!missing_positional.empty()) raise_missing(self, missing_positional, "positional");
        if (!missing_keyword_only.empty()) raise_missing(self, missing_keyword_only, "keyword-only");

        return data.spec.body(Arguments(self, slots.data(), parameter_count)).release();
    });
}

// Gives attribute access through an instance a bound method, as with a Python function; access
// through the class passes no instance and gets the function itself.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

PyObject* function_repr(PyObject* self) {
    return guarded([&]() -> PyObject* {
        return PyUnicode_FromFormat("<function %U at %p>", qualname_of(self).get(), self);
    });
}

// Builds a fresh inspect.Signature on every read. Annotations are passed as strings, and an absent
// annotation or default becomes Parameter.empty, which keeps "no default" distinct from a default
// of None.
PyObject* function_signature(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const FunctionData& data = *as_function(self)->data;
        Ref inspect = import_module("inspect");
        Ref parameter_type = getattr(inspect, "Parameter");
        Ref empty = getattr(parameter_type, "empty");
        Ref parameters = new_list();
        for (const Parameter& parameter : data.spec.parameters) {
            Ref kind = getattr(parameter_type, parameter.kind == ParameterKind::KeywordOnly
                                                   ? Name("KEYWORD_ONLY")
                                                   : Name("POSITIONAL_OR_KEYWORD"));
            Ref annotation = parameter.annotation.empty() ? empty : str(parameter.annotation.c_str());
            Ref value = call(parameter_type, {str(parameter.name.c_str()), kind},
                             {{"default", parameter.default_value ? parameter.default_value : empty},
                              {"annotation", annotation}});
            append(parameters, value);
        }
        Ref returned = data.spec.return_annotation.empty() ? empty : str(data.spec.return_annotation.c_str());
        return call(getattr(inspect, "Signature"), {parameters}, {{"return_annotation", returned}}).release();
    });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_function(self)->dict);
    Py_VISIT(as_function(self)->globals);
    return 0;
}

// Only the dict is dropped. globals stays because function_vectorcall still needs it if the
// function is called after being cleared, and name_entry copes with a null dict.
int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

// Untracking comes first, so the collector cannot visit a half-dismantled object. The type is read
// before the memory is freed because its reference is given up last.
void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* function = as_function(self);
    if (function->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(function->dict);
    Py_CLEAR(function->globals);
    delete function->data;
    PyObject_GC_Del(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// __name__ and __qualname__ are kept in the __dict__ (where inspect and functools look) and, as
// on a Python function, can only be set to a str and never deleted.
int set_name_entry(PyObject* self, PyObject* value, Name key, const char* message) {
    // A null value is how Python asks for deletion, so it is refused with the same message as a
    // non-str. The dict is made again if it has been cleared.
    return guarded([&]() -> int {
        if (!value || !PyUnicode_Check(value)) raise(PyExc_TypeError, "%s", message);
        if (!as_function(self)->dict) as_function(self)->dict = check(PyDict_New()).release();
        return check_status(PyDict_SetItem(as_function(self)->dict, interned(key), value));
    });
}

PyObject* function_get_name(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return function_name(self).release(); });
}

int function_set_name(PyObject* self, PyObject* value, void*) {
    return set_name_entry(self, value, "__name__", "__name__ must be set to a string object");
}

PyObject* function_get_qualname(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return qualname_of(self).release(); });
}

int function_set_qualname(PyObject* self, PyObject* value, void*) {
    return set_name_entry(self, value, "__qualname__", "__qualname__ must be set to a string object");
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__signature__", function_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// These special names are read when the type is created and tell the interpreter where each
// instance keeps its dict, weak references and vectorcall pointer.
PyMemberDef function_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Py_tp_call is PyVectorcall_Call, so calls arriving as a tuple and dict end in
// function_vectorcall too, and binding has a single implementation.
PyType_Slot function_slots[] = {
    {Py_tp_doc, const_cast<char*>("A function whose body is native code.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(PyObject_GenericGetAttr)},
    {Py_tp_setattro, reinterpret_cast<void*>(PyObject_GenericSetAttr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.f(x) without making a bound method,
// passing obj as the first positional; function_get must therefore keep to plain method binding.
// Instantiation from Python is disallowed because only make_function fills in the fields.
PyType_Spec function_spec = {
    "velmora.migration.native_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// The parameter list as __text_signature__ holds it, "(self, b=2, *, flag=False)": each default
// written as its repr, a "*" before the first keyword-only parameter.
std::string text_signature(const FunctionSpec& spec) {
    std::string text = "(";
    bool keyword_only_marked = false;
    for (size_t index = 0; index < spec.parameters.size(); ++index) {
        const Parameter& parameter = spec.parameters[index];
        if (index) text += ", ";
        // The marker is written once, even when the first parameter is keyword-only: "(*,
        // flag=False)".
        if (parameter.kind == ParameterKind::KeywordOnly && !keyword_only_marked) {
            text += "*, ";
            keyword_only_marked = true;
        }
        text += parameter.name;
        if (parameter.default_value) {
            Ref shown = check(PyObject_Repr(parameter.default_value.get()));
            // The buffer belongs to shown, so it is copied into text before shown goes out of
            // scope.
            const char* utf8 = PyUnicode_AsUTF8(shown.get());
            if (!utf8) throw_pending();
            text += "=";
            text += utf8;
        }
    }
    return text + ")";
}

}  // namespace

Ref make_function_type(PyObject* module) {
    return check(PyType_FromModuleAndSpec(module, &function_spec, nullptr));
}

Ref make_function(FunctionSpec spec, const std::string& qualname, const std::string& module) {
    // A function belongs to the module whose code makes it: it reads names from that module's dict.
    const Running& maker = running();
    // The type comes from the running module's state, so make_function must be called while that
    // module's code is running.
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(maker.state->function_type.get());
    if (!type) raise(PyExc_SystemError, "%s: the module making it is being torn down", qualname.c_str());
    auto data = std::make_unique<FunctionData>();
    bool keyword_only_seen = false;
    for (const Parameter& parameter : spec.parameters) {
        if (parameter.kind == ParameterKind::KeywordOnly) {
            keyword_only_seen = true;
        } else if (keyword_only_seen) {
            // Positional parameters must form a prefix: function_vectorcall copies positional
            // values to slots from index 0 and checks them against positional_count alone.
            raise(PyExc_SystemError, "%s: positional parameter after keyword-only ones", qualname.c_str());
        } else {
            ++data->positional_count;
        }
        data->names.push_back(interned_copy(parameter.name));
    }

    Ref dict = new_dict();
    set_item(dict, interned("__name__"), str(spec.name.c_str()));
    set_item(dict, interned("__qualname__"), str(qualname.c_str()));
    set_item(dict, interned("__module__"), str(module.c_str()));
    set_item(dict, interned("__doc__"), spec.doc ? str(spec.doc) : none());
    // text_signature reads spec, so this has to happen before spec is moved into data below.
    set_item(dict, interned("__text_signature__"), str(text_signature(spec).c_str()));

    // The new object's own fields start uninitialised, so each is set before PyObject_GC_Track
    // lets the collector traverse it.
    FunctionObject* function = PyObject_GC_New(FunctionObject, type);
    if (!function) throw_pending();
    function->vectorcall = function_vectorcall;
    function->dict = dict.release();
    function->weakrefs = nullptr;
    function->globals = Py_NewRef(maker.dict);
    data->qualname = qualname;
    data->spec = std::move(spec);
    function->data = data.release();
    PyObject_GC_Track(function);
    // From here the Ref owns the object, so a failure while marking it frees it through
    // function_dealloc.
    Ref made = Ref::steal(reinterpret_cast<PyObject*>(function));
    // The flag is read from the stored spec because the parameter has been moved from. Marking
    // sets an attribute, so it needs the finished object with its dict.
    if (function->data->spec.coroutine) return mark_coroutine_function(std::move(made));
    return made;
}

Ref function_qualname(PyObject* function) { return qualname_of(function); }

// Returns a borrowed reference, valid while the function lives.
PyObject* function_globals(PyObject* function) { return as_function(function)->globals; }

Ref function_name(PyObject* function) {
    return name_entry(function, "__name__", as_function(function)->data->spec.name);
}

}  // namespace glue
