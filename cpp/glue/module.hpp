// module: the definition of one extension module and the state each module object keeps. Its
// namespace is filled by one step that runs once the import system has created the module and set
// its __file__ (multi-phase initialisation), so the step can compute paths from the module's own
// location. Every import makes a module of its own: its state (the types of its functions and
// coroutines, and whatever the module keeps besides) lives in the module object, and its
// functions read names from its own dict, so a module imported again after
// `del sys.modules[...]` is independent of the first, whose objects keep working.
#pragma once

#include "glue/ref.hpp"

namespace glue {

// What the glue keeps for every module object; a module that keeps more derives from it.
class ModuleState {
public:
    virtual ~ModuleState() = default;
    // The references it holds, for the garbage collector, and their release.
    virtual int traverse(visitproc visit, void* arg);
    virtual void clear();

    Ref function_type;   // the type of the module's function objects
    Ref coroutine_type;  // the type of the coroutine objects its asynchronous functions make
};

// The state of the module a heap type of ours was made for (its functions' and coroutines' types).
ModuleState& state_of_type(PyTypeObject* type);
// The same, or null (and no error) where there is none.
ModuleState* find_state(PyTypeObject* type) noexcept;
// The state of the module whose function object this is.
inline ModuleState& state_of(PyObject* function) { return state_of_type(Py_TYPE(function)); }

// The namespace native code reads names from while it runs: the dict of the module whose
// function runs now on this thread (or whose body is being executed), as a Python frame reads
// its function's __globals__. Each native call and each resumption of a coroutine body sets it
// for its duration and puts the previous one back.
struct Running {
    PyObject* dict = nullptr;       // borrowed: the function or coroutine running holds it
    ModuleState* state = nullptr;
};
const Running& running();  // raises SystemError when no native code of ours is running

class RunningScope {
public:
    RunningScope(PyObject* dict, ModuleState* state) noexcept;
    ~RunningScope();
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;

private:
    Running previous_;
};

class ModuleDefinition {
public:
    // Fills the module: imports what it needs, builds its classes.
    using Fill = void (*)(PyObject* module);
    // Makes the module's state (a new ModuleState, or a derived one).
    using MakeState = ModuleState* (*)();

    ModuleDefinition(const char* name, const char* doc, Fill fill, MakeState make_state = nullptr) noexcept;
    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;

    // What PyInit_<name> returns.
    PyObject* init() noexcept { return PyModuleDef_Init(&definition_); }

private:
    static int execute(PyObject* module) noexcept;
    static int traverse(PyObject* module, visitproc visit, void* arg) noexcept;
    static int clear(PyObject* module) noexcept;
    static void free(void* module) noexcept;

    PyModuleDef definition_;  // first, so that the module's def leads back to this object
    PyModuleDef_Slot slots_[3];
    Fill fill_;
    MakeState make_state_;
};

}  // namespace glue
