// The Spawn request builder: the record that asks the service to load a model onto its
// workers, from the settings a caller knows. The sequence and batch limits follow fixed
// rules; the flags the client never sets stay off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/requests.hpp"

namespace solvane::protocol {

// The arguments of new_spawn_request, in their order.
struct SpawnRequestArgs {
  std::string model_tag;
  std::optional<std::string> model_config;
  std::optional<std::string> model_path;
  std::uint32_t tp = 0;
  std::uint32_t pp = 0;
  std::uint32_t dp = 0;
  std::string tokenizer;
  bool tokenizer_pretrained = false;
  std::uint32_t kv_cache_len = 0;  // also bounds the inference limits
  std::uint32_t max_seq_len = 0;   // the sequence limit
  std::uint32_t num_adapters = 0;
  std::optional<std::uint32_t> max_tokens_in_inf_batch;    // 4096 when absent
  std::optional<std::uint32_t> max_tokens_in_train_batch;  // the sequence limit when absent
  std::optional<std::uint64_t> request_id;
  bool is_trainable = false;
  std::optional<std::string> extra_params;
  std::optional<std::string> api_key;
};

inline constexpr std::uint32_t kDefaultMaxTokensInInfBatch = 4096;

// Builds the record. Logs one WARN event (target "quillmar_shared::requests") when the
// training batch limit is smaller than the sequence limit, which then bounds training
// sequences.
Spawn new_spawn_request(SpawnRequestArgs args);

}  // namespace solvane::protocol
