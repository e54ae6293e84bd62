/*
 * Implements the plain thread values: the weight rules, text renderings, JSON conversion and debug
 * texts. The weight helpers are templates over both turn kinds and reach role and weight through
 * the role_of and weight_of overloads, so string and tokenized threads follow the same rules. The
 * public with_weight_* functions copy the thread and apply a rule through reweighted. Images
 * appear in every text rendering as the placeholder string.
 */
#include "threads/thread_values.hpp"

#include <cstdio>

#include "codec/debug_text.hpp"
#include "codec/json_writer.hpp"

namespace solvane::threads {
namespace {

constexpr std::string_view kAssistant = "assistant";

const std::string& role_of(const WeightedTurn& turn) { return turn.first.role; }
const std::string& role_of(const TokenizedThreadTurn& turn) { return std::get<0>(turn).role; }
TurnWeight& weight_of(WeightedTurn& turn) { return turn.second; }
TurnWeight& weight_of(TokenizedThreadTurn& turn) { return std::get<2>(turn); }

template <class Turns>
void weight_all_assistant_turns(Turns& turns) {
  // The comparison is exact, so "Assistant" gets 0.0. Only mult changes, and the weight's flavor
  // is kept.
  for (auto& turn : turns) weight_of(turn).mult = role_of(turn) == kAssistant ? 1.0f : 0.0f;
}

template <class Turns>
void weight_last_assistant_turn(Turns& turns) {
  // All turns are zeroed first, then a scan from the back sets only the last assistant turn. Roles
  // user, assistant, user, assistant give 0, 0, 0, 1; a thread without an assistant turn ends all
  // 0.0.
  for (auto& turn : turns) weight_of(turn).mult = 0.0f;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (role_of(*it) == kAssistant) {
      weight_of(*it).mult = 1.0f;
      return;
    }
  }
}

// A copy of the thread with its weights set by `rule`.
template <class Thread, class Rule>
Thread reweighted(const Thread& thread, Rule rule) {
  // The copy keeps the uuid unchanged; only the turns are passed to rule.
  Thread out = thread;
  rule(out.turns);
  return out;
}

void append_fragment_text(std::string& out, const TurnContentFragment& fragment) {
  if (const auto* text = std::get_if<TurnContentFragment::Text>(&fragment.value)) {
    out += text->value;
  } else {
    out += kImagePlaceholder;
  }
}

}  // namespace

void weight_last_turn_only(std::vector<WeightedTurn>& turns) {
  // Unlike the reweight rules, this also resets the flavor to PerToken. With three turns, all
  // become (PerToken, 1.0), then indices 0 and 1 drop to 0.0. The test i + 1 < size keeps an empty
  // vector from underflowing.
  for (auto& [turn, weight] : turns) weight = TurnWeight{TurnWeightEnum::PerToken, 1.0f};
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) turns[i].second.mult = 0.0f;
}

StringThread turns_from_pairs(const std::vector<TextPair>& pairs) {
  StringThread thread;
  thread.turns.reserve(pairs.size());
  for (const auto& [role, content] : pairs) thread.turns.emplace_back(protocol::new_turn(role, content), TurnWeight{});
  weight_last_turn_only(thread.turns);
  return thread;
}

// Any other role, including unknown ones, gets 0.0.
float appended_turn_mult(std::string_view role) { return role == kAssistant || role == "system" ? 1.0f : 0.0f; }

StringThread with_appended_turn(const StringThread& thread, Turn turn, float mult) {
  StringThread out;
  out.turns.reserve(thread.turns.size() + 1);
  out.turns = thread.turns;
  // Only the new turn gets a fresh weight, and the uuid is carried over unchanged.
  out.turns.emplace_back(std::move(turn), TurnWeight{TurnWeightEnum::PerToken, mult});
  out.uuid = thread.uuid;
  return out;
}

StringThread with_weight_all_assistant_turns(const StringThread& thread) {
  return reweighted(thread, weight_all_assistant_turns<std::vector<WeightedTurn>>);
}

TokenizedThread with_weight_all_assistant_turns(const TokenizedThread& thread) {
  return reweighted(thread, weight_all_assistant_turns<std::vector<TokenizedThreadTurn>>);
}

StringThread with_weight_last_assistant_turn(const StringThread& thread) {
  return reweighted(thread, weight_last_assistant_turn<std::vector<WeightedTurn>>);
}

TokenizedThread with_weight_last_assistant_turn(const TokenizedThread& thread) {
  return reweighted(thread, weight_last_assistant_turn<std::vector<TokenizedThreadTurn>>);
}

