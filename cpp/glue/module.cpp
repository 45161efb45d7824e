// module: multi-phase initialisation around one fill step.
#include "glue/module.hpp"

#include "glue/error.hpp"

#include <type_traits>

namespace glue {

static_assert(std::is_standard_layout_v<ModuleDefinition>, "the module's def must lead back to its definition");

ModuleDefinition::ModuleDefinition(const char* name, const char* doc, Fill fill) noexcept
    : definition_{PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots_, nullptr, nullptr, nullptr},
      slots_{{Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::execute)},
             // A module's Globals are process-wide state, which an isolated interpreter must not share.
             {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
             {0, nullptr}},
      fill_(fill) {}

int ModuleDefinition::execute(PyObject* module) noexcept {
    auto* self = reinterpret_cast<ModuleDefinition*>(PyModule_GetDef(module));
    return guarded([&]() -> int {
        self->fill_(module);
        return 0;
    });
}

}  // namespace glue
