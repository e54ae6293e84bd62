/*
 * Tests the thread value helpers: the weights of built and appended turns, the assistant weighting
 * rules on string and tokenized threads, text renderings, JSON writing and reading, debug and repr
 * texts, and the reduction of tokenized turns to request turns. with_roles builds a StringThread
 * whose turns all hold the text "x". tokenized_with_roles builds turns whose tokens count up from
 * 1 and whose weights all start at LastToken 0.5. With these inputs, a rule's effect on
 * multiplier, flavor and content can be read off directly. The mults overloads flatten either kind
 * of thread to its list of multipliers.
 */
#include <gtest/gtest.h>

#include "protocol/image.hpp"
#include "threads/thread_values.hpp"

using namespace solvane;
using namespace solvane::threads;

namespace {

using Fragment = TurnContentFragment;

Fragment text(std::string s) { return Fragment{Fragment::Text{std::move(s)}}; }
Fragment picture() {
  // Uses a 2 by 1 blank Rgb8 image, a layout the JSON writer accepts, unlike the Gray8 image used
  // further down.
  return Fragment{Fragment::Image{protocol::SharedImage(protocol::Image::blank(2, 1, protocol::PixelLayout::Rgb8))}};
}

StringThread with_roles(std::initializer_list<const char*> roles) {
  std::vector<TextPair> pairs;
  for (const char* role : roles) pairs.emplace_back(role, "x");
  // turns_from_pairs applies its own weighting, so these threads show the default PerToken weights
  // with 1 on the last turn only.
  return turns_from_pairs(pairs);
}

std::vector<float> mults(const StringThread& t) {
  std::vector<float> out;
  for (const auto& [turn, weight] : t.turns) out.push_back(weight.mult);
  return out;
}

std::vector<float> mults(const TokenizedThread& t) {
  std::vector<float> out;
  // The weight is the third element of a tokenized turn, after the tokenized turn and the string
  // turn.
  for (const auto& turn : t.turns) out.push_back(std::get<2>(turn).mult);
  return out;
}

TokenizedThread tokenized_with_roles(std::initializer_list<const char*> roles) {
  TokenizedThread t;
  // Tokens 1, 2, 3 in turn order let a test check that a weighting rule left each turn's content
  // in place.
  std::uint32_t token = 1;
  for (const char* role : roles) {
    // Starting every turn at LastToken 0.5 shows whether a rule rewrites the multiplier while
    // keeping the flavor.
    t.turns.emplace_back(TokenizedTurn{role, {token++}, {}, {}}, protocol::new_turn(role, "x"),
                         TurnWeight{TurnWeightEnum::LastToken, 0.5f});
  }
  return t;
}

}  // namespace

TEST(ThreadWeights, BuiltThreadsWeighOnlyTheirLastTurn) {
  EXPECT_TRUE(turns_from_pairs({}).turns.empty());
  // A single turn is also the last one, so it gets 1.
  EXPECT_EQ(mults(with_roles({"user"})), (std::vector<float>{1.0f}));
  EXPECT_EQ(mults(with_roles({"assistant", "assistant", "user"})), (std::vector<float>{0.0f, 0.0f, 1.0f}));
  for (const auto& [turn, weight] : with_roles({"system", "user"}).turns) EXPECT_EQ(weight.flavor, TurnWeightEnum::PerToken);
  // Built threads carry no uuid.
  EXPECT_FALSE(with_roles({"user"}).uuid.has_value());
}

