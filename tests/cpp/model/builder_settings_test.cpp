#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/builder_settings.hpp"
#include "model/spawn_progress.hpp"

using namespace solvane::model;

TEST(BuilderSettings, DefaultsOfANewBuilder) {
  // The api_key query parameter is split off into its own field and the rest is kept as the path;
  // every other field takes a fixed default.
  BuilderSettings s = new_builder_settings("openai://m1?api_key=k", kDefaultKvCacheLen, kDefaultTokensToGenerate);
  EXPECT_EQ(s.path, "openai://m1");
  EXPECT_EQ(s.api_key, "k");
  EXPECT_EQ(s.kv_cache_len, 131072u);
  EXPECT_EQ(s.tp, std::nullopt);
  EXPECT_FALSE(s.is_lora);
  EXPECT_FALSE(s.override_with_scalar_head);
  EXPECT_EQ(s.extra_params, std::nullopt);
  const auto& p = s.create_params;
  EXPECT_TRUE(p.stop_sequences.empty());
  EXPECT_EQ(p.max_num_tokens, 2048u);
  EXPECT_EQ(p.temperature, 1.0f);
  EXPECT_EQ(p.top_p, 1.0f);
  EXPECT_EQ(p.serialized_python, "");
  EXPECT_EQ(p.max_ttft_ms, 36000000u);
  EXPECT_TRUE(p.tool_uris.empty());
  EXPECT_EQ(p.resolved_tools, std::nullopt);
  EXPECT_EQ(p.recursion_depth, 0);

  BuilderSettings bare = new_builder_settings("my-model", 7, 0);
  EXPECT_EQ(bare.path, "model_registry://my-model");
  EXPECT_EQ(bare.api_key, std::nullopt);
  EXPECT_EQ(bare.kv_cache_len, 7u);
  EXPECT_EQ(bare.create_params.max_num_tokens, 0u);
}

TEST(BuilderSettings, CloneIsIndependent) {
  BuilderSettings s = new_builder_settings("m", 1, 2);
  s.create_params.tool_uris = {"a"};
  // The clone is a deep copy: growing its tool list or changing its path leaves the original
  // untouched.
  BuilderSettings c = clone_builder_settings(s);
  c.create_params.tool_uris.push_back("b");
  c.path += "x";
  EXPECT_EQ(s.create_params.tool_uris.size(), 1u);
  EXPECT_EQ(s.path, "model_registry://m");
}

TEST(SpawnProgress, ReportsAndCompletion) {
  SpawnProgress p;
  EXPECT_EQ(p.fraction(), 0.0f);
  EXPECT_FALSE(p.complete());
  p.report(1, 4);
  EXPECT_EQ(p.fraction(), 0.25f);
  p.report(2, 4);
  EXPECT_EQ(p.fraction(), 0.5f);
  EXPECT_FALSE(p.complete());
  // Reaching current equal to total completes the spawn even though the total changed since the
  // last report.
  p.report(3, 3);
  EXPECT_TRUE(p.complete());
  EXPECT_EQ(p.fraction(), 1.0f);

  // finish() completes the spawn without any report.
  SpawnProgress done;
  done.finish();
  EXPECT_TRUE(done.complete());
}

TEST(SpawnProgress, ZeroTotalNeverCompletes) {
  SpawnProgress p;
  // 1/0 gives positive infinity and 0/0 gives NaN; neither counts as complete, so a zero total
  // never ends the wait, even when current equals it.
  p.report(1, 0);
  EXPECT_TRUE(std::isinf(p.fraction()) && p.fraction() > 0);
  EXPECT_FALSE(p.complete());
  p.report(0, 0);
  EXPECT_TRUE(std::isnan(p.fraction()));
  EXPECT_FALSE(p.complete());
}

// Large counts whose single-precision quotient rounds to 1.0 must not end the wait early.
TEST(SpawnProgress, LargeCountsNeverRoundToCompletion) {
  const std::uint64_t total = 1'000'000'000;
  SpawnProgress below;
  below.report(total - 1, total);
  EXPECT_FALSE(below.complete());
  EXPECT_LT(below.fraction(), 1.0f);
  EXPECT_GT(below.fraction(), 0.99f);

  SpawnProgress above;
  above.report(total + 1, total);
  EXPECT_FALSE(above.complete());
  EXPECT_GT(above.fraction(), 1.0f);

  SpawnProgress exact;
  // Equal counts at the u64 maximum still complete, so the check stays exact at the top of the
  // range.
  exact.report(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(exact.complete());
}

namespace {

namespace p = solvane::protocol;

// Wraps a response as a successful stream item.
std::optional<p::ResponseResult> ok(p::Response r) { return p::ResponseResult{p::ResponseResult::Ok{std::move(r)}}; }
std::optional<p::ResponseResult> progress_item(std::uint64_t current, std::uint64_t total) {
  return ok(p::Response{p::Response::Progress{p::ProgressResponse{current, total, p::Unit::Elements}}});
}

}  // namespace

// Every error case leaves the stored fraction unchanged: a service error keeps its text, a
// non-progress response is WrongType, and an ended stream is NoResponse.
TEST(SpawnProgress, StreamItems) {
  using Kind = SpawnStreamError::Kind;
  SpawnProgress prog;
  EXPECT_EQ(apply_spawn_item(prog, progress_item(1, 4)).value(), 0.25f);

  auto service = apply_spawn_item(prog, p::ResponseResult{p::ResponseResult::Err{"abc"}});
  ASSERT_FALSE(service.ok());
  EXPECT_EQ(service.error().kind, Kind::Service);
  EXPECT_EQ(service.error().service_text, "abc");
  EXPECT_EQ(prog.fraction(), 0.25f);

  auto wrong = apply_spawn_item(prog, ok(p::Response{p::Response::StringResponse{"x"}}));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, Kind::WrongType);
  EXPECT_EQ(prog.fraction(), 0.25f);

  auto ended = apply_spawn_item(prog, std::nullopt);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().kind, Kind::NoResponse);

  // A result completes the spawn even when it carries a worker error.
  p::UnitResult worker_error{p::UnitResult::Error{p::WorkerError{{"boom"}, {1}, {0}}}};
  EXPECT_EQ(apply_spawn_item(prog, ok(p::Response{p::Response::Result{worker_error}})).value(), 1.0f);
  EXPECT_TRUE(prog.complete());
}
