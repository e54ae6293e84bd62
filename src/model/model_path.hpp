// Normalisation of the model path a script gives `SolvaneClient.model`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace solvane::model {

struct NormalisedModelPath {
  std::string path;
  std::optional<std::string> api_key;  // from an "api_key" query parameter
  bool operator==(const NormalisedModelPath&) const = default;
};

// Registry paths stay as they are; URLs keep scheme and host only (their "api_key"
// query parameter, the last one, becomes the key); anything else is a registry name.
NormalisedModelPath normalise_model_path(std::string_view path);

}  // namespace solvane::model
