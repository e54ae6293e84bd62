// The Python callables of StringThread and TokenizedThread, each declared once (see
// python/callable_decl.hpp); the class docstring, the method tables, the argument binding and
// the type-stub records take their names and parameters from here.
#pragma once

#include "python/callable_decl.hpp"

namespace solvane::threads::decl {

using py::method;

// ---- StringThread

inline constexpr auto kStringThreadNew = py::constructor("StringThread", {py::optional("turns")});
// Both raw_turns and metadata are required here, unlike the optional turns of the constructor;
// from_fragments_py.cpp reads them as bound[0] and bound[1] in this order.
inline constexpr auto kFromFragments = py::static_method("StringThread", "from_fragments", {"raw_turns", "metadata"});
inline constexpr auto kFromJson = py::static_method("StringThread", "from_json", {"json_str"});
// No parameter list: the method takes only the receiver.
inline constexpr auto kToJson = method("StringThread", "to_json");
// Declared as a class method, though the function bound to it ignores the class and always makes a
// StringThread.
inline constexpr auto kWithMetadata = py::class_method("StringThread", "with_metadata", {"turns", "metadata"});
// The four role methods each take one content argument; string_thread_py.cpp builds its
// kRoleMethods table from these records, in the order user, assistant, system, tool.
inline constexpr auto kUser = method("StringThread", "user", {"content"});
inline constexpr auto kAssistant = method("StringThread", "assistant", {"content"});
inline constexpr auto kSystem = method("StringThread", "system", {"content"});
inline constexpr auto kTool = method("StringThread", "tool", {"content"});
inline constexpr auto kMessages = method("StringThread", "messages");
inline constexpr auto kCompletion = method("StringThread", "completion");
inline constexpr auto kStringLastContent = method("StringThread", "last_content");
// Both classes expose get_turns, last_content, uuid and the weighting methods, but each needs its
// own record because every record carries its class name.
inline constexpr auto kStringGetTurns = method("StringThread", "get_turns");
inline constexpr auto kGetFragments = method("StringThread", "get_fragments");
inline constexpr auto kStringWeightAll = method("StringThread", "with_weight_all_assistant_turns");
inline constexpr auto kStringWeightLast = method("StringThread", "with_weight_last_assistant_turn");
inline constexpr auto kStringUuid = method("StringThread", "uuid");

// ---- TokenizedThread

inline constexpr auto kTokenizedLastContent = method("TokenizedThread", "last_content");
// Unlike most TokenizedThread records, this one has no StringThread counterpart.
inline constexpr auto kTurns = method("TokenizedThread", "turns");
inline constexpr auto kLenLastTurn = method("TokenizedThread", "len_last_turn");
inline constexpr auto kTokenizedGetTurns = method("TokenizedThread", "get_turns");
inline constexpr auto kTokenizedWeightAll = method("TokenizedThread", "with_weight_all_assistant_turns");
inline constexpr auto kTokenizedWeightLast = method("TokenizedThread", "with_weight_last_assistant_turn");
inline constexpr auto kTokenizedUuid = method("TokenizedThread", "uuid");

}  // namespace solvane::threads::decl
