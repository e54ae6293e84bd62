// Writes the module's .pyi stub from the registered interface records (see
// python_stubs/registry.hpp), the supplementary method records and the module's run-time
// attributes (module_surface.hpp).
#pragma once

#include <string>
#include <vector>

namespace solvane::stubgen {

std::string write_stub();

// What keeps the stub from describing every class and callable in prose: one message for each
// one without a description, for each description of something the stub does not hold, and
// for each awaitable declared None whose prose does not say that it gives the empty tuple.
std::vector<std::string> description_problems();

}  // namespace solvane::stubgen
