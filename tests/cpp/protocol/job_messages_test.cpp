/*
 * Tests the writers for job progress messages. Each JobMessage variant, each kind of stage info
 * and several smaller records are encoded to binary and to JSON and compared with literal
 * expectations, and debug text is checked for stage info and results. Encoding goes through free
 * encode_* functions that write into a caller's byte buffer or string, so the helpers at the top
 * wrap each one with a fresh output. Variants are written as a leading index byte in binary and as
 * a single-key object in JSON.
 */
#include <gtest/gtest.h>

#include "protocol/job_messages.hpp"
#include "wire_test_util.hpp"

using namespace solvane::protocol;
using protocol_test::hex;
using protocol_test::to_hex;

namespace {

// Each helper starts from an empty output, so the result holds only the one encoded value.
std::string message_hex(const JobMessage& m) {
  solvane::codec::Bytes out;
  encode_job_message_binary(m, out);
  return to_hex(out);
}
std::string message_json(const JobMessage& m) {
  std::string out;
  encode_job_message_json(m, out);
  return out;
}
std::string info_hex(const JobStageInfo& i) {
  solvane::codec::Bytes out;
  encode_job_stage_info_binary(i, out);
  return to_hex(out);
}
std::string info_json(const JobStageInfo& i) {
  std::string out;
  encode_job_stage_info_json(i, out);
  return out;
}

// The default training stage has every optional unset and no checkpoints. It encodes as variant 00
// followed by 00 for each of its four fields.
JobStageInfo train(TrainingJobStage s = {}) { return {JobStageInfo::Train{std::move(s)}}; }
JobStageInfo eval(EvalJobStage s) { return {JobStageInfo::Eval{std::move(s)}}; }
JobStageInfo infer(BatchInferenceJobStage s) { return {JobStageInfo::Infer{std::move(s)}}; }
// Builders for the two EvalResult variants. feedback takes a text-keyed map of acceptance counts.
EvalResult comparison(std::string ref, ComparisonResult r) { return {EvalResult::Comparison{std::move(ref), r}}; }
EvalResult feedback(solvane::codec::TextMap<AcceptanceResult> m) { return {EvalResult::DirectFeedback{std::move(m)}}; }

}  // namespace

// The binary variant index is 00 for RegisterJobStages, 01 for RegisterJobArtifacts, 02 for
// JobUpdate and 03 for ReportError. Artifact kind is written as index 03 for Model and 02 for
// Dataset. Metadata stays an escaped JSON string rather than nested JSON.
TEST(JobMessages, MessageForms) {
  struct Case {
    const char* what;
    JobMessage message;
    const char* binary;
    const char* json;
  };
  const Case cases[] = {
      {"report error", {JobMessage::ReportError{{"j", "e"}}}, "03 01 6A 01 65",
       R"({"ReportError":{"job_id":"j","error":"e"}})"},
      {"update with empty training stage", {JobMessage::JobUpdate{{"j", "s", train()}}},
       "02 01 6A 01 73 00 00 00 00 00",
       R"({"JobUpdate":{"job_id":"j","stage_key":"s","info":{"Train":{"monitoring_link":null,)"
       R"("tot_num_samples":null,"processed_num_samples":null,"checkpoints":[]}}}})"},
      {"register stages, first without parent",
       {JobMessage::RegisterJobStages{{"j", {{"a", std::nullopt, 0}, {"b", "a", 1}}}}},
       "00 01 6A 02 01 61 00 00 01 62 01 01 61 01",
       R"({"RegisterJobStages":{"job_id":"j","stages":[{"stage_key":"a","parent":null,"stage_id":0},)"
       R"({"stage_key":"b","parent":"a","stage_id":1}]}})"},
      {"register stages, none", {JobMessage::RegisterJobStages{{"", {}}}}, "00 00 00",
       R"({"RegisterJobStages":{"job_id":"","stages":[]}})"},
      {"register artifact with JSON metadata",
       {JobMessage::RegisterJobArtifacts{{"j", {{"i", "n", JobArtifactKind::Model, "u", R"({"k":1})"}}}}},
       "01 01 6A 01 01 69 01 6E 03 01 01 75 01 07 7B 22 6B 22 3A 31 7D",
       R"({"RegisterJobArtifacts":{"job_id":"j","artifacts":[{"id":"i","name":"n","kind":"Model",)"
       R"("uri":"u","metadata":"{\"k\":1}"}]}})"},
      {"register artifact without uri and metadata",
       {JobMessage::RegisterJobArtifacts{{"j", {{"i", "n", JobArtifactKind::Dataset, std::nullopt, std::nullopt}}}}},
       "01 01 6A 01 01 69 01 6E 02 00 00",
       R"({"RegisterJobArtifacts":{"job_id":"j","artifacts":[{"id":"i","name":"n","kind":"Dataset",)"
       R"("uri":null,"metadata":null}]}})"},
  };
  // Both encodings are checked for every case, with the case name attached to any failure.
  for (const auto& c : cases) {
    EXPECT_EQ(message_hex(c.message), to_hex(hex(c.binary))) << c.what;
    EXPECT_EQ(message_json(c.message), c.json) << c.what;
  }
}

