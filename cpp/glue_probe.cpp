// glue_probe: a test-only module that exercises the glue layer on its own, so that its faults show
// apart from any real module's.
#include "glue/class_builder.hpp"
#include "glue/coroutine.hpp"
#include "glue/module.hpp"

namespace glue_probe {

using glue::Arguments;
using glue::Parameter;
using glue::Ref;

// Gives tests Python classes whose results show how the glue bound, dispatched or awaited a call.
// When the module is executed, fill_module imports the abc names, then build assembles the classes
// from the bodies above it and stores them through globals. Plain covers the kinds of method,
// AbstractDerived an abstract class, and the two twin classes run the same template bodies in a
// synchronous and an asynchronous mode. make_class builds a further class on each call.
constexpr const char* module_name = "velmora.migration._glue_probe";
glue::Globals globals;

// Echoes the bound arguments as a tuple, so tests can see how a call was bound.
Ref echo(const Arguments& arguments) {
    Ref tuple = glue::check(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
    for (size_t index = 0; index < arguments.size(); ++index) {
        // The slots are borrowed and PyTuple_SET_ITEM takes over a reference, so each item needs a
        // new one; without it the tuple would later release references it never owned.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), Py_NewRef(arguments[index]));
    }
    return tuple;
}

// Reaches hook by name on the object instead of calling the C++ body directly, so an override in a
// subclass is the one that runs; "base" in the result shows that it was not overridden.
Ref call_through_self(const Arguments& arguments) {
    return glue::call_method(arguments[0], "hook", {arguments[1]});
}

Ref hook(const Arguments& arguments) { return glue::new_tuple({glue::str("base"), arguments[1]}); }

Ref abstract_method(const Arguments&) { return glue::none(); }

// Sums the values of its items; the asynchronous twin awaits every item first.
constexpr auto total_declaration =
    glue::declare("total", glue::parameters(glue::required("items")), nullptr);
// For [1, 2, 3] the sum goes 0, 1, 3, 6; with no items it stays 0.
template <class Mode>
glue::Task<Mode> total(Mode mode, glue::ArgumentsOf<total_declaration> arguments) {
    auto [items] = arguments.unpack<1>();
    Ref sum = glue::integer(0);
    for (Ref item : glue::iterate(items)) {
        Ref value = co_await mode.wait(item);
        sum = glue::check(PyNumber_Add(sum.get(), value.get()));
    }
    co_return sum;
}

// Awaits its argument, then raises what the callback raises.
constexpr auto await_then_call_declaration = glue::declare(
    "await_then_call", glue::parameters(glue::required("awaitable"), glue::required("callback")), nullptr);
template <class Mode>
glue::Task<Mode> await_then_call(Mode mode, glue::ArgumentsOf<await_then_call_declaration> arguments) {
    auto [awaitable, callback] = arguments.unpack<2>();
    // unpack yields borrowed pointers and wait is given an owning Ref, hence the added reference.
    // The callback is called only after this wait has succeeded.
    Ref awaited = co_await mode.wait(Ref::borrow(awaitable));
    co_return glue::call(callback, {awaited});
}

std::vector<Parameter> echo_parameters() {
    // Called on an object as echo(1, needed=5), this binds (self, 1, 2, False, 5). The null Ref
    // makes needed required although it follows parameters with defaults, which Python allows for
    // keyword-only ones.
    return {Parameter::required("self"), Parameter::required("a", "int"),
            Parameter::optional("b", glue::integer(2)), Parameter::keyword_only("flag", glue::boolean(false)),
            Parameter::keyword_only("needed", Ref())};
}

// Builds a class "Made" over the bases given, as a class statement with a docstring, an attribute
// and a method would: for the tests of metaclasses and their __prepare__.
constexpr auto make_class_declaration =
    glue::declare("make_class", glue::parameters(glue::required("bases")), "Builds a class over the bases given.");
Ref make_class(glue::ArgumentsOf<make_class_declaration> arguments) {
    auto [bases] = arguments.unpack<1>();
    glue::ClassBuilder made = glue::ClassBuilder::over("Made", module_name, bases);
    made.doc("Made at run time.");
    made.attribute("marker", glue::str("set"));
    made.method({"hook", {Parameter::required("self"), Parameter::required("value")}, hook});
    return made.build();
}

void build(const glue::Globals& into) {
    glue::ClassBuilder plain("Plain", module_name);
    plain.doc("A plain class.");
    plain.attribute("marker", glue::str("set"));
    // The annotation is the text "str", the type's name, not the type itself.
    plain.annotation("marker", glue::getattr(globals.get("str"), "__name__"));
    plain.method({"echo", echo_parameters(), echo, "Echoes its arguments.", "tuple"});
    plain.class_method({"class_echo", {Parameter::required("cls"), Parameter::required("value")}, echo,
                        "Echoes the class."});
    plain.static_method({"static_echo", {Parameter::required("value")}, echo, "Echoes the value."});
    plain.property({"answer", {Parameter::required("self")}, [](const Arguments&) { return glue::integer(42); },
                    "The answer."});
    plain.method({"call_hook", {Parameter::required("self"), Parameter::required("value")}, call_through_self});
    plain.method({"hook", {Parameter::required("self"), Parameter::required("value")}, hook});
    into.set("Plain", plain.build());

    // The class is named Derived, but the module holds it as AbstractDerived.
    glue::ClassBuilder derived("Derived", module_name, {globals.get("ABC")});
    derived.method({"__init__", {Parameter::required("self")}, [](const Arguments&) { return glue::none(); }});
    // abstractmethod must mark the function before build, because ABCMeta collects the abstract
    // names when the class is created; must then keeps the class from being instantiated, despite
    // its working __init__.
    derived.member("must", glue::call(globals.get("abstractmethod"),
                                      {derived.function({"must", {Parameter::required("self")}, abstract_method})}));
    into.set("AbstractDerived", derived.build());

    glue::ClassBuilder twins("Twins", module_name);
    twins.static_method(glue::twin<total<glue::Sync>>());
    twins.static_method(glue::twin<await_then_call<glue::Sync>>());
    into.set("SyncTwins", twins.build());

    glue::ClassBuilder async_twins("AsyncTwins", module_name);
    async_twins.static_method(glue::twin<total<glue::Async>>());
    async_twins.static_method(glue::twin<await_then_call<glue::Async>>());
    into.set("AsyncTwins", async_twins.build());

    // make_function needs a running module, which ModuleDefinition::execute sets up before it
    // calls fill_module.
    into.set("make_class", glue::make_function(glue::spec<make_class>(), "make_class", module_name));
}

void fill_module(PyObject*) {
    globals.import_names("abc", {"ABC", "abstractmethod"});
    build(globals);
}

glue::ModuleDefinition definition(module_name, "Test-only probe of the glue layer.", fill_module);

}  // namespace glue_probe

PyMODINIT_FUNC PyInit__glue_probe() { return glue_probe::definition.init(); }
