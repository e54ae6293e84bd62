// The body of every successful reply: `Response` with its 19 variants and the records
// they carry. Replies are only ever read (binary and JSON) and shown in debug texts;
// the client writes none of them, apart from the grader configuration it hands to
// Python as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/binary.hpp"
#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/reflect.hpp"
#include "codec/result.hpp"
#include "codec/value_kinds.hpp"
#include "protocol/generation.hpp"
#include "protocol/tokenized.hpp"
#include "protocol/turns.hpp"

namespace solvane::protocol {

// What a progress report counts.
enum class Unit { Elements };
SOLV_UNIT_ENUM(Unit, "Elements")

struct ProgressResponse {
  std::uint64_t current = 0;  // units done
  std::uint64_t total = 0;    // units in all
  Unit unit = Unit::Elements;
  SOLV_RECORD(ProgressResponse, current, total, unit)
};

// A failure reported by the service's workers, one entry per failing worker.
struct WorkerError {
  std::vector<std::string> msg;
  std::vector<std::uint32_t> status;
  std::vector<std::uint32_t> rank;
  SOLV_RECORD(WorkerError, msg, status, rank)
};

// The outcome of an operation that returns nothing: success or a worker error.
struct UnitResult {
  struct Ok {
    SOLV_UNIT_VARIANT(Ok)
  };
  struct Error {
    WorkerError value;
    SOLV_NEWTYPE_VARIANT(Error)
  };
  std::variant<Ok, Error> value;
  SOLV_ENUM(UnitResult)
};

struct SpawnResponse {
  std::optional<std::vector<std::tuple<std::string, std::int32_t>>> kv_caches;
  SOLV_RECORD(SpawnResponse, kv_caches)
};

struct CriticalError {
  std::string error;
  SOLV_RECORD(CriticalError, error)
};

struct ActiveModelsResponse {
  std::vector<std::string> spawned_models;
  SOLV_RECORD(ActiveModelsResponse, spawned_models)
};

struct StatResponse {
  std::uint64_t num_output_tokens = 0;
  std::uint64_t num_input_tokens = 0;
  std::uint64_t num_trained_tokens = 0;
  SOLV_RECORD(StatResponse, num_output_tokens, num_input_tokens, num_trained_tokens)
};

struct ModelInfoResponse {
  bool scalar_head = false;
  SOLV_RECORD(ModelInfoResponse, scalar_head)
};

struct GraderConfigResponse {
  std::string grader_id;
  std::string key;
  std::string name;
  std::string solvane_url;
  std::string grader_config_json;  // a JSON document carried as text, never parsed here
  SOLV_RECORD(GraderConfigResponse, grader_id, key, name, solvane_url, grader_config_json)
};

struct SaveResponse {
  std::string final_model_key;
  SOLV_RECORD(SaveResponse, final_model_key)
};

// The body of a successful reply; the variant index is the binary tag, the name the
// JSON key. Every variant carries a payload.
struct Response {
  struct IntArray {
    std::vector<std::uint32_t> value;
    SOLV_NEWTYPE_VARIANT(IntArray)
  };
  struct FloatArray {
    std::vector<float> value;
    SOLV_NEWTYPE_VARIANT(FloatArray)
  };
  struct Progress {
    ProgressResponse value;
    SOLV_NEWTYPE_VARIANT(Progress)
  };
  struct CreateResponse {
    GenerateResponse value;
    SOLV_NEWTYPE_VARIANT(CreateResponse)
  };
  struct StringResponse {
    std::string value;
    SOLV_NEWTYPE_VARIANT(StringResponse)
  };
  // Not to be confused with the reply result around a Response.
  struct Result {
    UnitResult value;
    SOLV_NEWTYPE_VARIANT(Result)
  };
  struct SpawnResponse {
    ::solvane::protocol::SpawnResponse value;
    SOLV_NEWTYPE_VARIANT(SpawnResponse)
  };
  struct CriticalError {
    ::solvane::protocol::CriticalError value;
    SOLV_NEWTYPE_VARIANT(CriticalError)
  };
  struct TokenCreateResponse {
    ::solvane::protocol::TokenCreateResponse value;
    SOLV_NEWTYPE_VARIANT(TokenCreateResponse)
  };
  struct CommandCompleted {
    std::string model_tag;
    std::uint64_t dp_rank = 0;
    SOLV_RECORD_VARIANT(CommandCompleted, model_tag, dp_rank)
  };
  struct ActiveModels {
    ActiveModelsResponse value;
    SOLV_NEWTYPE_VARIANT(ActiveModels)
  };
  struct Stats {
    StatResponse value;
    SOLV_NEWTYPE_VARIANT(Stats)
  };
  struct TokenizedTurns {
    std::vector<TokenizedTurn> value;
    SOLV_NEWTYPE_VARIANT(TokenizedTurns)
  };
  struct SerializedThread {
    ::solvane::protocol::SerializedThread value;
    SOLV_NEWTYPE_VARIANT(SerializedThread)
  };
  struct ImageEmbedResponse {
    EmbedImageResponse value;
    SOLV_NEWTYPE_VARIANT(ImageEmbedResponse)
  };
  struct ModelInfoResponse {
    ::solvane::protocol::ModelInfoResponse value;
    SOLV_NEWTYPE_VARIANT(ModelInfoResponse)
  };
  struct GraderConfigResponse {
    ::solvane::protocol::GraderConfigResponse value;
    SOLV_NEWTYPE_VARIANT(GraderConfigResponse)
  };
  struct SaveResponse {
    ::solvane::protocol::SaveResponse value;
    SOLV_NEWTYPE_VARIANT(SaveResponse)
  };
  struct Turns {
    std::vector<Turn> value;
    SOLV_NEWTYPE_VARIANT(Turns)
  };
  std::variant<IntArray, FloatArray, Progress, CreateResponse, StringResponse, Result, SpawnResponse, CriticalError,
               TokenCreateResponse, CommandCompleted, ActiveModels, Stats, TokenizedTurns, SerializedThread,
               ImageEmbedResponse, ModelInfoResponse, GraderConfigResponse, SaveResponse, Turns>
      value;
  SOLV_ENUM(Response)
};

// Reads one Response at the reader's cursor, consuming exactly its bytes. On failure
// the reader holds the first error and `out` must be discarded.
bool decode_response_binary(codec::BinaryReader& reader, Response& out);
// Reads one Response at the JSON reader's cursor (the caller checks what follows).
bool decode_response_json(codec::JsonReader& reader, Response& out);

// Whole-input forms: bytes after the value are ignored; JSON text may only be followed
// by whitespace.
Result<Response, codec::BinaryError> decode_response_binary(std::span<const std::uint8_t> bytes);
Result<Response, codec::JsonError> decode_response_json(std::string_view text);

// Appends the compact JSON object of the grader configuration, members in declaration
// order, to `out`. Writing into memory cannot fail, so nothing is returned.
void grader_config_to_json(const GraderConfigResponse& config, std::string& out);

// Debug texts, normal and pretty.
inline std::string debug_string(const Response& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const ProgressResponse& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(Unit v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const UnitResult& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const WorkerError& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const SpawnResponse& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const CriticalError& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const ActiveModelsResponse& v, bool pretty = false) {
  return codec::debug_text(v, pretty);
}
inline std::string debug_string(const StatResponse& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const ModelInfoResponse& v, bool pretty = false) {
  return codec::debug_text(v, pretty);
}
inline std::string debug_string(const GraderConfigResponse& v, bool pretty = false) {
  return codec::debug_text(v, pretty);
}
inline std::string debug_string(const SaveResponse& v, bool pretty = false) { return codec::debug_text(v, pretty); }

}  // namespace solvane::protocol
