/*
 * Lists the module's public names with their kinds in __all__ order, handed out whole or looked up
 * by exact name with a linear scan.
 */
#include "stubgen/module_surface.hpp"

#include <algorithm>
#include <array>

namespace solvane::stubgen {
namespace {

using enum AttributeKind;

// The 16 must equal the number of entries. An extra entry fails to compile, and a missing one
// would leave a trailing entry with an empty name and kind Exception.
constexpr std::array<ModuleAttribute, 16> kAttributes{{
    {"SolvaneError", Exception},
    {"InferenceModel", SubclassableClass},
    {"TrainingModel", FinalClass},
    {"SolvaneClient", FinalClass},
    {"ModelBuilder", FinalClass},
    {"StringThread", FinalClass},
    {"TokenizedThread", FinalClass},
    {"get_client", Function},
    {"JobNotifier", SubclassableClass},
    {"SolvaneJobNotifier", FinalClass},
    {"StageNotifier", FinalClass},
    {"JobArtifact", FinalClass},
    {"EvalSample", FinalClass},
    {"EvalSampleInteraction", FinalClass},
    {"Grade", FinalClass},
    {"EvaluationArtifactBase", FinalClass},
}};

}  // namespace

std::span<const ModuleAttribute> module_attributes() { return kAttributes; }

std::optional<ModuleAttribute> find_module_attribute(std::string_view name) {
  auto it = std::find_if(kAttributes.begin(), kAttributes.end(), [&](const ModuleAttribute& a) { return a.name == name; });
  if (it == kAttributes.end()) return std::nullopt;
  return *it;
}

}  // namespace solvane::stubgen
