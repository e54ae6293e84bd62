/*
 * Exercises the optimizer helpers. These draw unique step numbers from a shared atomic counter,
 * build optimizer-step and save requests, and sort a worker's UnitResult into applied, skipped or
 * failed. They also parse the worker's JSON log map into 32-bit floats. The parse cases cover
 * float rounding and overflow, and the exact error text returned on any parse failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "model/optimizer.hpp"

using namespace solvane;
using namespace solvane::model;

// take_step_number returns the counter's current value and then advances it, so a counter at 1
// yields 1, 2, 3 and is left at 4.
TEST(OptimStep, StepNumbersStartAtTheCounterAndNeverRepeat) {
  std::atomic<std::uint64_t> counter{1};
  EXPECT_EQ(take_step_number(counter), 1u);
  EXPECT_EQ(take_step_number(counter), 2u);
  EXPECT_EQ(take_step_number(counter), 3u);
  EXPECT_EQ(counter.load(), 4u);

  // Handles on several threads draw from one counter: every number once.
  std::atomic<std::uint64_t> shared{1};
  // 4 threads taking 2000 numbers each must together produce 8000 distinct values, the full range
  // 1 to 8000.
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(take_step_number(shared));
    });
  for (auto& w : workers) w.join();
  std::set<std::uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(OptimStep, Request) {
  // Arguments go in the order tag, learning rate, weight decay, max grad norm, step; the adapter
  // index and request id stay unset.
  auto r = optim_step_request("m1", 1e-5f, 0.0f, 1.0f, 7);
  EXPECT_EQ(r.lr, 1e-5f);
  EXPECT_EQ(r.wd, 0.0f);
  EXPECT_EQ(r.max_grad_norm, 1.0f);
  EXPECT_EQ(r.step, 7u);
  EXPECT_EQ(r.model_tag, "m1");
  EXPECT_FALSE(r.adapter_idx.has_value());
  EXPECT_FALSE(r.request_id.has_value());
}

TEST(OptimStep, JudgeStep) {
  using Kind = StepOutcome::Kind;
  const protocol::UnitResult ok{protocol::UnitResult::Ok{}};
  // A WorkerError whose message list is {"a", "b"}; the failure text joins those messages with ",
  // ".
  const protocol::UnitResult failed{protocol::UnitResult::Error{protocol::WorkerError{{"a", "b"}, {1, 2}, {0, 1}}}};
  const protocol::UnitResult silent{protocol::UnitResult::Error{protocol::WorkerError{}}};

  EXPECT_EQ(judge_step(ok, false).kind, Kind::Applied);
  EXPECT_EQ(judge_step(ok, true).kind, Kind::Applied);
  // When the second argument is true, any error counts as Skipped, so only a call with false can
  // produce Failed.
  EXPECT_EQ(judge_step(failed, true).kind, Kind::Skipped);  // whatever the messages say
  EXPECT_EQ(judge_step(silent, true).kind, Kind::Skipped);
  auto f = judge_step(failed, false);
  EXPECT_EQ(f.kind, Kind::Failed);
  EXPECT_EQ(f.failure, "a, b");
  auto s = judge_step(silent, false);
  EXPECT_EQ(s.kind, Kind::Failed);
  EXPECT_EQ(s.failure, "");
}

TEST(OptimStep, LogsRequestBody) {
  EXPECT_EQ(get_logs_request().serialized_body, "{\"type\":\"GetLogs\"}");
  // The body is the 18-byte JSON text with no whitespace.
  EXPECT_EQ(get_logs_request().serialized_body.size(), 18u);
}

TEST(OptimStep, ParseLogs) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* text;
    std::optional<Logs> want;  // none: the parse failure
  };
  const Case cases[] = {
      {R"({"loss": 1.5, "grad_norm": 3})", Logs{{"loss", 1.5f}, {"grad_norm", 3.0f}}},
      {"{}", Logs{}},
      {" \n\t{\"a\":1}\r\n ", Logs{{"a", 1.0f}}},
      {R"({"a":1,"a":2})", Logs{{"a", 2.0f}}},                 // a repeated key keeps its last value
      {R"({"a":0.1})", Logs{{"a", 0.1f}}},                     // the nearest 32-bit float
      {R"({"a":16777217})", Logs{{"a", 16777216.0f}}},
      {R"({"a":1e39,"b":-1e39})", Logs{{"a", kInf}, {"b", -kInf}}},
      {R"({"a":1e400,"b":-1e400,"c":1e-400})", Logs{{"a", kInf}, {"b", -kInf}, {"c", 0.0f}}},  // beyond binary64
      {R"({"a":-0.0})", Logs{{"a", -0.0f}}},
      {R"({"a": NaN})", std::nullopt},
      {R"({"a": null})", std::nullopt},
      {R"({"a": "1"})", std::nullopt},
      {R"({"a": [1]})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {R"({"a":1}{})", std::nullopt},
      {"[]", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"{\"a\":1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_logs(c.text);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.text;
      // Every failure returns this fixed text with the whole input appended and then a closing
      // quote.
      const std::string prefix =
          "Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'";
      EXPECT_EQ(got.error(), prefix + c.text + "'");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.text;
  }
  // -0.0f compares equal to 0.0f, so the sign bit is checked separately to prove the minus sign
  // survives parsing.
  EXPECT_TRUE(std::signbit(parse_logs(R"({"a":-0.0})")->at("a")));
}

TEST(Save, RequestAndCloneName) {
  auto r = save_request("m1", "run-7");
  EXPECT_EQ(r.save_path, "model_name://run-7");
  EXPECT_EQ(r.model_tag, "m1");
  EXPECT_TRUE(r.inference_only);
  EXPECT_FALSE(r.model_key.has_value());
  EXPECT_FALSE(r.request_id.has_value());
  // An empty run name still gives the bare scheme prefix, not an error.
  EXPECT_EQ(save_request("m1", "").save_path, "model_name://");
  EXPECT_EQ(clone_name("t"), "t_clone");
}
