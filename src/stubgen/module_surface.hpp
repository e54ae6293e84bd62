// What the extension module itself holds at run time, in the order of its `__all__`: the
// interface records also describe classes that exist only for typing, and say nothing about
// the module exception or about which classes Python code may derive from. The stub writer
// takes those facts from here.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace solvane::stubgen {

enum class AttributeKind {
  Exception,            // a Python exception class derived from Exception
  FinalClass,           // a class that Python code cannot derive from
  SubclassableClass,    // a class with its own instance layout that Python code may derive from
  Function,
};

struct ModuleAttribute {
  std::string_view name;
  AttributeKind kind;
};

std::span<const ModuleAttribute> module_attributes();

// The attribute of that name, or none when the module has no such attribute.
std::optional<ModuleAttribute> find_module_attribute(std::string_view name);

}  // namespace solvane::stubgen
