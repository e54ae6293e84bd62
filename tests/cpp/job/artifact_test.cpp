/*
 * Tests the JobArtifact helpers. Metadata JSON is parsed into an ordered list of key/value pairs.
 * Conversion to the protocol form maps the kind text to an enum and writes the metadata as compact
 * JSON. Debug and repr texts are also checked. Top-level keys keep their input order, while nested
 * objects come out sorted by key.
 */
#include <gtest/gtest.h>

#include "job/artifact.hpp"

using namespace solvane::job;
using solvane::codec::JsonValue;

namespace {

// Builds an artifact with a fixed id and name, no uri, and empty metadata unless metadata is
// given, so that only the kind varies between cases.
JobArtifact artifact(std::string kind, ArtifactMetadata metadata = {}) {
  return JobArtifact{"a1", "scores", std::move(kind), std::nullopt, std::move(metadata)};
}

TEST(ArtifactMetadata, KeepsTopLevelOrderAndSortsNestedObjects) {
  auto m = parse_artifact_metadata(R"({"z": 1, "a": {"b": 2.0, "a": [true, null]}, "e": "\u00e9"})");
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].first, "z");
  EXPECT_EQ((*m)[0].second, JsonValue::integer(1));
  EXPECT_EQ((*m)[1].first, "a");
  EXPECT_EQ((*m)[1].second.to_compact(), R"({"a":[true,null],"b":2.0})");
  EXPECT_EQ((*m)[2].second.as_string(), "\xC3\xA9");
}

// A value that fits u64 stays unsigned, the i64 minimum stays a negative integer, and one past the
// u64 maximum falls back to a double.
TEST(ArtifactMetadata, IntegersBeyond64BitsBecomeFloats) {
  auto m = parse_artifact_metadata(R"({"u": 18446744073709551615, "n": -9223372036854775808, "big": 18446744073709551616})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)[0].second, JsonValue::unsigned_integer(18446744073709551615ull));
  EXPECT_EQ((*m)[1].second.kind(), JsonValue::Kind::NegInt);
  EXPECT_EQ((*m)[2].second.kind(), JsonValue::Kind::Double);
}

// NaN and Infinity tokens are refused at any nesting depth, and the error reports the line and the
// column.
TEST(ArtifactMetadata, NonFiniteNumbersOfPythonJsonFailWithPosition) {
  for (const char* text : {R"({"x": NaN})", R"({"x": [1, Infinity]})", R"({"x": {"y": -Infinity}})"}) {
    auto m = parse_artifact_metadata(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().line, 1u) << text;
    EXPECT_NE(m.error().display().find("line 1 column"), std::string::npos) << m.error().display();
  }
}

// Kind text is matched exactly: a different case, a longer word, a trailing space and an empty
// string all fail, and the error echoes the text.
TEST(ProtocolArtifact, MapsTheFourKindsExactly) {
  using K = solvane::protocol::JobArtifactKind;
  const std::pair<const char*, K> kinds[] = {
      {"eval", K::Evaluation}, {"custom", K::Custom}, {"dataset", K::Dataset}, {"model", K::Model}};
  for (const auto& [text, kind] : kinds) {
    auto r = to_protocol_artifact(artifact(text));
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(r->kind, kind);
    // Empty metadata gives no metadata string at all, not an empty object.
    EXPECT_EQ(r->metadata, std::nullopt);
    EXPECT_EQ(r->uri, std::nullopt);
  }
  for (const char* bad : {"Eval", "evaluation", "model ", ""}) {
    auto r = to_protocol_artifact(artifact(bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string("Invalid job artifact kind: ") + bad);
  }
}

TEST(ProtocolArtifact, WritesMetadataCompactInMapOrder) {
  // The written output keeps the top-level order s, k, f, b, n, o, sorts the nested object to a
  // then b, and keeps 1.0 as a float with its .0.
  auto m = parse_artifact_metadata(R"({"s": "x\u00e9", "k": 1, "f": 1.0, "b": true, "n": null, "o": {"b": 1, "a": 2}})");
  ASSERT_TRUE(m.ok());
  JobArtifact a = artifact("custom", std::move(*m));
  a.uri = "s3://x";
  auto r = to_protocol_artifact(std::move(a));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r->metadata, "{\"s\":\"x\xC3\xA9\",\"k\":1,\"f\":1.0,\"b\":true,\"n\":null,\"o\":{\"a\":2,\"b\":1}}");
  EXPECT_EQ(*r->uri, "s3://x");
  EXPECT_EQ(r->id, "a1");
  EXPECT_EQ(r->name, "scores");
}

TEST(ArtifactTexts, DebugFormAndRepr) {
  // The debug form tags each metadata value with its JSON kind and shows uri as None or Some; repr
  // leaves the metadata out.
  EXPECT_EQ(debug_string(artifact("eval")),
            R"(JobArtifact { id: "a1", name: "scores", kind: "eval", uri: None, metadata: {} })");
  auto m = parse_artifact_metadata(R"({"n": 1, "l": [1.5, "q\""], "o": {"k": null}})");
  ASSERT_TRUE(m.ok());
  JobArtifact a = artifact("x", std::move(*m));
  a.uri = "u\"";
  EXPECT_EQ(debug_string(a),
            R"(JobArtifact { id: "a1", name: "scores", kind: "x", uri: Some("u\""), metadata: {"n": Number(1), )"
            R"("l": Array [Number(1.5), String("q\"")], "o": Object {"k": Null}} })");
  EXPECT_EQ(artifact_repr(artifact("eval")), "JobArtifact(id='a1', name='scores', kind='eval', uri=None)");
  JobArtifact q{"it's", "n", "k", std::string("s3://x"), {}};
  EXPECT_EQ(artifact_repr(q), R"(JobArtifact(id='it's', name='n', kind='k', uri=Some("s3://x")))");
}

}  // namespace
