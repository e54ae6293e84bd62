/*
 * Reads an environment variable, treating it as unset unless its value is valid UTF-8.
 */
#include "logging/env.hpp"

#include <cstdlib>

#include "codec/utf8.hpp"

namespace solvane::env {

std::optional<std::string> text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !codec::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace solvane::env
