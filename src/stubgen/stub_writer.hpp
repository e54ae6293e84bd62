// Writes the module's .pyi stub from the registered interface records (see
// python_stubs/registry.hpp), the supplementary method records and the module's run-time
// attributes (module_surface.hpp).
#pragma once

#include <string>

namespace solvane::stubgen {

std::string write_stub();

}  // namespace solvane::stubgen
