/*
 * Builds the Spawn requests for the builder's two spawns. common_args fills in what both share
 * from the builder settings, and each public function adds its own sizing, trainability and
 * extras. with_builder_flags then runs on the request that new_spawn_request made, overwriting its
 * tp, LoRA and scalar-head fields with the builder's own values.
 */
#include "model/spawn_requests.hpp"

#include "model/providers.hpp"
#include "protocol/spawn_request.hpp"

namespace solvane::model {
namespace {

inline constexpr std::uint32_t kLoraAdapters = 4;

// The arguments both spawns share.
protocol::SpawnRequestArgs common_args(std::string name, const BuilderSettings& s) {
  protocol::SpawnRequestArgs a;
  a.model_tag = std::move(name);
  a.model_path = s.path;
  // This tp of 1 goes only into the args. The Spawn's tp ends up as the builder's s.tp, because
  // with_builder_flags assigns it after new_spawn_request.
  a.tp = 1;
  a.pp = 1;
  a.dp = 0;
  a.tokenizer_pretrained = true;
  a.kv_cache_len = s.kv_cache_len;
  a.num_adapters = s.is_lora ? kLoraAdapters : 0;
  return a;
}

// The builder's own settings take the place of the builder defaults.
protocol::Spawn with_builder_flags(protocol::Spawn spawn, const BuilderSettings& s) {
  spawn.tp = s.tp;
  spawn.spawn_lora = s.is_lora;
  spawn.override_with_scalar_head = s.override_with_scalar_head;
  return spawn;
}

// If no provider resolves from the path, no key is sent. Otherwise the builder's api_key is used,
// falling back to the environment variable the provider names.
std::optional<std::string> provider_key(const BuilderSettings& s) {
  auto provider = resolve_provider(s.path);
  if (!provider) return std::nullopt;
  const std::string variable(provider->provider_api_key_var());
  return value_or_env(s.api_key, variable.c_str());
}

}  // namespace

protocol::Spawn training_spawn_request(std::string name, const BuilderSettings& settings,
                                       std::uint32_t max_batch_size) {
  protocol::SpawnRequestArgs a = common_args(std::move(name), settings);
  // Both limits take the call's batch size, so a batch size of 4096 sets each to 4096.
  a.max_seq_len = max_batch_size;
  a.max_tokens_in_train_batch = max_batch_size;
  a.is_trainable = true;
  return with_builder_flags(protocol::new_spawn_request(std::move(a)), settings);
}

protocol::Spawn inference_spawn_request(std::string name, const BuilderSettings& settings) {
  protocol::SpawnRequestArgs a = common_args(std::move(name), settings);
  a.max_seq_len = 0;
  a.is_trainable = false;
  a.extra_params = settings.extra_params;
  protocol::Spawn spawn = with_builder_flags(protocol::new_spawn_request(std::move(a)), settings);
  spawn.api_key = provider_key(settings);
  return spawn;
}

}  // namespace solvane::model
