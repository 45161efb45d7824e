// module: the definition of one extension module. Its namespace is filled by one step that runs
// once the import system has created the module and set its __file__ (multi-phase
// initialisation), so the step can compute paths from the module's own location.
#pragma once

#include "glue/ref.hpp"

namespace glue {

class ModuleDefinition {
public:
    // Fills the module: binds its Globals, imports what it needs, builds its classes.
    using Fill = void (*)(PyObject* module);

    ModuleDefinition(const char* name, const char* doc, Fill fill) noexcept;
    ModuleDefinition(const ModuleDefinition&) = delete;
    ModuleDefinition& operator=(const ModuleDefinition&) = delete;

    // What PyInit_<name> returns.
    PyObject* init() noexcept { return PyModuleDef_Init(&definition_); }

private:
    static int execute(PyObject* module) noexcept;

    PyModuleDef definition_;  // first, so that the module's def leads back to this object
    PyModuleDef_Slot slots_[3];
    Fill fill_;
};

}  // namespace glue
