#include "model/model_release.hpp"

#include <utility>
#include <variant>

#include "codec/debug_text.hpp"
#include "connection/protocol_client.hpp"
#include "model/model_requests.hpp"
#include "runtime/log.hpp"

namespace solvane::model {
namespace {

using connection::RequestError;

constexpr std::string_view kReleaseFailed = "Error when deallocating model in drop: ";

// The name of the error's variant, then its payload in pretty debug form. The unsent
// request of a closed queue never shows, only the channel's error does.
void write_pretty(codec::DebugWriter& w, const RequestError& error) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RequestError::WebSocketDisconnectionError>) {
          w.begin_tuple("WebSocketDisconnectionError");
          w.element();
          w.raw(e.error.kDebug);
        } else if constexpr (std::is_same_v<E, RequestError::WebSocketReceiveError>) {
          w.begin_tuple("WebSocketReceiveError");
          w.element();
          w.begin_tuple("RecvError");
          w.element();
          w.raw("()");
          w.end_tuple();
        } else if constexpr (std::is_same_v<E, RequestError::WorkerError>) {
          w.begin_tuple("WorkerError");
          w.element();
          codec::write_debug(w, e.messages);
        } else {
          w.begin_tuple(std::is_same_v<E, RequestError::QuillmarError> ? "QuillmarError" : "ClientError");
          w.element();
          codec::write_debug(w, e.text);
        }
        w.end_tuple();
      },
      error.value);
}

// A failure of a release, unless the process's exit stopped the runtimes meanwhile: the exit
// ends the session and its reader, so the release did not fail, the process went first.
void report_release_failure(const RequestError& error) {
  if (!runtime::stopped_for_exit()) log_release_failure(error);
}

// Waits for the release's reply on the runtime and logs what went wrong. An abort (the
// runtime stopping under the task) means the reply will never be read, as when the connection
// ends first.
boost::asio::awaitable<void> await_release(connection::Call<protocol::Response::Result> call,
                                           runtime::AbortSignal abort) {
  if (!co_await runtime::until_aborted(abort, call)) {
    report_release_failure(RequestError::receive_closed());
    co_return;
  }
  auto outcome = call.take();
  if (!outcome) {
    report_release_failure(outcome.error());
    co_return;
  }
  auto released = unit_result_outcome(std::move(outcome).value());
  if (!released) report_release_failure(released.error());
}

}  // namespace

protocol::DeallocModelRequest dealloc_request(const std::string& model_tag) {
  return protocol::DeallocModelRequest{model_tag};
}

Result<void, RequestError> unit_result_outcome(protocol::UnitResult result) {
  if (auto* failed = std::get_if<protocol::UnitResult::Error>(&result.value)) {
    return Err{RequestError{RequestError::WorkerError{std::move(failed->value.msg)}}};
  }
  return {};
}

std::string pretty_debug(const RequestError& error) {
  std::string out;
  codec::DebugWriter w(out, true);
  write_pretty(w, error);
  return out;
}

void log_release_failure(const RequestError& error) {
  if (!log::enabled(log::Level::Warn, kModelLogTarget)) return;
  log::warn(kModelLogTarget, std::string(kReleaseFailed) + pretty_debug(error));
}

void release_in_background(const connection::Connection& connection, const runtime::RuntimeHandle& runtime,
                           const std::string& model_tag, std::shared_ptr<const void> session) {
  auto call = connection::queue_call<protocol::DeallocModelRequest, protocol::Response::Result>(
      connection, wrap_request(dealloc_request(model_tag)));
  if (auto refused = call.refusal()) {
    report_release_failure(*refused);
    return;
  }
  // Nobody waits for the task: its handle is dropped, and the task runs to its end. Its factory
  // lives as long as its frame, so the session goes when the exchange has ended.
  auto task = runtime.spawn([call = std::move(call), session = std::move(session)](runtime::AbortSignal abort) mutable {
    return await_release(std::move(call), std::move(abort));
  });
  // A runtime that no longer takes tasks (it is stopping) drops the exchange: the reply will
  // never be read.
  if (!task.is_finished()) return;
  auto ended = task.poll_join(runtime::Waker());
  if (ended && !ended->ok()) report_release_failure(RequestError::receive_closed());
}

}  // namespace solvane::model
