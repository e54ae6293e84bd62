/*
 * Checks the builders that turn a thread and generation parameters into chat, tool, raw-string and
 * token requests, and the builders that append a model's answer to a thread. Threads are built
 * with filler turn text and chosen weights. The parameter helper gives equal values for equal tool
 * lists, so comparing against a fresh copy proves the parameters pass through unchanged. The tests
 * assert three things: chat requests drop weights and stream only when tool URIs are present; tool
 * requests overwrite the tool list and never stream; answer threads zero every earlier weight and
 * give the reply full per-token weight.
 */
#include <gtest/gtest.h>

#include "model/generation.hpp"
#include "protocol/image.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace solvane::model;

namespace {

// Every byte is zero except the last, so small distinct numbers give distinct, comparable ids.
codec::Uuid uuid_of(std::uint8_t last) {
  codec::Uuid u{};
  u.bytes[15] = last;
  return u;
}

// Every turn gets the text "x" and only role and weight vary, so the comparisons isolate how
// weights are handled.
threads::StringThread thread_of(std::vector<std::pair<const char*, TurnWeight>> turns) {
  threads::StringThread t;
  for (auto& [role, weight] : turns) t.turns.emplace_back(new_turn(role, "x"), weight);
  return t;
}

// The fixed temperature, token limit and serialized_python value make equality with a second call
// meaningful.
GenerateParameters params_with_tools(std::vector<std::string> tools) {
  GenerateParameters p;
  p.temperature = 0.25f;
  p.max_num_tokens = 16;
  p.tool_uris = std::move(tools);
  p.serialized_python = "kept";
  return p;
}

}  // namespace

TEST(ModelGeneration, ChatRequestCarriesTurnsWithoutWeightsAndStreamsOnlyWithTools) {
  threads::StringThread t = thread_of({{"system", {TurnWeightEnum::LastToken, 0.5f}}, {"user", {}}});
  // An image fragment on the second turn checks that non-text content survives the copy into the
  // request.
  t.turns[1].first.content.push_back(
      TurnContentFragment{TurnContentFragment::Image{SharedImage(Image::blank(1, 1, PixelLayout::Rgb8))}});

  RecipeChatRequest plain = chat_request("tag", t, params_with_tools({}));
  EXPECT_EQ(plain.model_tag, "tag");
  ASSERT_EQ(plain.turns.size(), 2u);
  EXPECT_EQ(plain.turns[0], t.turns[0].first);
  EXPECT_EQ(plain.turns[1], t.turns[1].first);
  EXPECT_EQ(plain.create_params, params_with_tools({}));
  // With an empty tool list the request does not stream; the next check adds one URI and expects
  // streaming.
  EXPECT_FALSE(plain.stream);

  EXPECT_TRUE(chat_request("tag", t, params_with_tools({"mcp://a"})).stream);
  // An empty thread yields an empty turn list rather than an error.
  EXPECT_TRUE(chat_request("tag", {}, params_with_tools({})).turns.empty());
}

TEST(ModelGeneration, ThreadWithToolsReplacesTheHandlesToolsAndNeverStreams) {
  const auto t = thread_of({{"user", {}}});
  ThreadWithToolsRequest r = thread_with_tools_request("tag", t, params_with_tools({"mcp://own"}), {"b", "a"});
  EXPECT_EQ(r.value.create_params.tool_uris, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r.value.create_params.temperature, 0.25f);
  EXPECT_FALSE(r.value.stream);
  // An empty replacement list empties the tools; it does not fall back to the parameters' list.
  EXPECT_TRUE(thread_with_tools_request("tag", t, params_with_tools({"mcp://own"}), {}).value.create_params.tool_uris.empty());
}

TEST(ModelGeneration, RawRequestsTakeThePromptAsGiven) {
  GenerateRequest s = string_create_request("tag", "", params_with_tools({"x"}));
  EXPECT_EQ(s.prompt, "");
  EXPECT_EQ(s.model_tag, "tag");
  EXPECT_FALSE(s.streaming);
  EXPECT_FALSE(s.adapter_idx.has_value());
  EXPECT_EQ(s.create_params.tool_uris, (std::vector<std::string>{"x"}));

  // 4294967295 is the largest uint32, so this checks that token ids are kept without narrowing.
  TokenCreate tc = token_create_request("tag", {5, 4294967295u}, params_with_tools({}));
  EXPECT_EQ(tc.prompt, (std::vector<std::uint32_t>{5, 4294967295u}));
  EXPECT_TRUE(tc.patch_indices.empty());
  EXPECT_TRUE(tc.patches.empty());
  EXPECT_FALSE(tc.stream_answer);
  EXPECT_FALSE(tc.adapter_idx.has_value());
}

TEST(ModelGeneration, AnswerCarriesTheOnlyWeightAndTheRepliesUuid) {
  auto t = thread_of({{"system", {TurnWeightEnum::LastToken, 1.0f}}, {"user", {TurnWeightEnum::PerToken, 0.0f}},
                      {"assistant", {TurnWeightEnum::Normalized, 1.0f}}});
  t.uuid = uuid_of(1);
  // The reply becomes a fourth turn, and each earlier turn keeps its flavor and content but gets
  // mult 0, so only the reply carries weight.
  auto out = thread_with_answer(t, "hi", std::nullopt);
  ASSERT_EQ(out.turns.size(), 4u);
  const TurnWeightEnum flavors[] = {TurnWeightEnum::LastToken, TurnWeightEnum::PerToken, TurnWeightEnum::Normalized};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out.turns[i].second.mult, 0.0f);
    EXPECT_EQ(out.turns[i].second.flavor, flavors[i]);
    EXPECT_EQ(out.turns[i].first, t.turns[i].first);
  }
  EXPECT_EQ(out.turns[3].first, assistant_turn("hi"));
  EXPECT_EQ(out.turns[3].second, (TurnWeight{TurnWeightEnum::PerToken, 1.0f}));
  EXPECT_FALSE(out.uuid.has_value());  // the argument's uuid is never carried over

  // From an empty thread the result holds only the reply, and the uuid passed as the third
  // argument is the one set.
  auto from_empty = thread_with_answer({}, "", uuid_of(7));
  ASSERT_EQ(from_empty.turns.size(), 1u);
  EXPECT_EQ(from_empty.turns[0].second.mult, 1.0f);
  EXPECT_EQ(from_empty.uuid, uuid_of(7));
}

TEST(ModelGeneration, ToolConversationIsTheServicesTurnsAllWeighted) {
  // Each turn, whatever its role, gets PerToken weight with mult 1.
  auto out = thread_from_turns({user_turn("q"), assistant_turn("a"), tool_turn("t")});
  ASSERT_EQ(out.turns.size(), 3u);
  for (const auto& [turn, weight] : out.turns) EXPECT_EQ(weight, (TurnWeight{TurnWeightEnum::PerToken, 1.0f}));
  EXPECT_EQ(out.turns[2].first, tool_turn("t"));
  EXPECT_FALSE(out.uuid.has_value());
}