std::string turn_text(const Turn& turn) {
  std::string out;
  for (const auto& fragment : turn.content) append_fragment_text(out, fragment);
  return out;
}

std::vector<TextPair> turns_to_text_pairs(const std::vector<WeightedTurn>& turns) {
  std::vector<TextPair> pairs;
  pairs.reserve(turns.size());
  // The weight is ignored, and images become the placeholder inside the text.
  for (const auto& [turn, weight] : turns) pairs.emplace_back(turn.role, turn_text(turn));
  return pairs;
}

std::vector<TextPair> turns_to_messages(const std::vector<WeightedTurn>& turns) {
  std::vector<TextPair> pairs = turns_to_text_pairs(turns);
  // Only one trailing assistant turn is dropped, and earlier assistant turns stay. Roles user,
  // assistant give just the user pair.
  if (!turns.empty() && turns.back().first.role == kAssistant) pairs.pop_back();
  return pairs;
}

std::vector<std::string> fragments_to_strings(const std::vector<TurnContentFragment>& fragments) {
  std::vector<std::string> out;
  out.reserve(fragments.size());
  // emplace_back yields an empty string that the fragment's text is appended into.
  for (const auto& fragment : fragments) append_fragment_text(out.emplace_back(), fragment);
  return out;
}

std::optional<std::string> completion_text(const StringThread& thread) {
  // An empty thread or a non-assistant last turn gives nullopt, not an empty string.
  if (thread.turns.empty() || thread.turns.back().first.role != kAssistant) return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& fragment : thread.turns.back().first.content) {
    // Fragments are joined with one blank: a Text "a" followed by an image gives "a <|image|>". An
    // assistant turn with no fragments gives "".
    if (!first) out += ' ';
    first = false;
    append_fragment_text(out, fragment);
  }
  return out;
}

Result<std::string, LastContentError> last_text_content(const StringThread& thread) {
  if (thread.turns.empty()) return Err{LastContentError::EmptyThread};
  const auto& content = thread.turns.back().first.content;
  // Zero fragments, several fragments, or a single image all give NonStringFragment.
  if (content.size() == 1) {
    if (const auto* text = std::get_if<TurnContentFragment::Text>(&content.front().value)) return text->value;
  }
  return Err{LastContentError::NonStringFragment};
}

Result<std::string, std::string> string_thread_to_json(const StringThread& thread) {
  std::string out;
  // encode_json reports failure as an optional message; an empty optional means out holds the
  // JSON.
  if (auto failure = codec::encode_json(thread, out)) return Err{std::move(*failure)};
  return out;
}

Result<StringThread, codec::JsonError> string_thread_from_json(std::string_view json) {
  return protocol::read_string_thread_document(json);
}

TokenizedTurn into_tokenized_turn(TokenizedThreadTurn turn) { return std::move(std::get<0>(turn)); }

TokenizedTurn into_tokenized_turn(std::pair<TokenizedTurn, Turn> turn) { return std::move(turn.first); }

std::string debug_string(const StringThread& thread, bool pretty) { return codec::debug_text(thread, pretty); }

std::string debug_string_with_metadata(const StringThread& thread, const void* metadata, bool pretty) {
  std::string out;
  codec::DebugWriter w(out, pretty);
  w.begin_record("StringThreadWithMetadata");
  w.field("inner");
  codec::write_debug(w, thread);
  w.field("metadata");
  char address[32];
  // Only the pointer value is printed in hex; the Python object itself is never read.
  std::snprintf(address, sizeof address, "Py(0x%lx)", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(metadata)));
  w.raw(address);
  w.end_record();
  return out;
}

std::string string_thread_repr(const StringThread& thread) {
  std::string out = "StringThreadWithMetadata(turns=[";
  bool first = true;
  for (const auto& [turn, weight] : thread.turns) {
    // Weights are never read in this loop, so the repr is the same whatever the weights.
    if (!first) out += ", ";
    first = false;
    out += '(';
    codec::append_debug_string(out, turn.role);
    out += ", ";
    out += codec::debug_text(turn.content);
    out += ')';
  }
  out += "], metadata=...)";
  return out;
}

std::string tokenized_thread_repr(const TokenizedThread& thread) {
  // Only the turn count appears, e.g. "TokenizedThreadWithMetadata(turns=3, metadata=...)".
  return "TokenizedThreadWithMetadata(turns=" + std::to_string(thread.turns.size()) + ", metadata=...)";
}

}  // namespace solvane::threads
