/*
 * Tests how builder settings become spawn requests for a training or an inference model. A model
 * path's query string is removed from the path. An API key is filled in only for paths naming an
 * outside provider, taken from the path or from an environment variable. EnvVar scopes environment
 * changes to a single test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "model/spawn_requests.hpp"

using namespace solvane::model;

namespace {

// Sets or clears an environment variable for one test, restoring it afterwards.
class EnvVar {
 public:
  // The previous value is copied into a std::string, since the pointer from getenv may no longer
  // be valid once setenv runs. A null value unsets the variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the variable if it was absent before construction.
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not owned; the name must outlive the object, which string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Only the path and kv cache length vary across the tests; the tokens-to-generate count is always
// the default.
BuilderSettings settings(const char* path, std::uint32_t kv_cache_len = kDefaultKvCacheLen) {
  return new_builder_settings(path, kv_cache_len, kDefaultTokensToGenerate);
}

}  // namespace

TEST(SpawnRequests, Training) {
  BuilderSettings s = settings("openai://m?api_key=k");
  s.extra_params = R"({"a":1})";
  // With a maximum sequence length of 8192, both sequence limits and the train-batch token limit
  // take that value. The inference batch limit comes from the builder's kv cache length instead.
  auto r = training_spawn_request("t1", s, 8192);
  EXPECT_EQ(r.model_tag, "t1");
  EXPECT_EQ(r.model_path, "openai://m");
  EXPECT_EQ(r.model_config, std::nullopt);
  EXPECT_EQ(r.max_seqlen_train, 8192u);
  EXPECT_EQ(r.max_seqlen_inf, 8192u);
  EXPECT_EQ(r.max_tokens_in_train_batch, 8192u);
  EXPECT_EQ(r.max_tokens_in_inf_batch, 4096u);
  EXPECT_TRUE(r.is_trainable);
  // A training request never carries the key or the extra params, even though the path has
  // api_key=k and extra_params is set.
  EXPECT_EQ(r.api_key, std::nullopt);
  EXPECT_EQ(r.extra_params, std::nullopt);
  EXPECT_EQ(r.tp, std::nullopt);  // never set on the builder: absent, not 1
  EXPECT_EQ(r.pp, 1u);
  EXPECT_EQ(r.dp, 0u);
  EXPECT_EQ(r.tokenizer, "");
  EXPECT_TRUE(r.tokenizer_pretrained);
  EXPECT_EQ(r.num_adapters, 0u);
  EXPECT_FALSE(r.spawn_lora);

  // A zero length is passed through unchanged rather than replaced by a default.
  auto zero = training_spawn_request("t0", s, 0);
  EXPECT_EQ(zero.max_seqlen_train, 0u);
  EXPECT_EQ(zero.max_seqlen_inf, 0u);
  EXPECT_EQ(zero.max_tokens_in_train_batch, 0u);
}

TEST(SpawnRequests, BuilderFlags) {
  BuilderSettings s = settings("m");
  s.tp = 2;
  s.is_lora = true;
  s.override_with_scalar_head = true;
  // Both request kinds take tp, the LoRA flag and the scalar-head flag from the builder, and a
  // LoRA builder yields 4 adapters.
  for (const auto& r : {training_spawn_request("a", s, 1), inference_spawn_request("b", s)}) {
    EXPECT_EQ(r.tp, 2u);
    EXPECT_TRUE(r.spawn_lora);
    EXPECT_EQ(r.num_adapters, 4u);
    EXPECT_TRUE(r.override_with_scalar_head);
  }
}

TEST(SpawnRequests, Inference) {
  BuilderSettings s = settings("m", 1024);
  s.extra_params = R"({"a":1})";
  // In inference requests the kv cache length (1024 here) sets only the inference batch limit. The
  // sequence limits stay at 0, and the extra params are kept.
  auto r = inference_spawn_request("i1", s);
  EXPECT_EQ(r.max_tokens_in_inf_batch, 1024u);
  EXPECT_EQ(r.max_seqlen_inf, 0u);
  EXPECT_EQ(r.max_seqlen_train, 0u);
  EXPECT_EQ(r.max_tokens_in_train_batch, 0u);
  EXPECT_FALSE(r.is_trainable);
  EXPECT_EQ(r.extra_params, R"({"a":1})");
}

TEST(SpawnRequests, InferenceKeys) {
  // Both guards restore the real environment when the test ends, whatever values were set before.
  EnvVar openai("OPENAI_API_KEY", "env-key");
  EnvVar anthropic("ANTHROPIC_API_KEY", nullptr);
  EXPECT_EQ(inference_spawn_request("a", settings("openai://gpt")).api_key, "env-key");
  EXPECT_EQ(inference_spawn_request("a", settings("openai://gpt?api_key=own")).api_key, "own");
  EXPECT_EQ(inference_spawn_request("a", settings("anthropic://claude")).api_key, std::nullopt);
  // A path that names no outside provider sends no key, not even the builder's.
  EXPECT_EQ(inference_spawn_request("a", settings("store://m?api_key=own")).api_key, std::nullopt);
  // An environment variable that is set but empty is sent as an empty key, unlike an unset one,
  // which sends none.
  EnvVar empty("ANTHROPIC_API_KEY", "");
  EXPECT_EQ(inference_spawn_request("a", settings("anthropic://claude")).api_key, "");
}