TEST(ThreadWeights, AppendedTurnsTakeTheirMethodsMultiplier) {
  const struct {
    const char* role;
    float mult;
  } cases[] = {{"user", 0.0f}, {"assistant", 1.0f}, {"system", 1.0f}, {"tool", 0.0f}, {"Assistant", 0.0f}};
  for (const auto& c : cases) EXPECT_EQ(appended_turn_mult(c.role), c.mult) << c.role;

  StringThread t = with_roles({"user"});
  t.uuid = codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The appended turn takes the given multiplier, and the existing weights stay as they were: the
  // user turn's 1 plus the new 1 gives {1, 1}.
  StringThread a = with_appended_turn(t, protocol::assistant_turn("a"), 1.0f);
  EXPECT_EQ(mults(a), (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(mults(with_appended_turn(a, protocol::user_turn("u"), 0.0f)), (std::vector<float>{1.0f, 1.0f, 0.0f}));
  EXPECT_EQ(a.uuid, t.uuid);
  EXPECT_EQ(t.turns.size(), 1u);  // the receiver is untouched
}

TEST(ThreadWeights, AssistantRulesTestTheExactRoleAndKeepFlavors) {
  const auto roles = {"user", "assistant", "user", "assistant"};
  // Only the last exact assistant turn gets 1; every other turn is set to 0, including the final
  // user turn that with_roles weighted 1.
  EXPECT_EQ(mults(with_weight_last_assistant_turn(with_roles(roles))), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_EQ(mults(with_weight_all_assistant_turns(with_roles(roles))), (std::vector<float>{0, 1, 0, 1}));
  // "Assistant" and "assistant " with a trailing space don't match, so the first turn is the last
  // assistant turn.
  EXPECT_EQ(mults(with_weight_last_assistant_turn(with_roles({"assistant", "Assistant", "assistant "}))),
            (std::vector<float>{1, 0, 0}));
  // With no assistant turn, every multiplier becomes 0.
  EXPECT_EQ(mults(with_weight_last_assistant_turn(with_roles({"user", "tool"}))), (std::vector<float>{0, 0}));

  StringThread last_token = with_roles({"assistant"});
  last_token.turns[0].second = TurnWeight{TurnWeightEnum::LastToken, 0.25f};
  // The rule sets the multiplier to 1 but keeps the LastToken flavor.
  EXPECT_EQ(with_weight_all_assistant_turns(last_token).turns[0].second, (TurnWeight{TurnWeightEnum::LastToken, 1.0f}));

  const auto tokenized = {"assistant", "user", "assistant", "user"};
  // On tokenized threads the 0.5 weights become 0, except the last assistant turn's, which becomes
  // 1.
  EXPECT_EQ(mults(with_weight_last_assistant_turn(tokenized_with_roles(tokenized))), (std::vector<float>{0, 0, 1, 0}));
  TokenizedThread all = with_weight_all_assistant_turns(tokenized_with_roles(tokenized));
  EXPECT_EQ(mults(all), (std::vector<float>{1, 0, 1, 0}));
  EXPECT_EQ(std::get<2>(all.turns[0]).flavor, TurnWeightEnum::LastToken);
  // The third turn's tokens are still {3}, so the rule rewrote only weights.
  EXPECT_EQ(std::get<0>(all.turns[2]).content, (std::vector<std::uint32_t>{3}));
}

TEST(ThreadTexts, RenderingsOfTextAndImageFragments) {
  StringThread t;
  t.turns.emplace_back(Turn{"user", {text("a"), picture(), text("b")}}, TurnWeight{});
  t.turns.emplace_back(Turn{"tool", {}}, TurnWeight{});
  EXPECT_EQ(turns_to_text_pairs(t.turns), (std::vector<TextPair>{{"user", "a<|image|>b"}, {"tool", ""}}));
  EXPECT_EQ(fragments_to_strings(t.turns[0].first.content), (std::vector<std::string>{"a", "<|image|>", "b"}));
  // There is no completion text while the last turn is not an assistant turn.
  EXPECT_EQ(completion_text(t), std::nullopt);

  t.turns.emplace_back(Turn{"assistant", {text("x"), picture()}}, TurnWeight{});
  // Completion fragments are joined with a space, unlike text pairs, which join them with nothing.
  EXPECT_EQ(completion_text(t), "x <|image|>");
  // The final assistant turn is left out, so three turns give two messages.
  EXPECT_EQ(turns_to_messages(t.turns).size(), 2u);
  // A last turn holding an image fails as a non-string fragment, and so does a last turn with an
  // empty content list.
  EXPECT_EQ(last_text_content(t).error(), LastContentError::NonStringFragment);

  t.turns.back().first.content.clear();
  EXPECT_EQ(completion_text(t), "");
  EXPECT_EQ(last_text_content(t).error(), LastContentError::NonStringFragment);
  EXPECT_EQ(last_text_content(StringThread{}).error(), LastContentError::EmptyThread);
  // Gives the text of the last turn, whatever its role.
  EXPECT_EQ(*last_text_content(with_roles({"assistant", "user"})), "x");

  // Only a final assistant turn is left out of the messages.
  EXPECT_EQ(turns_to_messages(with_roles({"assistant", "user"}).turns).size(), 2u);
  EXPECT_TRUE(turns_to_messages(with_roles({"assistant"}).turns).empty());
}

TEST(ThreadJson, WrittenFormAndRoundTrip) {
  const StringThread t = turns_from_pairs({{"system", "hi"}, {"user", "ok"}});
  const std::string expected =
      R"({"turns":[[{"role":"system","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}],)"
      R"([{"role":"user","content":[{"Text":"ok"}]},{"flavor":"PerToken","mult":1.0}]],"uuid":null})";
  // The written form holds turns as [turn, weight] pairs, multipliers with at least one decimal,
  // and a null uuid.
  EXPECT_EQ(*string_thread_to_json(t), expected);
  EXPECT_EQ(*string_thread_from_json(expected), t);

  // Reading accepts any key order, unknown keys and surrounding whitespace; writing always puts
  // turns before uuid.
  auto read = string_thread_from_json(R"( {"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","extra":[1],"turns":[]} )");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*string_thread_to_json(*read), R"({"turns":[],"uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"})");
  // A two-element array is accepted in place of the object, read in the order turns, then uuid.
  EXPECT_EQ(string_thread_from_json(R"([[],null])")->turns.size(), 0u);

  StringThread odd;
  // The quote and newline are escaped in the output, while é is written as raw UTF-8.
  odd.turns.emplace_back(protocol::user_turn("q\"\n\u00e9"), TurnWeight{TurnWeightEnum::Normalized, 0.1f});
  // Infinity has no JSON number form, so it is written as null.
  odd.turns.emplace_back(protocol::user_turn(""), TurnWeight{TurnWeightEnum::LastToken, std::numeric_limits<float>::infinity()});
  EXPECT_EQ(*string_thread_to_json(odd),
            "{\"turns\":[[{\"role\":\"user\",\"content\":[{\"Text\":\"q\\\"\\n\u00e9\"}]},{\"flavor\":\"Normalized\",\"mult\":0.1}],"
            "[{\"role\":\"user\",\"content\":[{\"Text\":\"\"}]},{\"flavor\":\"LastToken\",\"mult\":null}]],\"uuid\":null}");
}

