// The value behind the JobArtifact and EvaluationArtifactBase classes: what a job produced,
// named for a notifier to register. Holds no Python object; the Python layer builds the
// metadata from keyword arguments and hands the value here for its texts and its protocol form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"
#include "codec/result.hpp"
#include "protocol/job_messages.hpp"

namespace solvane::job {

// Top-level metadata entries in the order the caller's keyword arguments came in (nested
// objects are JSON values, whose members are held in name order).
using ArtifactMetadata = std::vector<std::pair<std::string, codec::JsonValue>>;

struct JobArtifact {
  std::string id;
  std::string name;
  std::string kind;  // free text; only the protocol conversion restricts it
  std::optional<std::string> uri;
  ArtifactMetadata metadata;
};

// The kind every evaluation artifact starts with.
inline constexpr std::string_view kEvaluationKind = "eval";

// Reads the JSON object text that the keyword arguments were dumped to. Integers that fit 64
// bits stay integers; NaN and the infinities (which Python's json writes but JSON lacks) fail
// with the reader's error.
Result<ArtifactMetadata, codec::JsonError> parse_artifact_metadata(std::string_view json_object_text);

// The protocol record: the kind mapped ("eval", "custom", "dataset", "model", exactly), the
// metadata written as one compact JSON object (absent when empty). The error is the message
// of the ValueError scripts see.
Result<protocol::JobArtifact, std::string> to_protocol_artifact(JobArtifact artifact);

// "JobArtifact { id: \"a1\", name: ..., kind: ..., uri: None, metadata: {\"n\": Number(1)} }",
// as the console notifier prints it.
std::string debug_string(const JobArtifact& artifact);

// What JobArtifact.__repr__ shows: "JobArtifact(id='a1', name='scores', kind='eval', uri=None)";
// id, name and kind inserted as they are.
std::string artifact_repr(const JobArtifact& artifact);

}  // namespace solvane::job