// Stage-info variants are written as Train 00, Eval 01 and Infer 02. The Eval case shows result
// written before monitoring_link. The last case shows the largest u32 as varint FF FF FF FF 0F.
TEST(JobMessages, StageInfoForms) {
  struct Case {
    const char* what;
    JobStageInfo info;
    const char* binary;
    const char* json;
    const char* debug;
  };
  const Case cases[] = {
      {"training stage, nothing known", train(), "00 00 00 00 00",
       R"({"Train":{"monitoring_link":null,"tot_num_samples":null,"processed_num_samples":null,"checkpoints":[]}})",
       "Train(TrainingJobStage { monitoring_link: None, tot_num_samples: None, processed_num_samples: None, "
       "checkpoints: [] })"},
      {"training stage, everything set", train({"http://x", 10, 4, {"c1", "c2"}}),
       "00 01 08 68 74 74 70 3A 2F 2F 78 01 0A 01 04 02 02 63 31 02 63 32",
       R"({"Train":{"monitoring_link":"http://x","tot_num_samples":10,"processed_num_samples":4,)"
       R"("checkpoints":["c1","c2"]}})",
       R"(Train(TrainingJobStage { monitoring_link: Some("http://x"), tot_num_samples: Some(10), )"
       R"(processed_num_samples: Some(4), checkpoints: ["c1", "c2"] }))"},
      {"evaluation stage with a comparison; result before link",
       eval({300, std::nullopt, comparison("r", {3, 0, 1}), "l"}),
       "01 01 AC 02 00 01 01 01 72 03 00 01 01 01 6C",
       R"({"Eval":{"tot_num_samples":300,"processed_num_samples":null,"result":{"Comparison":)"
       R"({"ref_model":"r","result":{"wins":3,"ties":0,"looses":1}}},"monitoring_link":"l"}})",
       R"(Eval(EvalJobStage { tot_num_samples: Some(300), processed_num_samples: None, result: )"
       R"(Some(Comparison { ref_model: "r", result: ComparisonResult { wins: 3, ties: 0, looses: 1 } }), )"
       R"(monitoring_link: Some("l") }))"},
      {"evaluation stage without result", eval({}), "01 00 00 00 00",
       R"({"Eval":{"tot_num_samples":null,"processed_num_samples":null,"result":null,"monitoring_link":null}})",
       "Eval(EvalJobStage { tot_num_samples: None, processed_num_samples: None, result: None, "
       "monitoring_link: None })"},
      {"evaluation stage with empty feedback", eval({std::nullopt, std::nullopt, feedback({}), std::nullopt}),
       "01 00 00 01 00 00 00",
       R"({"Eval":{"tot_num_samples":null,"processed_num_samples":null,"result":{"DirectFeedback":{}},)"
       R"("monitoring_link":null}})",
       "Eval(EvalJobStage { tot_num_samples: None, processed_num_samples: None, result: Some(DirectFeedback({})), "
       "monitoring_link: None })"},
      {"evaluation stage with feedback", eval({std::nullopt, std::nullopt, feedback({{"K", {5, 1}}}), std::nullopt}),
       "01 00 00 01 00 01 01 4B 05 01 00",
       R"({"Eval":{"tot_num_samples":null,"processed_num_samples":null,"result":{"DirectFeedback":)"
       R"({"K":{"accepted":5,"rejected":1}}},"monitoring_link":null}})",
       R"(Eval(EvalJobStage { tot_num_samples: None, processed_num_samples: None, result: )"
       R"(Some(DirectFeedback({"K": AcceptanceResult { accepted: 5, rejected: 1 }})), monitoring_link: None }))"},
      {"batch inference stage at the u32 limit", infer({std::nullopt, 4294967295u, std::nullopt}),
       "02 00 01 FF FF FF FF 0F 00",
       R"({"Infer":{"tot_num_samples":null,"processed_num_samples":4294967295,"monitoring_link":null}})",
       "Infer(BatchInferenceJobStage { tot_num_samples: None, processed_num_samples: Some(4294967295), "
       "monitoring_link: None })"},
  };
  // Debug text wraps the stage struct in its variant name, as in Train(TrainingJobStage { ... }).
  for (const auto& c : cases) {
    EXPECT_EQ(info_hex(c.info), to_hex(hex(c.binary))) << c.what;
    EXPECT_EQ(info_json(c.info), c.json) << c.what;
    EXPECT_EQ(debug_string(c.info), c.debug) << c.what;
  }
}

