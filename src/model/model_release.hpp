// Releasing a spawned model on the service: the release request, how its reply reads, and
// the release that runs when the last reference to a model goes. That release may run on
// any thread, usually the interpreter's while it frees the last handle, so it never waits
// there: the request is queued at once and its reply is awaited by a task of the session's
// runtime, which logs a failure (nobody is left to report it to). The task keeps the session
// alive until the exchange ends: the last handle often holds the last reference to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "codec/result.hpp"
#include "connection/connection.hpp"
#include "connection/errors.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "runtime/runtime.hpp"

namespace solvane::model {

inline constexpr std::string_view kModelLogTarget = "solvane::model";

protocol::DeallocModelRequest dealloc_request(const std::string& model_tag);

// "Ok" is success; a worker error fails with the workers' messages (status and ranks are
// dropped).
Result<void, connection::RequestError> unit_result_outcome(protocol::UnitResult result);

// The multi-line debug form of a protocol call's error: the variant's name, then its
// payload on a line of its own, indented by four blanks and followed by a comma.
std::string pretty_debug(const connection::RequestError& error);

// One WARN line for a release that failed after its last handle went.
void log_release_failure(const connection::RequestError& error);

// Queues the release of `model_tag` on `connection` now and leaves the wait for its reply
// to a task on `runtime`. Never blocks and never fails: a release that cannot be queued,
// whose reply is an error, or that the runtime drops unanswered, is logged, unless the
// process's exit has stopped the runtimes (runtime::stop_all_for_exit). The task holds
// `session` (whatever keeps the connection and `runtime` alive) until the exchange ends; when
// that is the last reference, the session ends on one of the runtime's own threads, which
// stops the runtime without joining (see runtime.hpp).
void release_in_background(const connection::Connection& connection, const runtime::RuntimeHandle& runtime,
                           const std::string& model_tag, std::shared_ptr<const void> session);

}  // namespace solvane::model
