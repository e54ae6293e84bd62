// The generation operations of a model handle, without their Python side: the request
// each one sends, built from the handle's settings and the caller's values, and the
// value each one makes of its reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/value_kinds.hpp"
#include "protocol/front_requests.hpp"
#include "protocol/generation.hpp"
#include "protocol/requests.hpp"
#include "threads/thread_values.hpp"

namespace solvane::model {

// The thread's turns as the service reads them: role and fragments, weights left behind.
std::vector<protocol::Turn> request_turns(const std::vector<protocol::WeightedTurn>& turns);

// generate: the thread's turns with the handle's settings. The reply streams tool calls
// when the handle names tools, so the request asks for a stream exactly then (it is still
// sent and answered as one request).
protocol::RecipeChatRequest chat_request(const std::string& model_tag, const threads::StringThread& thread,
                                         const protocol::GenerateParameters& params);

// raw_string_create: the prompt as given.
protocol::GenerateRequest string_create_request(const std::string& model_tag, std::string prompt,
                                                const protocol::GenerateParameters& params);

// raw_token_create: the prompt's token identifiers as given, no images.
protocol::TokenCreate token_create_request(const std::string& model_tag, std::vector<std::uint32_t> prompt,
                                           const protocol::GenerateParameters& params);

// thread_with_tools: the caller's tools replace the handle's; no stream.
protocol::ThreadWithToolsRequest thread_with_tools_request(const std::string& model_tag,
                                                           const threads::StringThread& thread,
                                                           const protocol::GenerateParameters& params,
                                                           std::vector<std::string> tool_uris);

// The result of generate: the caller's turns, then the answer as an assistant turn. Only
// the answer carries a training weight (PerToken 1.0); every earlier turn drops to 0.0
// and keeps its flavor. The uuid is the reply's (none when the reply has none).
threads::StringThread thread_with_answer(threads::StringThread thread, const std::string& completion,
                                         std::optional<codec::Uuid> reply_uuid);

// The result of thread_with_tools: the service's turns are the whole conversation, each
// weighted PerToken 1.0; no uuid.
threads::StringThread thread_from_turns(std::vector<protocol::Turn> turns);

}  // namespace solvane::model