// Encodes smaller records on their own. A stage is its key, an optional parent and its id as a
// varint, so 300 becomes AC 02.
TEST(JobMessages, RecordPieces) {
  solvane::codec::Bytes bytes;
  encode_stage_binary({"s", std::nullopt, 0}, bytes);
  EXPECT_EQ(to_hex(bytes), "01 73 00 00");
  // Cleared before each reuse so the next expectation sees only the new record.
  bytes.clear();
  encode_stage_binary({"s", "p", 300}, bytes);
  EXPECT_EQ(to_hex(bytes), "01 73 01 01 70 AC 02");
  std::string json;
  encode_stage_json({"s", std::nullopt, 0}, json);
  EXPECT_EQ(json, R"({"stage_key":"s","parent":null,"stage_id":0})");

  // Each artifact kind is written in JSON as its quoted name.
  const std::pair<JobArtifactKind, const char*> kinds[] = {{JobArtifactKind::Evaluation, "\"Evaluation\""},
                                                           {JobArtifactKind::Custom, "\"Custom\""},
                                                           {JobArtifactKind::Dataset, "\"Dataset\""},
                                                           {JobArtifactKind::Model, "\"Model\""}};
  for (auto [kind, want] : kinds) {
    json.clear();
    encode_job_artifact_kind_json(kind, json);
    EXPECT_EQ(json, want);
  }
  JobArtifact artifact{"i", "n", JobArtifactKind::Model, std::nullopt, R"({"a":"b\c"})"};
  bytes.clear();
  encode_job_artifact_binary(artifact, bytes);
  EXPECT_EQ(to_hex(bytes), "01 69 01 6E 03 00 01 0B 7B 22 61 22 3A 22 62 5C 63 22 7D");
  json.clear();
  encode_job_artifact_json(artifact, json);
  EXPECT_EQ(json, R"({"id":"i","name":"n","kind":"Model","uri":null,"metadata":"{\"a\":\"b\\c\"}"})");
}

// Debug strings escape quotes and newlines inside values. EvalResult variants print as Comparison
// { ... } or DirectFeedback({ ... }) without the EvalResult name.
TEST(JobMessages, RecordDebugTexts) {
  EXPECT_EQ(debug_string(AcceptanceResult{3, 1}), "AcceptanceResult { accepted: 3, rejected: 1 }");
  EXPECT_EQ(debug_string(ComparisonResult{3, 0, 1}), "ComparisonResult { wins: 3, ties: 0, looses: 1 }");
  EXPECT_EQ(debug_string(comparison("R", {3, 0, 1})),
            R"(Comparison { ref_model: "R", result: ComparisonResult { wins: 3, ties: 0, looses: 1 } })");
  EXPECT_EQ(debug_string(feedback({{"K", {5, 1}}})), R"(DirectFeedback({"K": AcceptanceResult { accepted: 5, rejected: 1 }}))");
  EXPECT_EQ(debug_string(TrainingJobStage{std::nullopt, 10, 4, {}}),
            "TrainingJobStage { monitoring_link: None, tot_num_samples: Some(10), processed_num_samples: Some(4), "
            "checkpoints: [] }");
  EXPECT_EQ(debug_string(EvalJobStage{1, 2, std::nullopt, "l\"n\n"}),
            R"(EvalJobStage { tot_num_samples: Some(1), processed_num_samples: Some(2), result: None, )"
            R"(monitoring_link: Some("l\"n\n") })");
  EXPECT_EQ(debug_string(BatchInferenceJobStage{}),
            "BatchInferenceJobStage { tot_num_samples: None, processed_num_samples: None, monitoring_link: None }");
}
