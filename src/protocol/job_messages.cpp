/*
 * Gives the job-report types named binary and JSON writers and single-line debug texts. Each is a
 * one-line forward to the codec's generic encode_binary, encode_json or debug_text for that type,
 * writing into the caller's out buffer.
 */
#include "protocol/job_messages.hpp"

namespace solvane::protocol {

// None of these values holds an image, so their writers cannot fail.
void encode_job_message_binary(const JobMessage& message, codec::Bytes& out) {
  (void)codec::encode_binary(message, out);
}
void encode_job_message_json(const JobMessage& message, std::string& out) { (void)codec::encode_json(message, out); }
void encode_job_stage_info_binary(const JobStageInfo& info, codec::Bytes& out) {
  (void)codec::encode_binary(info, out);
}
void encode_job_stage_info_json(const JobStageInfo& info, std::string& out) { (void)codec::encode_json(info, out); }
void encode_stage_binary(const Stage& stage, codec::Bytes& out) { (void)codec::encode_binary(stage, out); }
void encode_stage_json(const Stage& stage, std::string& out) { (void)codec::encode_json(stage, out); }
void encode_job_artifact_binary(const JobArtifact& artifact, codec::Bytes& out) {
  (void)codec::encode_binary(artifact, out);
}
void encode_job_artifact_json(const JobArtifact& artifact, std::string& out) {
  (void)codec::encode_json(artifact, out);
}
// The bare artifact kind gets only a JSON writer, with no binary one.
void encode_job_artifact_kind_json(JobArtifactKind kind, std::string& out) { (void)codec::encode_json(kind, out); }

// Each overload returns codec::debug_text of its argument, one per stage record and result type.
std::string debug_string(const JobStageInfo& info) { return codec::debug_text(info); }
std::string debug_string(const TrainingJobStage& stage) { return codec::debug_text(stage); }
std::string debug_string(const EvalJobStage& stage) { return codec::debug_text(stage); }
std::string debug_string(const BatchInferenceJobStage& stage) { return codec::debug_text(stage); }
std::string debug_string(const EvalResult& result) { return codec::debug_text(result); }
std::string debug_string(const AcceptanceResult& result) { return codec::debug_text(result); }
std::string debug_string(const ComparisonResult& result) { return codec::debug_text(result); }

}  // namespace solvane::protocol
