/*
 * Builds a Spawn record from SpawnRequestArgs, moving the caller's settings across and deriving
 * the sequence and batch limits by clamping against max_seq_len and kv_cache_len. Flags with no
 * argument are set off and ranks is left empty.
 */
#include "protocol/spawn_request.hpp"

#include <algorithm>

#include "runtime/log.hpp"

namespace solvane::protocol {
namespace {

constexpr std::string_view kLogTarget = "quillmar_shared::requests";

void warn_train_batch_limit(const std::string& model_tag, std::uint32_t train_limit, std::uint32_t max_seq_len) {
  if (!log::enabled(log::Level::Warn, kLogTarget)) return;
  log::warn(kLogTarget, model_tag + ": max_seqlen_train will be limited by max_tokens_in_train_batch " +
                            std::to_string(train_limit) + "<" + std::to_string(max_seq_len));
}

}  // namespace

Spawn new_spawn_request(SpawnRequestArgs a) {
  // A missing training batch limit falls back to max_seq_len, so no warning fires and training
  // keeps the full sequence limit.
  const std::uint32_t train_limit = a.max_tokens_in_train_batch.value_or(a.max_seq_len);
  if (train_limit < a.max_seq_len) warn_train_batch_limit(a.model_tag, train_limit, a.max_seq_len);

  Spawn s;
  s.model_tag = std::move(a.model_tag);
  s.model_config = std::move(a.model_config);
  s.model_path = std::move(a.model_path);
  s.tp = a.tp;
  s.pp = a.pp;
  s.dp = a.dp;
  s.tokenizer = std::move(a.tokenizer);
  s.tokenizer_pretrained = a.tokenizer_pretrained;
  s.kv_cache_len = a.kv_cache_len;
  // Example: max_seq_len 8192 with a train limit of 4096 gives max_seqlen_train 4096 and logs the
  // warning; a train limit of 16384 keeps 8192.
  s.max_seqlen_train = std::min(train_limit, a.max_seq_len);
  s.max_seqlen_inf = std::min(a.kv_cache_len, a.max_seq_len);
  s.num_adapters = a.num_adapters;
  // Example: with kv_cache_len 2048 and no inference batch limit, the default 4096 is clamped to
  // 2048.
  s.max_tokens_in_inf_batch = std::min(a.kv_cache_len, a.max_tokens_in_inf_batch.value_or(kDefaultMaxTokensInInfBatch));
  s.max_tokens_in_train_batch = train_limit;
  s.request_id = a.request_id;
  s.is_bidirectional = false;
  s.is_trainable = a.is_trainable;
  s.spawn_lora = false;
  s.override_with_scalar_head = false;
  s.api_key = std::move(a.api_key);
  s.ranks = std::nullopt;
  s.extra_params = std::move(a.extra_params);
  return s;
}

}  // namespace solvane::protocol
