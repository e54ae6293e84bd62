/*
 * Tests writing an evaluation sample record as JSON, together with the display and repr texts for
 * its values. A record wraps a new interaction of turns, its grades, a dataset key and an id.
 * Writing emits every field in a fixed order, with null for unset optionals and an empty string
 * for model_key. Grade values are single-precision floats: non-finite values become null in JSON,
 * while display prints inf, -inf or NaN. Sample ids are fresh random version 4 UUIDs in lowercase.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "job/eval_record.hpp"

using namespace solvane::job;
using solvane::codec::JsonValue;
using solvane::codec::Uuid;

namespace {

// Wraps the turns in a New interaction with default fields; the dataset key "d" and the id "X" are
// fixed for every sample.
EvalSampleRecord sample(std::vector<InteractionTurn> turns, std::vector<Grade> grades) {
  NewInteraction inter;
  inter.turns = std::move(turns);
  return EvalSampleRecord{{SampleInteraction::New{std::move(inter)}}, std::move(grades), "d", "X"};
}

TEST(EvalRecord, WritesTheRecordFormat) {
  // Key order and nulls are part of the format, so the whole text is compared rather than single
  // fields.
  EvalSampleRecord r = sample({{"user", "Hi", {}}, {"assistant", "Hello", {}}}, {{1.0f, "g", std::nullopt}});
  EXPECT_EQ(write_eval_sample_json(r),
            R"({"interaction":{"New":{"turns":[{"role":"user","content":"Hi","metadata":null},)"
            R"({"role":"assistant","content":"Hello","metadata":null}],"metadata":null,"completion_tokens_count":null,)"
            R"("prompt_tokens_count":null,"model_key":"","usage_id":null}},"grades":[{"value":1.0,"grader_key":"g",)"
            R"("reasoning":null}],"dataset_key":"d","id":"X"})");
}

TEST(EvalRecord, MetadataUsageIdEscapesAndEmptyLists) {
  EvalSampleRecord r = sample({{"u", "q\" b\\ n\n \x01 \xC3\xA9", {}}}, {});
  auto& inter = std::get<SampleInteraction::New>(r.interaction.value).value;
  // Metadata is set with b before a but is expected sorted as a then b.
  inter.metadata = JsonValue::object();
  inter.metadata.set("b", JsonValue::integer(1));
  inter.metadata.set("a", JsonValue::number(0.5));
  inter.model_key = "m";
  // The UUID is parsed from uppercase text and expected back in lowercase.
  inter.usage_id = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
  const std::string text = write_eval_sample_json(r);
  EXPECT_NE(text.find(R"("content":"q\" b\\ n\n \u0001 )" "\xC3\xA9\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("metadata":{"a":0.5,"b":1},"completion_tokens_count")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("model_key":"m","usage_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"})"), std::string::npos);
  EXPECT_NE(text.find(R"("grades":[])"), std::string::npos);
  EXPECT_EQ(write_eval_sample_json(sample({}, {})).find(R"({"interaction":{"New":{"turns":[],)"), 0u);
}

// A value keeps its single-precision text, so 0.1f must print as 0.1 rather than as a longer
// double expansion.
TEST(EvalRecord, GradeValuesAsSinglePrecision) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, const char*> cases[] = {
      {0.5f, "0.5"}, {1.0f, "1.0"}, {0.1f, "0.1"}, {inf, "null"}, {-inf, "null"}, {std::nanf(""), "null"}};
  for (const auto& [v, text] : cases) {
    std::string json = write_eval_sample_json(sample({}, {{v, "g", std::string("r")}}));
    EXPECT_NE(json.find(std::string("{\"value\":") + text + ",\"grader_key\":\"g\",\"reasoning\":\"r\"}"),
              std::string::npos)
        << json;
  }
}

// Display never uses exponent notation: 1e20f prints every digit and 1e-7f is a plain decimal.
// Whole values drop the .0, and negative zero keeps its sign.
TEST(EvalRecord, DisplayOfSinglePrecision) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, const char*> cases[] = {
      {1.0f, "1"},         {0.5f, "0.5"},    {0.1f, "0.1"},         {-2.25f, "-2.25"},
      {1e20f, "100000000000000000000"},     {1e-7f, "0.0000001"},  {0.0f, "0"},
      {-0.0f, "-0"},       {inf, "inf"},     {-inf, "-inf"},        {std::nanf(""), "NaN"},
      {123.456f, "123.456"}};
  for (const auto& [v, text] : cases) {
    std::string out;
    append_display_f32(out, v);
    EXPECT_EQ(out, text);
  }
  // grade_repr uses the display form, which is why 1.0f shows as 1.
  EXPECT_EQ(grade_repr({0.1f, "g", std::nullopt}), "Grade(value=0.1, grader_key='g', reasoning=None)");
  EXPECT_EQ(grade_repr({1.0f, "it's", std::string("ok")}), "Grade(value=1, grader_key='it's', reasoning='ok')");
  EXPECT_EQ(eval_sample_repr("X", "d", 2), "EvalSample(id='X', dataset_key='d', grades_count=2)");
}

// Checks the length, the dash positions, the version digit 4 at index 14, a variant digit of 8, 9,
// a or b at index 19, lowercase hex only, and that 64 calls give 64 distinct ids.
TEST(EvalRecord, SampleIdsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_sample_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[13], '-');
    EXPECT_EQ(id[18], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
