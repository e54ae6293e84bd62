/*
 * Pins the exact text debug_text gives, one test per kind. The kinds are floats and other scalars,
 * escaped strings, durations, and the test types in normal form and in pretty form. The pretty
 * form is asked for with a second argument of true.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_types.hpp"

using namespace codec_test;

// Floats use plain decimals from 0.0001 up to 1e15 and exponent form outside that range (1e-5,
// 1e16). Whole numbers keep ".0", negative zero keeps its sign, and non-finite values print as
// NaN, inf and -inf.
TEST(DebugText, Scalars) {
  const std::pair<float, const char*> floats[] = {
      {1.0f, "1.0"},     {0.1f, "0.1"},          {0.0001f, "0.0001"}, {0.00001f, "1e-5"}, {1e16f, "1e16"},
      {0.5f, "0.5"},     {60000.0f, "60000.0"},  {-0.0f, "-0.0"},     {1.5e-5f, "1.5e-5"}, {-2.5e20f, "-2.5e20"},
      {1e15f, "1000000000000000.0"},
  };
  for (auto [v, want] : floats) EXPECT_EQ(debug_text(v), want);
  EXPECT_EQ(debug_text(std::nanf("")), "NaN");
  EXPECT_EQ(debug_text(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(debug_text(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(debug_text(std::int64_t{-5}), "-5");
  EXPECT_EQ(debug_text(true), "true");
}

TEST(DebugText, TextEscapes) {
  const std::pair<std::string, const char*> cases[] = {
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
      {std::string("\x01\x7F", 2), R"("\u{1}\u{7f}")"},
      {std::string("\0", 1), R"("\0")"},
      {"it's \\ \t\r", R"("it's \\ \t\r")"},
      {"e\xCC\x81", R"("e\u{301}")"},                  // combining acute: Grapheme_Extend
      {"\xC3\xA9\xE4\xB8\xAD", "\"\xC3\xA9\xE4\xB8\xAD\""},  // letters stay
      {"\xC2\xA0", R"("\u{a0}")"},                     // no-break space: Zs
      {"\xE2\x80\xA8", R"("\u{2028}")"},               // line separator: Zl
      {"\xEF\xBB\xBF", R"("\u{feff}")"},               // BOM: Cf
      {"\xEE\x80\x80", R"("\u{e000}")"},               // private use: Co
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},    // emoji stays
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(debug_text(text), want);
}

// The unit is picked by size, with as many decimals as the value needs: 1,250,000 ns prints
// 1.25ms, and 3 s plus 1 ns keeps all nine digits. Zero prints as 0ns.
TEST(DebugText, Durations) {
  const std::pair<Duration, const char*> cases[] = {
      {{1, 500'000'000}, "1.5s"}, {{2, 0}, "2s"}, {{0, 1'250'000}, "1.25ms"},
      {{0, 1'000}, "1\xC2\xB5s"}, {{0, 0}, "0ns"}, {{0, 999}, "999ns"}, {{3, 1}, "3.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(debug_text(d), want);
}

// Structs print as Name { field: value } in field order, and options as None or Some(...). Map
// entries keep insertion order, k before j. A unit struct prints as its bare name, a newtype wraps
// its value in parentheses, and variants print by their variant name.
TEST(DebugText, NormalForm) {
  EXPECT_EQ(debug_text(AcceptanceResult{3, 1}), "AcceptanceResult { accepted: 3, rejected: 1 }");
  TrainingJobStage stage;
  stage.tot_num_samples = 10;
  stage.processed_num_samples = 4;
  EXPECT_EQ(debug_text(stage),
            "TrainingJobStage { monitoring_link: None, tot_num_samples: Some(10), processed_num_samples: Some(4), "
            "checkpoints: [] }");
  EXPECT_EQ(debug_text(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(debug_text(Empty{}), "Empty");
  EXPECT_EQ(debug_text(Tag{"x"}), R"(Tag("x"))");
  EXPECT_EQ(debug_text(Item{Item::Finish{}}), "Finish");
  EXPECT_EQ(debug_text(Item{Item::Text{"t"}}), R"(Text("t"))");
  EXPECT_EQ(debug_text(Item{Item::Pair{1, 2.0f}}), "Pair { a: 1, b: 2.0 }");
  EXPECT_EQ(debug_text(TextMap<std::uint32_t>{{"k", 1}, {"j", 2}}), R"({"k": 1, "j": 2})");
  EXPECT_EQ(debug_text(std::tuple<std::uint32_t, std::vector<float>>{7, {0.5f}}), "(7, [0.5])");
  EXPECT_EQ(debug_text(std::optional<std::uint32_t>()), "None");
  EXPECT_EQ(debug_text(*Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(debug_text(TextMap<std::uint32_t>{}), "{}");
}

// Each nested level is indented four more spaces and every element ends with a comma. An empty
// list stays [], and None or a unit struct are not broken over lines.
TEST(DebugText, PrettyForm) {
  EXPECT_EQ(debug_text(std::vector<std::string>{"a", "b"}, true), "[\n    \"a\",\n    \"b\",\n]");
  EXPECT_EQ(debug_text(std::vector<std::string>{}, true), "[]");
  EXPECT_EQ(debug_text(Empty{}, true), "Empty");
  EXPECT_EQ(debug_text(std::optional<std::uint32_t>(), true), "None");
  EXPECT_EQ(debug_text(std::optional<std::uint32_t>(5), true), "Some(\n    5,\n)");
  TrainingJobStage stage;
  stage.monitoring_link = "l";
  stage.checkpoints = {"c"};
  EXPECT_EQ(debug_text(stage, true),
            "TrainingJobStage {\n"
            "    monitoring_link: Some(\n"
            "        \"l\",\n"
            "    ),\n"
            "    tot_num_samples: None,\n"
            "    processed_num_samples: None,\n"
            "    checkpoints: [\n"
            "        \"c\",\n"
            "    ],\n"
            "}");
  EXPECT_EQ(debug_text(TextMap<std::uint32_t>{{"k", 1}}, true), "{\n    \"k\": 1,\n}");
  EXPECT_EQ(debug_text(Item{Item::Pair{1, 2.0f}}, true), "Pair {\n    a: 1,\n    b: 2.0,\n}");
  EXPECT_EQ(debug_text(std::tuple<std::uint32_t, bool>{1, true}, true), "(\n    1,\n    true,\n)");
}
