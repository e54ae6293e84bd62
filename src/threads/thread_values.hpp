// The values behind the conversation-thread classes, without their Python metadata: the
// turns of a string thread with their weights, the turns of a tokenized thread (token form,
// the string turn it came from, weight), the weight rules scripts rely on, the text
// renderings of turns, the JSON form of a string thread and the debug texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/json_reader.hpp"
#include "codec/result.hpp"
#include "codec/value_kinds.hpp"
#include "protocol/tokenized.hpp"
#include "protocol/turns.hpp"

namespace solvane::threads {

using protocol::TokenizedTurn;
using protocol::Turn;
using protocol::TurnContentFragment;
using protocol::TurnWeight;
using protocol::TurnWeightEnum;
using protocol::WeightedTurn;

// Turns in conversation order with their weights, and the uuid the service gave the thread.
// Its JSON form and its debug text ("StringThread { turns: [...], uuid: None }") are those of
// the protocol's thread document, which is the same record.
using StringThread = protocol::StringThreadDocument;

// One turn of a tokenized thread: the token form, the string turn it was made from (carried
// for the model operations that turn tokens back into text) and its weight.
using TokenizedThreadTurn = std::tuple<TokenizedTurn, Turn, TurnWeight>;

struct TokenizedThread {
  std::vector<TokenizedThreadTurn> turns;
  std::optional<codec::Uuid> uuid;
  bool operator==(const TokenizedThread&) const = default;
};

// (role, text) pairs as scripts hand them in and get them back.
using TextPair = std::pair<std::string, std::string>;

// --- weights ---------------------------------------------------------------------------

// Every turn of a freshly built thread is weighted (PerToken, 1.0), then every turn but the
// last drops to 0.0: only the final turn of a conversation carries a training weight.
void weight_last_turn_only(std::vector<WeightedTurn>& turns);

// A thread of one Text fragment per pair, weighted as above; no uuid.
StringThread turns_from_pairs(const std::vector<TextPair>& pairs);

// The multiplier a turn appended by the role's method gets: "assistant" and "system" 1.0,
// "user" and "tool" 0.0.
float appended_turn_mult(std::string_view role);

// A copy of `thread` with `turn` appended at (PerToken, mult); earlier weights stay.
StringThread with_appended_turn(const StringThread& thread, Turn turn, float mult);

// Every turn whose role is exactly "assistant" gets 1.0, every other turn 0.0; flavors stay.
StringThread with_weight_all_assistant_turns(const StringThread& thread);
TokenizedThread with_weight_all_assistant_turns(const TokenizedThread& thread);

// Only the last turn whose role is exactly "assistant" gets 1.0; all others 0.0; flavors stay.
StringThread with_weight_last_assistant_turn(const StringThread& thread);
TokenizedThread with_weight_last_assistant_turn(const TokenizedThread& thread);

// --- text renderings -------------------------------------------------------------------

inline constexpr std::string_view kImagePlaceholder = "<|image|>";

// A turn's fragments concatenated, each image as "<|image|>"; no fragment gives "".
std::string turn_text(const Turn& turn);
// One (role, text) pair per turn, in order.
std::vector<TextPair> turns_to_text_pairs(const std::vector<WeightedTurn>& turns);
// The same pairs without a final "assistant" turn (the completion is not a message).
std::vector<TextPair> turns_to_messages(const std::vector<WeightedTurn>& turns);
// One text per fragment: a Text's text, "<|image|>" for an image.
std::vector<std::string> fragments_to_strings(const std::vector<TurnContentFragment>& fragments);
// The last turn's fragments joined by one blank when that turn is an "assistant" turn.
std::optional<std::string> completion_text(const StringThread& thread);

enum class LastContentError { EmptyThread, NonStringFragment };
// The text of the last turn when it is exactly one Text fragment, whatever its role.
Result<std::string, LastContentError> last_text_content(const StringThread& thread);

// --- JSON form ---------------------------------------------------------------------------

// {"turns":[[turn,weight],...],"uuid":...}; fails (with the image codec's reason) only for an
// image that the wire's QOI form cannot carry.
Result<std::string, std::string> string_thread_to_json(const StringThread& thread);
// The object above (keys in any order, unknown keys skipped) or the array [turns, uuid].
Result<StringThread, codec::JsonError> string_thread_from_json(std::string_view json);

// --- tokenized turns for requests ------------------------------------------------------

// The protocol form of a tokenized thread's turn; the kept string turn is dropped and the
// weight is left to the caller.
TokenizedTurn into_tokenized_turn(TokenizedThreadTurn turn);
TokenizedTurn into_tokenized_turn(std::pair<TokenizedTurn, Turn> turn);

// --- debug texts -----------------------------------------------------------------------

std::string debug_string(const StringThread& thread, bool pretty = false);
// "StringThreadWithMetadata { inner: <thread>, metadata: Py(0x...) }"; the metadata shows only
// as the address of the Python object.
std::string debug_string_with_metadata(const StringThread& thread, const void* metadata, bool pretty = false);
// The representation of a StringThread object: roles and fragments only, never weights,
// uuid or metadata.
std::string string_thread_repr(const StringThread& thread);
// The representation of a TokenizedThread object: only the number of turns.
std::string tokenized_thread_repr(const TokenizedThread& thread);

}  // namespace solvane::threads
