// The settings a ModelBuilder carries: what a script describes about a model before it is
// spawned. Spawns send them, and every handle on the spawned model keeps a copy to show
// through get_builder_args. A plain value: the session it belongs to is held beside it by
// the Python layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/generation.hpp"

namespace solvane::model {

inline constexpr std::uint32_t kDefaultKvCacheLen = 131072;
inline constexpr std::uint32_t kDefaultTokensToGenerate = 2048;
// Ten hours: spawned models may queue for a long time before their first token, so the
// builder does not use the protocol's one-minute default.
inline constexpr std::uint64_t kBuilderMaxTtftMs = 36'000'000;

struct BuilderSettings {
  std::string path;                          // normalised model path, sent as model_path
  protocol::GenerateParameters create_params;  // copied into every handle on the model
  std::uint32_t kv_cache_len = kDefaultKvCacheLen;
  std::optional<std::uint32_t> tp;
  bool is_lora = false;
  bool override_with_scalar_head = false;
  std::optional<std::string> api_key;        // an outside provider's key; never shown in texts
  std::optional<std::string> extra_params;   // compact JSON text of an object
};

// The settings SolvaneClient.model makes: the path normalised (a URL's "api_key" query
// parameter becoming the key) and the builder's generation defaults.
BuilderSettings new_builder_settings(std::string_view path, std::uint32_t kv_cache_len,
                                     std::uint32_t tokens_to_generate);

// An independent copy (lists and texts copied, generation settings cloned).
BuilderSettings clone_builder_settings(const BuilderSettings& settings);

}  // namespace solvane::model
