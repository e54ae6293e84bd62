// Tokenized content: a conversation after a model's tokenizer has turned it into token
// identifiers and image patches, per turn or flattened into one whole thread.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "codec/debug_text.hpp"
#include "codec/reflect.hpp"

namespace solvane::protocol {

// One image patch: a vector of numbers the model's vision encoder produced.
using Patch = std::vector<float>;

struct TokenizedTurn {
  std::string role;
  std::vector<std::uint32_t> content;
  std::vector<std::uint32_t> patch_indices;
  std::vector<Patch> patches;
  SOLV_RECORD(TokenizedTurn, role, content, patch_indices, patches)

  // Patch vectors can be long: the debug text counts them instead of printing them.
  static void write_debug(codec::DebugWriter& w, const TokenizedTurn& turn);
};

// A whole thread flattened: one token list with one weight per token.
struct SerializedThread {
  std::vector<std::uint32_t> tokens;
  std::vector<float> weights;
  std::vector<std::uint32_t> patch_indices;
  std::vector<Patch> patches;
  SOLV_RECORD(SerializedThread, tokens, weights, patch_indices, patches)
};

// Payload of the ImageEmbedResponse reply.
struct EmbedImageResponse {
  std::vector<std::uint32_t> tokens;
  std::vector<Patch> patches;
  SOLV_RECORD(EmbedImageResponse, tokens, patches)

  // Counts only: "EmbedImageResponse { tokens: 2 tokens, patches: 1 patches }".
  static void write_debug(codec::DebugWriter& w, const EmbedImageResponse& response);
};

// The assistant turn of a completion's tokens; the list is taken over, not copied.
TokenizedTurn assistant_tokenized_turn(std::vector<std::uint32_t> tokens);

// Appends to `out` a copy of the tokenized form of each turn of a tokenized thread, in
// order. A thread turn is a triple (TokenizedTurn, the string Turn it came from, its
// TurnWeight); only the first member goes into requests, so only it is copied. The
// caller reserves room in `out` beforehand.
template <class ThreadTurns>
  requires std::is_same_v<std::remove_cvref_t<std::tuple_element_t<0, typename ThreadTurns::value_type>>,
                          TokenizedTurn>
void tokenized_turns_for_request(const ThreadTurns& turns, std::vector<TokenizedTurn>& out) {
  for (const auto& turn : turns) out.push_back(std::get<0>(turn));
}

inline std::string debug_string(const TokenizedTurn& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const SerializedThread& v, bool pretty = false) { return codec::debug_text(v, pretty); }
inline std::string debug_string(const EmbedImageResponse& v, bool pretty = false) { return codec::debug_text(v, pretty); }

}  // namespace solvane::protocol
