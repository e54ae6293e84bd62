// Environment variables as the system reads them: a variable counts as set only when its
// value is valid UTF-8 text; an empty value is set.
#pragma once

#include <optional>
#include <string>

namespace solvane::env {

std::optional<std::string> text(const char* name);

}  // namespace solvane::env
