// Records of one text generation: the settings sent with a generation request, the
// in-memory tool descriptions kept beside them, and the result records read back from
// the service's replies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "codec/debug_text.hpp"
#include "codec/json_value.hpp"
#include "codec/reflect.hpp"
#include "codec/value_kinds.hpp"

namespace solvane::protocol {

struct ToolAnnotations {
  std::optional<std::string> title;
  std::optional<bool> read_only_hint;
  std::optional<bool> destructive_hint;
  std::optional<bool> idempotent_hint;
  std::optional<bool> open_world_hint;
  SOLV_RECORD(ToolAnnotations, title, read_only_hint, destructive_hint, idempotent_hint, open_world_hint)
};

// A tool resolved in memory. Never sent: it only rides along in GenerateParameters
// to be printed and copied.
struct Tool {
  std::string name;
  std::optional<std::string> description;
  // A JSON object (members ordered by name). Immutable once made, so copies of the
  // tool share it.
  std::shared_ptr<const codec::JsonValue> input_schema = std::make_shared<const codec::JsonValue>(codec::JsonValue::object());
  std::optional<ToolAnnotations> annotations;

  static void write_debug(codec::DebugWriter& w, const Tool& tool);
  friend bool operator==(const Tool& a, const Tool& b);
};

// Sampling and limit settings of a generation. Six fields travel; serialized_python,
// resolved_tools and recursion_depth stay in memory and never reach the wire, whatever
// they hold. A JSON object lacking a sent field takes the default below, the same
// defaults the type's schema announces.
struct GenerateParameters {
  std::vector<std::string> stop_sequences;
  std::optional<std::uint32_t> max_num_tokens;
  float temperature = 1.0f;
  float top_p = 1.0f;
  std::string serialized_python;
  std::uint64_t max_ttft_ms = 60000;
  std::vector<std::string> tool_uris;
  // Nothing fills this map; it is only printed and copied, in insertion order.
  std::optional<codec::TextMap<std::vector<Tool>>> resolved_tools;
  std::uint8_t recursion_depth = 0;

  static constexpr codec::Shape kShape = codec::Shape::Record;
  static constexpr std::string_view kName = "GenerateParameters";
  // The wire fields only; the debug text below prints all nine.
  static constexpr auto fields() {
    using P = GenerateParameters;
    return std::make_tuple(codec::field("stop_sequences", &P::stop_sequences, codec::kJsonDefault),
                           codec::field("max_num_tokens", &P::max_num_tokens),
                           codec::field("temperature", &P::temperature, codec::kJsonDefault),
                           codec::field("top_p", &P::top_p, codec::kJsonDefault),
                           codec::field("max_ttft_ms", &P::max_ttft_ms, codec::kJsonDefault),
                           codec::field("tool_uris", &P::tool_uris, codec::kJsonDefault));
  }
  static void write_debug(codec::DebugWriter& w, const GenerateParameters& p);
  bool operator==(const GenerateParameters&) const = default;
};

// A new, independent copy of every field, the in-memory ones included. Tool input
// descriptions are immutable and stay shared.
GenerateParameters clone_generate_parameters(const GenerateParameters& params);

// Payload of the StringCreate request.
struct GenerateRequest {
  std::string prompt;
  std::string model_tag;
  GenerateParameters create_params;
  bool streaming = false;  // if true the response will be a stream
  std::optional<std::int64_t> adapter_idx;

  static constexpr codec::Shape kShape = codec::Shape::Record;
  static constexpr std::string_view kName = "GenerateRequest";
  static constexpr auto fields() {
    using R = GenerateRequest;
    return std::make_tuple(codec::field("prompt", &R::prompt), codec::field("model_tag", &R::model_tag),
                           codec::field("create_params", &R::create_params, codec::kJsonDefault),
                           codec::field("streaming", &R::streaming, codec::kJsonDefault),
                           codec::field("adapter_idx", &R::adapter_idx));
  }
  bool operator==(const GenerateRequest&) const = default;
};

// Why a generation ended. The wire names are lower case; the debug text capitalises.
enum class FinishReason { Stop, Length, Running, Timeout };
SOLV_UNIT_ENUM(FinishReason, "stop", "length", "running", "timeout")
SOLV_UNIT_ENUM_DEBUG_NAMES(FinishReason, "Stop", "Length", "Running", "Timeout")

struct Usage {
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  SOLV_RECORD(Usage, completion_tokens, prompt_tokens)
};

struct Timings {
  std::optional<codec::Duration> kv_cache_allocated;
  codec::Duration ttft_from_creation;
  std::optional<codec::Duration> ttft_from_cache_allocation;
  std::optional<codec::Duration> tbt;
  SOLV_RECORD(Timings, kv_cache_allocated, ttft_from_creation, ttft_from_cache_allocation, tbt)
};

// Payload of the CreateResponse reply.
struct GenerateResponse {
  std::string completion;
  FinishReason finish_reason = FinishReason::Stop;
  std::optional<Usage> usage;
  std::optional<codec::Uuid> uuid;
  std::optional<Timings> timings;
  SOLV_RECORD(GenerateResponse, completion, finish_reason, usage, uuid, timings)
};

// Payload of the TokenCreateResponse reply. Unlike GenerateResponse, timings comes
// second and is always present.
struct TokenCreateResponse {
  std::vector<std::uint32_t> data;
  Timings timings;
  FinishReason finish_reason = FinishReason::Stop;
  std::optional<Usage> usage;
  std::optional<codec::Uuid> uuid;
  SOLV_RECORD(TokenCreateResponse, data, timings, finish_reason, usage, uuid)
};

// Debug texts in the forms log lines and error texts show.
inline std::string debug_string(const GenerateParameters& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const GenerateRequest& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const GenerateResponse& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const TokenCreateResponse& v, bool pretty = false) { return codec::debug_text(v, pretty); }

}  // namespace solvane::protocol
