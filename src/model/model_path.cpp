/*
 * Sorts a model path by its prefix first, then by whether it parses as a URL.
 */
#include "model/model_path.hpp"

#include "codec/url.hpp"

namespace solvane::model {

NormalisedModelPath normalise_model_path(std::string_view path) {
  constexpr std::string_view kRegistry = "model_registry";
  // This is a plain prefix test, so any path that begins with model_registry passes unchanged,
  // with or without a separator.
  if (path.substr(0, kRegistry.size()) == kRegistry) return {std::string(path), std::nullopt};
  auto url = codec::parse_url(path);
  if (!url) return {"model_registry://" + std::string(path), std::nullopt};
  // A missing host leaves only the scheme and "://"; the URL's path and its other query parameters
  // are dropped.
  NormalisedModelPath out{url->scheme + "://" + url->host.value_or(""), std::nullopt};
  if (url->query) {
    for (auto& [name, value] : codec::parse_form_urlencoded(*url->query))
      if (name == "api_key") out.api_key = value;
  }
  return out;
}

}  // namespace solvane::model
