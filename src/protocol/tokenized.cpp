/*
 * Writes the debug text of tokenized turns and image-embed replies, with patch and token vectors
 * replaced by their counts, and builds the assistant turn of a completion's tokens.
 */
#include "protocol/tokenized.hpp"

namespace solvane::protocol {

namespace {

// A count in place of a list, the same one-line text in the normal and pretty forms.
void write_count(codec::DebugWriter& w, std::size_t count, std::string_view unit) {
  w.raw(std::to_string(count));
  w.raw(unit);
}

}  // namespace

void TokenizedTurn::write_debug(codec::DebugWriter& w, const TokenizedTurn& turn) {
  w.begin_record("TokenizedTurn");
  w.field("role");
  codec::write_debug(w, turn.role);
  w.field("content");
  codec::write_debug(w, turn.content);
  w.field("patch_indices");
  codec::write_debug(w, turn.patch_indices);
  w.field("patches");
  // Only the patches are summarized here; role, content tokens and patch indices print in full.
  write_count(w, turn.patches.size(), " image patches");
  w.end_record();
}

void EmbedImageResponse::write_debug(codec::DebugWriter& w, const EmbedImageResponse& response) {
  w.begin_record("EmbedImageResponse");
  w.field("tokens");
  write_count(w, response.tokens.size(), " tokens");
  w.field("patches");
  write_count(w, response.patches.size(), " patches");
  w.end_record();
}

TokenizedTurn assistant_tokenized_turn(std::vector<std::uint32_t> tokens) {
  // The empty patch_indices and patches give an assistant turn that carries no image.
  return TokenizedTurn{"assistant", std::move(tokens), {}, {}};
}

}  // namespace solvane::protocol
