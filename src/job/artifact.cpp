/*
 * Converts an artifact value into its protocol record, its console debug text and its repr, and
 * reads the metadata object that the Python side dumps to JSON. Metadata is a vector of key/value
 * pairs. Parsing keeps members in the order they are read, and the compact writer emits them in
 * that same order. The kind stays free text until to_protocol_artifact maps it through the fixed
 * table, and an unknown kind is the only way that conversion fails.
 */
#include "job/artifact.hpp"

#include "codec/debug_text.hpp"
#include "codec/json_writer.hpp"

namespace solvane::job {
namespace {

// The match is exact and case-sensitive, so "Eval" or " eval" gives nullopt, which the caller
// turns into the error.
std::optional<protocol::JobArtifactKind> artifact_kind(std::string_view kind) {
  using K = protocol::JobArtifactKind;
  if (kind == "eval") return K::Evaluation;
  if (kind == "custom") return K::Custom;
  if (kind == "dataset") return K::Dataset;
  if (kind == "model") return K::Model;
  return std::nullopt;
}

// Builds the object by hand so that entries keep the vector's order. For example, [("a", "x"),
// ("b", "y")] becomes {"a":"x","b":"y"}. Keys are escaped by append_json_string.
std::string metadata_json(const ArtifactMetadata& metadata) {
  std::string out;
  out.push_back('{');
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out.push_back(',');
    codec::append_json_string(out, metadata[i].first);
    out.push_back(':');
    metadata[i].second.write_compact(out);
  }
  out.push_back('}');
  return out;
}

// Each key is quoted debug-style before it reaches w.key, so the map prints as {"n": ...}.
void write_metadata_debug(codec::DebugWriter& w, const ArtifactMetadata& metadata) {
  w.begin_map();
  for (const auto& [key, value] : metadata) {
    std::string quoted;
    codec::append_debug_string(quoted, key);
    w.key(quoted);
    codec::JsonValue::write_debug(w, value);
  }
  w.end_map();
}

}  // namespace

// Any failing step returns the reader's stored error, and the entries collected so far are
// dropped.
Result<ArtifactMetadata, codec::JsonError> parse_artifact_metadata(std::string_view json_object_text) {
  codec::JsonReader r(json_object_text);
  ArtifactMetadata metadata;
  if (!r.begin_object()) return Err{*r.error()};
  for (;;) {
    std::string key;
    bool done = false;
    if (!r.next_member(key, done)) return Err{*r.error()};
    if (done) break;
    codec::JsonValue value;
    if (!codec::JsonValue::read_json(r, value)) return Err{*r.error()};
    metadata.emplace_back(std::move(key), std::move(value));
  }
  if (!r.finish()) return Err{*r.error()};
  return metadata;
}

Result<protocol::JobArtifact, std::string> to_protocol_artifact(JobArtifact artifact) {
  auto kind = artifact_kind(artifact.kind);
  // The message carries the kind as given, for example "Invalid job artifact kind: report".
  if (!kind) return Err{"Invalid job artifact kind: " + artifact.kind};
  protocol::JobArtifact record;
  record.id = std::move(artifact.id);
  record.name = std::move(artifact.name);
  record.kind = *kind;
  record.uri = std::move(artifact.uri);
  // Every value a JsonValue holds has a JSON text, so writing cannot fail here.
  if (!artifact.metadata.empty()) record.metadata = metadata_json(artifact.metadata);
  return record;
}

std::string debug_string(const JobArtifact& artifact) {
  std::string out;
  codec::DebugWriter w(out, false);
  w.begin_record("JobArtifact");
  w.field("id");
  codec::write_debug(w, artifact.id);
  w.field("name");
  codec::write_debug(w, artifact.name);
  w.field("kind");
  codec::write_debug(w, artifact.kind);
  w.field("uri");
  codec::write_debug(w, artifact.uri);
  w.field("metadata");
  write_metadata_debug(w, artifact.metadata);
  w.end_record();
  return out;
}

// id, name and kind are placed between single quotes without escaping. Only uri goes through
// debug_text.
std::string artifact_repr(const JobArtifact& artifact) {
  std::string out = "JobArtifact(id='" + artifact.id + "', name='" + artifact.name + "', kind='" + artifact.kind +
                    "', uri=";
  out += codec::debug_text(artifact.uri);
  out += ")";
  return out;
}

}  // namespace solvane::job
