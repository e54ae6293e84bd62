/*
 * Builds turns holding one text fragment for the four standard roles, and decodes a string
 * thread's JSON document.
 */
#include "protocol/turns.hpp"

namespace solvane::protocol {

Turn new_turn(std::string_view role, std::string_view text) {
  Turn turn{std::string(role), {}};
  // The fragment is added even for empty text, so a built turn's content always has one entry.
  turn.content.push_back(TurnContentFragment{TurnContentFragment::Text{std::string(text)}});
  return turn;
}

Turn assistant_turn(std::string_view text) { return new_turn("assistant", text); }
Turn user_turn(std::string_view text) { return new_turn("user", text); }
Turn system_turn(std::string_view text) { return new_turn("system", text); }
Turn tool_turn(std::string_view text) { return new_turn("tool", text); }

Result<StringThreadDocument, codec::JsonError> read_string_thread_document(std::string_view json) {
  // Any decoding failure is returned as the JsonError side of the Result.
  return codec::decode_json<StringThreadDocument>(json);
}

}  // namespace solvane::protocol
