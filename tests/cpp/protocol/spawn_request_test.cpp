/*
 * Tests new_spawn_request, which turns SpawnRequestArgs into a Spawn message. The args helper
 * varies only the length and batch limits. A RecordingSink installed as the global log sink
 * captures the warning given when a training batch limit is below the sequence limit. Other tests
 * check that the remaining arguments are copied, that fields with no argument get fixed values,
 * and that the debug text of a wrapped Request hides the API key.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/spawn_request.hpp"
#include "runtime/log.hpp"

using namespace solvane::protocol;

namespace {

// Every request built here carries the tag "m1", which is why the expected warning and debug text
// contain it; passing {} leaves an optional batch limit empty.
SpawnRequestArgs args(std::uint32_t kv_cache_len, std::uint32_t max_seq_len, std::optional<std::uint32_t> inf_batch,
                      std::optional<std::uint32_t> train_batch) {
  SpawnRequestArgs a;
  a.model_tag = "m1";
  a.kv_cache_len = kv_cache_len;
  a.max_seq_len = max_seq_len;
  a.max_tokens_in_inf_batch = inf_batch;
  a.max_tokens_in_train_batch = train_batch;
  return a;
}

// Collects the events of one test.
class RecordingSink : public solvane::log::Sink {
 public:
  // Accepts every level and target, so no event is filtered out before write.
  bool enabled(solvane::log::Level, std::string_view) const override { return true; }
  void write(const solvane::log::Event& e) override {
    std::lock_guard lock(m_);
    // Lines take the form "LEVEL target: message", the exact strings the tests compare against.
    lines.push_back(std::string(solvane::log::level_name(e.level)) + " " + std::string(e.target) + ": " +
                    std::string(e.message));
  }
  std::vector<std::string> lines;

 private:
  std::mutex m_;
};

}  // namespace

TEST(SpawnRequest, WarnsWhenTheTrainingBatchBoundsSequences) {
  auto sink = std::make_shared<RecordingSink>();
  solvane::log::set_sink(sink);
  // Only this first call warns, since 2048 is below the 4096 sequence limit; a limit above it, one
  // equal to it, or no limit with a zero sequence limit stay silent.
  new_spawn_request(args(131072, 4096, {}, 2048));
  new_spawn_request(args(131072, 4096, {}, 4096));  // equal: nothing
  new_spawn_request(args(131072, 4096, {}, 8192));
  new_spawn_request(args(131072, 0, {}, {}));
  // Detaching the sink before comparing keeps later log events out of lines, while the shared
  // pointer keeps the recorded lines alive.
  solvane::log::set_sink(nullptr);
  EXPECT_EQ(sink->lines, std::vector<std::string>{
                             "WARN quillmar_shared::requests: m1: max_seqlen_train will be limited by "
                             "max_tokens_in_train_batch 2048<4096"});
}

TEST(SpawnRequest, Limits) {
  struct Case {
    std::uint32_t kv, seq;
    std::optional<std::uint32_t> inf, train;
    std::uint32_t seqlen_train, seqlen_inf, inf_batch, train_batch;
  };
  // Trace the second row: train 2048 is below seq 4096, so max_seqlen_train and the train batch
  // both become 2048 while the inference side keeps 4096. A smaller cache bounds inference: kv
  // 1024 gives 1024 for both max_seqlen_inf and the inference batch, and an explicit inference
  // batch of 9000 is cut to a 2048 cache.
  const Case cases[] = {
      // training limit absent: it is the sequence limit
      {131072, 4096, {}, {}, 4096, 4096, 4096, 4096},
      // a smaller training limit bounds training sequences
      {131072, 4096, {}, 2048, 2048, 4096, 4096, 2048},
      // a larger one is kept for the batch, uncapped
      {131072, 4096, {}, 8192, 4096, 4096, 4096, 8192},
      // the inference batch is bounded by the cache
      {1024, 4096, {}, {}, 4096, 1024, 1024, 4096},
      {131072, 4096, 9000, {}, 4096, 4096, 9000, 4096},
      {2048, 4096, 9000, {}, 4096, 2048, 2048, 4096},
      // what the inference spawn passes
      {131072, 0, {}, {}, 0, 0, 4096, 0},
  };
  for (const Case& c : cases) {
    Spawn s = new_spawn_request(args(c.kv, c.seq, c.inf, c.train));
    EXPECT_EQ(s.max_seqlen_train, c.seqlen_train) << c.kv << " " << c.seq;
    EXPECT_EQ(s.max_seqlen_inf, c.seqlen_inf) << c.kv << " " << c.seq;
    EXPECT_EQ(s.max_tokens_in_inf_batch, c.inf_batch) << c.kv << " " << c.seq;
    EXPECT_EQ(s.max_tokens_in_train_batch, c.train_batch) << c.kv << " " << c.seq;
    EXPECT_EQ(s.kv_cache_len, c.kv);
  }
}

TEST(SpawnRequest, CopiesArgumentsAndFixesTheRest) {
  SpawnRequestArgs a = args(10, 20, {}, {});
  a.model_config = "cfg";
  a.model_path = "p";
  a.tp = 3;
  a.pp = 2;
  a.dp = 5;
  a.tokenizer = "tok";
  a.tokenizer_pretrained = true;
  a.num_adapters = 4;
  a.request_id = 9;
  a.is_trainable = true;
  a.extra_params = "{}";
  a.api_key = "k";
  Spawn s = new_spawn_request(a);
  EXPECT_EQ(s.model_tag, "m1");
  EXPECT_EQ(s.model_config, "cfg");
  EXPECT_EQ(s.model_path, "p");
  EXPECT_EQ(s.tp, 3u);
  EXPECT_EQ(s.pp, 2u);
  EXPECT_EQ(s.dp, 5u);
  EXPECT_EQ(s.tokenizer, "tok");
  EXPECT_TRUE(s.tokenizer_pretrained);
  EXPECT_EQ(s.num_adapters, 4u);
  EXPECT_EQ(s.request_id, 9u);
  EXPECT_TRUE(s.is_trainable);
  EXPECT_EQ(s.extra_params, "{}");
  EXPECT_EQ(s.api_key, "k");
  // These flags and ranks have no argument in SpawnRequestArgs, so they come out false and empty
  // here.
  EXPECT_FALSE(s.is_bidirectional);
  EXPECT_FALSE(s.spawn_lora);
  EXPECT_FALSE(s.override_with_scalar_head);
  EXPECT_EQ(s.ranks, std::nullopt);
}

TEST(SpawnRequest, DebugTextHidesTheKey) {
  SpawnRequestArgs a = args(1, 1, {}, {});
  a.api_key = "sk-secret";
  const std::string text = solvane::codec::debug_text(Request{Request::Spawn{new_spawn_request(a)}});
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  // The key appears only as the fixed text Some("<redacted>"), while other fields such as the
  // model tag are shown as they are.
  EXPECT_NE(text.find("api_key: Some(\"<redacted>\")"), std::string::npos) << text;
  EXPECT_NE(text.find("model_tag: \"m1\""), std::string::npos) << text;
}
