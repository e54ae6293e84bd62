// One-line descriptions that the stub gives each class, method and module function, so that an
// editor shows prose beside the signature. They live here, not in the interface records, whose
// docstrings stay empty, nor in the module, whose docstrings are the bare text signatures.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace solvane::stubgen {

struct Description {
  std::string_view owner;   // the class; empty for a module function
  std::string_view member;  // the method or function; empty for the class itself
  std::string_view text;
};

std::span<const Description> descriptions();

// The description of a class (member empty), of one of its methods, or of a module function
// (owner empty); none when the table has no such entry.
std::optional<std::string_view> find_description(std::string_view owner, std::string_view member);

}  // namespace solvane::stubgen