TEST(ThreadJson, ReadingErrorsNameTheirPlace) {
  const struct {
    const char* json;
    const char* display;
  } cases[] = {
      {"{}", "missing field `turns` at line 1 column 2"},
      {R"({"turns":[],"turns":[]})", "duplicate field `turns` at line 1 column 20"},
      {R"({"turns":[]} x)", "trailing characters at line 1 column 14"},
      {"3", "invalid type: integer `3`, expected struct StringThread at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto read = string_thread_from_json(c.json);
    ASSERT_FALSE(read.ok()) << c.json;
    // The display text gives the message followed by a 1-based line and column.
    EXPECT_EQ(read.error().display(), c.display);
  }
}

TEST(ThreadJson, WritingFailsOnlyForImagesTheWireCannotCarry) {
  StringThread t;
  t.turns.emplace_back(Turn{"user", {picture()}}, TurnWeight{});
  EXPECT_TRUE(string_thread_to_json(t).ok());
  t.turns.emplace_back(
      Turn{"user", {Fragment{Fragment::Image{protocol::SharedImage(protocol::Image::blank(1, 1, protocol::PixelLayout::Gray8))}}}},
      TurnWeight{});
  // Adding a Gray8 image makes writing fail, whereas the Rgb8 image alone passed.
  EXPECT_FALSE(string_thread_to_json(t).ok());
}

TEST(ThreadDebug, TextsOfValuesAndObjects) {
  StringThread t = turns_from_pairs({{"user", "hi"}});
  EXPECT_EQ(debug_string(t),
            R"(StringThread { turns: [(Turn { role: "user", content: [Text("hi")] }, TurnWeight { flavor: PerToken, mult: 1.0 })], uuid: None })");
  t.uuid = codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  const int anchor = 0;
  char address[32];
  // Formats the anchor's address as unpadded lowercase hex to match the Py(0x...) part of the
  // metadata text.
  std::snprintf(address, sizeof address, "%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(&anchor)));
  EXPECT_EQ(debug_string_with_metadata(t, &anchor),
            "StringThreadWithMetadata { inner: StringThread { turns: [(Turn { role: \"user\", content: [Text(\"hi\")] }, "
            "TurnWeight { flavor: PerToken, mult: 1.0 })], uuid: Some(67e55044-10b1-426f-9247-bb680e5fe0c8) }, "
            "metadata: Py(0x" + std::string(address) + ") }");

  // The role holds a quote, a backslash, a newline and control character 1, so the repr must
  // escape each; é is kept as is and an image shows as DynamicImage.
  t.turns.emplace_back(Turn{"a\"\\\n\x01", {text("\t\u00e9"), picture()}}, TurnWeight{});
  EXPECT_EQ(string_thread_repr(t),
            R"(StringThreadWithMetadata(turns=[("user", [Text("hi")]), ("a\"\\\n\u{1}", [Text("\t)"
            "\u00e9"
            R"("), DynamicImage])], metadata=...))");
  EXPECT_EQ(string_thread_repr(StringThread{}), "StringThreadWithMetadata(turns=[], metadata=...)");
  // The tokenized repr gives only the count of turns.
  EXPECT_EQ(tokenized_thread_repr(tokenized_with_roles({"a", "b", "c"})), "TokenizedThreadWithMetadata(turns=3, metadata=...)");
}

TEST(TokenizedTurns, IntoRequestTurnsDropsTheStringTurn) {
  TokenizedThread t = tokenized_with_roles({"user", "assistant"});
  // into_tokenized_turn keeps only the tokenized part, whether given a full triple or a pair
  // without the weight.
  EXPECT_EQ(into_tokenized_turn(t.turns[1]), (TokenizedTurn{"assistant", {2}, {}, {}}));
  EXPECT_EQ(into_tokenized_turn(std::pair{std::get<0>(t.turns[0]), std::get<1>(t.turns[0])}),
            (TokenizedTurn{"user", {1}, {}, {}}));
  std::vector<TokenizedTurn> request;
  // Fills the request vector with one tokenized turn per thread turn.
  protocol::tokenized_turns_for_request(t.turns, request);
  EXPECT_EQ(request.size(), 2u);
}
