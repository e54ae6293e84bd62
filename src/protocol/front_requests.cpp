/*
 * Gives each front request type its own debug_string overload, and every overload forwards to
 * codec::debug_text. A new request type needs its own overload here to get a debug rendering.
 */
#include "protocol/front_requests.hpp"

namespace solvane::protocol {

// `pretty` is passed straight through to codec::debug_text, which chooses the layout. The value is
// only read.
std::string debug_string(const TokenizeRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
std::string debug_string(const DetokenizeRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
std::string debug_string(const TokenizeThreadRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
std::string debug_string(const SerializeStringThreadRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
// Behaves like its neighbours and is only wrapped onto more lines.
std::string debug_string(const SerializeTokenizedThreadRequest& v, bool pretty) {
  return codec::debug_text(v, pretty);
}
std::string debug_string(const RecipeChatRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
std::string debug_string(const RecipeTokenizedChatRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
std::string debug_string(const CharToTokenRewardsRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
std::string debug_string(const GetModelInfoRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
std::string debug_string(const ThreadWithToolsRequest& v, bool pretty) { return codec::debug_text(v, pretty); }
// The last overload; each listed request type has exactly one.
std::string debug_string(const GetGraderConfigRequest& v, bool pretty) { return codec::debug_text(v, pretty); }

}  // namespace solvane::protocol
