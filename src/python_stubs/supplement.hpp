// Method records for the runtime classes that the registered records describe without any:
// `Grade`, `JobNotifier` and `StageNotifier` have a class record but no method record, so a
// stub written from the lists alone would give them neither constructor nor methods and typed
// recipes could not build a Grade or report through a notifier. The stub writer adds these
// records; they are not registered, so the lists hold exactly the module's own description.
#pragma once

#include <span>

#include "python_stubs/registry.hpp"

namespace solvane::stubs {

std::span<const MethodRecord> supplementary_method_records();

}  // namespace solvane::stubs
