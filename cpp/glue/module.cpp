// module: multi-phase initialisation around one fill step, the module state, and the namespace of
// the native code running now.
#include "glue/module.hpp"

#include "glue/coroutine.hpp"
#include "glue/error.hpp"
#include "glue/function.hpp"

#include <type_traits>

namespace glue {

static_assert(std::is_standard_layout_v<ModuleDefinition>, "the module's def must lead back to its definition");

namespace {

// Per thread: the interpreter may switch threads whenever Python code runs, and each thread runs
// its own native calls.
thread_local Running current;

// The module's state slot holds a pointer to its ModuleState (null until execute made it).
ModuleState*& state_slot(PyObject* module) { return *static_cast<ModuleState**>(PyModule_GetState(module)); }

}  // namespace

int ModuleState::traverse(visitproc visit, void* arg) {
    Py_VISIT(function_type.get());
    Py_VISIT(coroutine_type.get());
    return 0;
}

void ModuleState::clear() {
    function_type.reset();
    coroutine_type.reset();
}

ModuleState& state_of_type(PyTypeObject* type) {
    PyObject* module = PyType_GetModule(type);
    if (!module) throw_pending();
    ModuleState* state = state_slot(module);
    if (!state) raise(PyExc_SystemError, "the module of '%s' is not initialised", type->tp_name);
    return *state;
}

ModuleState* find_state(PyTypeObject* type) noexcept {
    PyObject* module = PyType_GetModule(type);
    if (!module) {
        PyErr_Clear();
        return nullptr;
    }
    return state_slot(module);
}

const Running& running() {
    if (!current.dict) raise(PyExc_SystemError, "no native function of velmora is running");
    return current;
}

RunningScope::RunningScope(PyObject* dict, ModuleState* state) noexcept : previous_(current) {
    current = Running{dict, state};
}

RunningScope::~RunningScope() { current = previous_; }

ModuleDefinition::ModuleDefinition(const char* name, const char* doc, Fill fill, MakeState make_state) noexcept
    : definition_{PyModuleDef_HEAD_INIT,
                  name,
                  doc,
                  sizeof(ModuleState*),
                  nullptr,
                  slots_,
                  &ModuleDefinition::traverse,
                  &ModuleDefinition::clear,
                  &ModuleDefinition::free},
      slots_{{Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::execute)},
             // Interned names are cached for the whole process (glue/call.cpp), and interpreters
             // each have their own interned strings.
             {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
             {0, nullptr}},
      fill_(fill),
      make_state_(make_state) {}

int ModuleDefinition::execute(PyObject* module) noexcept {
    auto* self = reinterpret_cast<ModuleDefinition*>(PyModule_GetDef(module));
    return guarded([&]() -> int {
        ModuleState* state = self->make_state_ ? self->make_state_() : new ModuleState();
        state_slot(module) = state;
        state->function_type = make_function_type(module);
        state->coroutine_type = make_coroutine_type(module);
        RunningScope scope(PyModule_GetDict(module), state);
        self->fill_(module);
        return 0;
    });
}

int ModuleDefinition::traverse(PyObject* module, visitproc visit, void* arg) noexcept {
    ModuleState* state = state_slot(module);
    return state ? state->traverse(visit, arg) : 0;
}

int ModuleDefinition::clear(PyObject* module) noexcept {
    if (ModuleState* state = state_slot(module)) state->clear();
    return 0;
}

void ModuleDefinition::free(void* module) noexcept {
    PyObject* object = static_cast<PyObject*>(module);
    ModuleState*& state = state_slot(object);
    if (!state) return;
    state->clear();
    delete state;
    state = nullptr;
}

}  // namespace glue
