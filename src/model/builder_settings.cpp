/*
 * Makes a model builder's settings from a path and sizes, and copies them with their generation
 * settings cloned.
 */
#include "model/builder_settings.hpp"

#include "model/model_path.hpp"

namespace solvane::model {

BuilderSettings new_builder_settings(std::string_view path, std::uint32_t kv_cache_len,
                                     std::uint32_t tokens_to_generate) {
  NormalisedModelPath normalised = normalise_model_path(path);
  BuilderSettings s;
  s.path = std::move(normalised.path);
  s.api_key = std::move(normalised.api_key);
  s.kv_cache_len = kv_cache_len;
  s.create_params.max_num_tokens = tokens_to_generate;
  // Sampling defaults are 1.0 for temperature and top_p, with the ten-hour first-token limit and
  // no recursion.
  s.create_params.temperature = 1.0f;
  s.create_params.top_p = 1.0f;
  s.create_params.max_ttft_ms = kBuilderMaxTtftMs;
  s.create_params.recursion_depth = 0;
  return s;
}

BuilderSettings clone_builder_settings(const BuilderSettings& settings) {
  BuilderSettings copy = settings;
  // After the plain copy, create_params is replaced by the protocol's own clone of it.
  copy.create_params = protocol::clone_generate_parameters(settings.create_params);
  return copy;
}

}  // namespace solvane::model
