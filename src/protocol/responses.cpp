/*
 * Forwards the response entry points to the generic codec readers and writers, which handle
 * Response's variants through its reflection macros. grader_config_to_json writes through a
 * JsonWriter bound to the caller's string.
 */
#include "protocol/responses.hpp"

#include "codec/json_writer.hpp"

namespace solvane::protocol {

bool decode_response_binary(codec::BinaryReader& reader, Response& out) { return codec::read_binary(reader, out); }

bool decode_response_json(codec::JsonReader& reader, Response& out) { return codec::read_json(reader, out); }

Result<Response, codec::BinaryError> decode_response_binary(std::span<const std::uint8_t> bytes) {
  return codec::decode_binary<Response>(bytes);
}

Result<Response, codec::JsonError> decode_response_json(std::string_view text) {
  return codec::decode_json<Response>(text);
}

void grader_config_to_json(const GraderConfigResponse& config, std::string& out) {
  codec::JsonWriter writer(out);
  codec::write_json(writer, config);
}

}  // namespace solvane::protocol
