#include "protocol/generation.hpp"

namespace solvane::protocol {

namespace {

// A tool's input description prints as a plain map of its members, in name order.
void write_debug_members(codec::DebugWriter& w, const std::shared_ptr<const codec::JsonValue>& object) {
  w.begin_map();
  if (object && object->kind() == codec::JsonValue::Kind::Object) {
    for (const auto& [name, member] : object->as_object()) {
      std::string quoted;
      codec::append_debug_string(quoted, name);
      w.key(quoted);
      codec::JsonValue::write_debug(w, member);
    }
  }
  w.end_map();
}

}  // namespace

bool operator==(const Tool& a, const Tool& b) {
  const bool same_schema = a.input_schema == b.input_schema ||
                           (a.input_schema && b.input_schema && *a.input_schema == *b.input_schema);
  return a.name == b.name && a.description == b.description && same_schema && a.annotations == b.annotations;
}

void Tool::write_debug(codec::DebugWriter& w, const Tool& tool) {
  w.begin_record("Tool");
  w.field("name");
  codec::write_debug(w, tool.name);
  w.field("description");
  codec::write_debug(w, tool.description);
  w.field("input_schema");
  write_debug_members(w, tool.input_schema);
  w.field("annotations");
  codec::write_debug(w, tool.annotations);
  w.end_record();
}

void GenerateParameters::write_debug(codec::DebugWriter& w, const GenerateParameters& p) {
  w.begin_record("GenerateParameters");
  w.field("stop_sequences");
  codec::write_debug(w, p.stop_sequences);
  w.field("max_num_tokens");
  codec::write_debug(w, p.max_num_tokens);
  w.field("temperature");
  codec::write_debug(w, p.temperature);
  w.field("top_p");
  codec::write_debug(w, p.top_p);
  w.field("serialized_python");
  codec::write_debug(w, p.serialized_python);
  w.field("max_ttft_ms");
  codec::write_debug(w, p.max_ttft_ms);
  w.field("tool_uris");
  codec::write_debug(w, p.tool_uris);
  w.field("resolved_tools");
  codec::write_debug(w, p.resolved_tools);
  w.field("recursion_depth");
  codec::write_debug(w, p.recursion_depth);
  w.end_record();
}

GenerateParameters clone_generate_parameters(const GenerateParameters& params) {
  // Every member is a value type (the tools' input descriptions are shared and
  // immutable by design), so a member-wise copy is a deep copy.
  return params;
}

}  // namespace solvane::protocol
