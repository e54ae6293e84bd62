// Job reports a recipe sends to the service (stages, progress, artifacts, errors) and
// the stage progress records they carry. Only written by the client, never read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_writer.hpp"
#include "codec/value_kinds.hpp"

namespace solvane::protocol {

// --- stage progress ------------------------------------------------------------------

struct AcceptanceResult {
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  SOLV_RECORD(AcceptanceResult, accepted, rejected)
};

// "looses" is the wire name on every form; it must stay spelt so.
struct ComparisonResult {
  std::uint32_t wins = 0;
  std::uint32_t ties = 0;
  std::uint32_t looses = 0;
  SOLV_RECORD(ComparisonResult, wins, ties, looses)
};

struct EvalResult {
  // Map order carries no meaning; entries are written in insertion order.
  struct DirectFeedback {
    codec::TextMap<AcceptanceResult> value;
    SOLV_NEWTYPE_VARIANT(DirectFeedback)
  };
  struct Comparison {
    std::string ref_model;
    ComparisonResult result;
    SOLV_RECORD_VARIANT(Comparison, ref_model, result)
  };
  std::variant<DirectFeedback, Comparison> value;
  SOLV_ENUM(EvalResult)
};

// The three stage records keep their own field orders: the link comes first for
// training and last for evaluation and batch inference.
struct TrainingJobStage {
  std::optional<std::string> monitoring_link;
  std::optional<std::uint32_t> tot_num_samples;
  std::optional<std::uint32_t> processed_num_samples;
  std::vector<std::string> checkpoints;
  SOLV_RECORD(TrainingJobStage, monitoring_link, tot_num_samples, processed_num_samples, checkpoints)
};

struct EvalJobStage {
  std::optional<std::uint32_t> tot_num_samples;
  std::optional<std::uint32_t> processed_num_samples;
  std::optional<EvalResult> result;
  std::optional<std::string> monitoring_link;
  SOLV_RECORD(EvalJobStage, tot_num_samples, processed_num_samples, result, monitoring_link)
};

struct BatchInferenceJobStage {
  std::optional<std::uint32_t> tot_num_samples;
  std::optional<std::uint32_t> processed_num_samples;
  std::optional<std::string> monitoring_link;
  SOLV_RECORD(BatchInferenceJobStage, tot_num_samples, processed_num_samples, monitoring_link)
};

struct JobStageInfo {
  struct Train {
    TrainingJobStage value;
    SOLV_NEWTYPE_VARIANT(Train)
  };
  struct Eval {
    EvalJobStage value;
    SOLV_NEWTYPE_VARIANT(Eval)
  };
  struct Infer {
    BatchInferenceJobStage value;
    SOLV_NEWTYPE_VARIANT(Infer)
  };
  std::variant<Train, Eval, Infer> value;
  SOLV_ENUM(JobStageInfo)
};

// --- job messages --------------------------------------------------------------------

struct Stage {
  std::string stage_key;
  std::optional<std::string> parent;
  std::uint32_t stage_id = 0;
  SOLV_RECORD(Stage, stage_key, parent, stage_id)
};

struct RegisterJobStages {
  std::string job_id;
  std::vector<Stage> stages;
  SOLV_RECORD(RegisterJobStages, job_id, stages)
};

enum class JobArtifactKind { Evaluation, Custom, Dataset, Model };
SOLV_UNIT_ENUM(JobArtifactKind, "Evaluation", "Custom", "Dataset", "Model")

// The protocol record; the Python class of the same name converts into it.
struct JobArtifact {
  std::string id;
  std::string name;
  JobArtifactKind kind = JobArtifactKind::Evaluation;
  std::optional<std::string> uri;
  // A JSON document carried as text in every form, never as a nested value.
  std::optional<std::string> metadata;
  SOLV_RECORD(JobArtifact, id, name, kind, uri, metadata)
};

struct RegisterJobArtifacts {
  std::string job_id;
  std::vector<JobArtifact> artifacts;
  SOLV_RECORD(RegisterJobArtifacts, job_id, artifacts)
};

struct StageUpdate {
  std::string job_id;
  std::string stage_key;
  JobStageInfo info;
  SOLV_RECORD(StageUpdate, job_id, stage_key, info)
};

struct ErrorReport {
  std::string job_id;
  std::string error;
  SOLV_RECORD(ErrorReport, job_id, error)
};

struct JobMessage {
  struct RegisterJobStages {
    ::solvane::protocol::RegisterJobStages value;
    SOLV_NEWTYPE_VARIANT(RegisterJobStages)
  };
  struct RegisterJobArtifacts {
    ::solvane::protocol::RegisterJobArtifacts value;
    SOLV_NEWTYPE_VARIANT(RegisterJobArtifacts)
  };
  struct JobUpdate {
    StageUpdate value;
    SOLV_NEWTYPE_VARIANT(JobUpdate)
  };
  struct ReportError {
    ErrorReport value;
    SOLV_NEWTYPE_VARIANT(ReportError)
  };
  std::variant<RegisterJobStages, RegisterJobArtifacts, JobUpdate, ReportError> value;
  SOLV_ENUM(JobMessage)
};

// --- named entry points (writers only; these messages are never read) -------------------

void encode_job_message_binary(const JobMessage& message, codec::Bytes& out);
void encode_job_message_json(const JobMessage& message, std::string& out);
void encode_job_stage_info_binary(const JobStageInfo& info, codec::Bytes& out);
void encode_job_stage_info_json(const JobStageInfo& info, std::string& out);
void encode_stage_binary(const Stage& stage, codec::Bytes& out);
void encode_stage_json(const Stage& stage, std::string& out);
void encode_job_artifact_binary(const JobArtifact& artifact, codec::Bytes& out);
void encode_job_artifact_json(const JobArtifact& artifact, std::string& out);
void encode_job_artifact_kind_json(JobArtifactKind kind, std::string& out);

// Normal (single-line) debug texts; the console notifier prints the one of JobStageInfo.
std::string debug_string(const JobStageInfo& info);
std::string debug_string(const TrainingJobStage& stage);
std::string debug_string(const EvalJobStage& stage);
std::string debug_string(const BatchInferenceJobStage& stage);
std::string debug_string(const EvalResult& result);
std::string debug_string(const AcceptanceResult& result);
std::string debug_string(const ComparisonResult& result);

}  // namespace solvane::protocol
