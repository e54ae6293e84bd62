// The connected protocol client of one session: connect and handshake (address, headers,
// the resource request, the protocol version check, the session identifier), closing,
// and the typed calls that turn a reply into the payload the caller expects.
//
// Waiting for replies is pollable (see runtime/waker.hpp): `await_reply` and `Call` are
// waits with `poll(waker)` and `take()`, usable from Python awaitables, from tasks
// (runtime::async_take) and with runtime::block_on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/coroutine.hpp"

#include "codec/reflect.hpp"
#include "codec/result.hpp"
#include "codec/value_kinds.hpp"
#include "connection/connection.hpp"
#include "connection/errors.hpp"
#include "protocol/front_requests.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "runtime/runtime.hpp"

namespace solvane::connection {

// Log target of the handshake's lines.
inline constexpr std::string_view kClientLogTarget = "quillmar_shared::client";

struct ConnectOptions {
  std::string addr;
  std::uint64_t num_gpus = 0;
  std::optional<std::string> api_key;
  std::optional<std::string> use_case;
  std::optional<std::string> compute_pool;
  // Extra upgrade headers, sent in this order.
  std::optional<Headers> default_headers;
  // The client's protocol hash, computed on every connect after the resource request is
  // queued. Empty: schema::protocol_version_hash.
  std::function<std::string()> protocol_hash;
};

// addr + "/api/v1/recipe", then "use_case=" and "compute_pool=" pairs, each after '&'
// when the text so far holds a '?' and after '?' otherwise. The two values are
// percent-encoded (codec::percent_encoded_component); addr is taken as it is.
std::string recipe_url(const std::string& addr, const std::optional<std::string>& use_case,
                       const std::optional<std::string>& compute_pool);

// --- waiting for a reply ------------------------------------------------------------------

using ReplyOutcome = Result<protocol::Response, RequestError>;

// The wait of `await_reply`: a Response, the service's error text as QuillmarError, or
// WebSocketReceiveError when the connection ended first. Completes once; the reply stays in
// its channel until taken, so a pending wait is no bigger than the channel's handle (many
// thousands may be pending at once), and the channel is released when the reply is taken.
class ReplyWait {
 public:
  explicit ReplyWait(ReplyReceiver rx) : rx_(std::move(rx)) {}
  bool poll(runtime::Waker waker);
  ReplyOutcome take();

 private:
  std::optional<ReplyReceiver> rx_;
  bool ready_ = false;
};

inline ReplyWait await_reply(ReplyReceiver rx) { return ReplyWait(std::move(rx)); }

// The payload type of a Response variant.
template <class V>
using ResponsePayload = std::remove_cvref_t<decltype(std::declval<V&>().value)>;

// "did not receive the expected response type <description> Ok(<response debug>)"
std::string unexpected_response_text(std::string_view description, const protocol::Response& response);

// The request value of type `Record` inside `v`, found through its newtype and variant
// wrappers (a TokenizeRequest inside Request / FrontRequest / ModelReq, say); null when the
// active alternatives hold none.
template <class Record, class T>
const Record* find_record(const T& v) {
  if constexpr (std::is_same_v<T, Record>) {
    return &v;
  } else if constexpr (codec::Described<T>) {
    constexpr codec::Shape shape = T::kShape;
    if constexpr (shape == codec::Shape::Newtype || shape == codec::Shape::NewtypeVariant) {
      return find_record<Record>(v.value);
    } else if constexpr (shape == codec::Shape::Enum) {
      return std::visit([](const auto& alt) { return find_record<Record>(alt); }, v.value);
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
}
template <class Record, class T>
Record* find_record(T& v) {
  return const_cast<Record*>(find_record<Record>(std::as_const(v)));
}

// The debug text of the request a call sent, which the call quotes if a reply of the wrong
// kind arrives. It is rendered only then, from the request record kept for it: the text of a
// training batch runs to megabytes and takes several times longer to render than the
// request takes to encode, on the caller's thread.
class RequestText {
 public:
  // A text rendered already.
  RequestText(std::string text)  // NOLINT(google-explicit-constructor): a description is a text
      : held_(std::make_shared<const std::string>(std::move(text))),
        render_([](const void* held) { return *static_cast<const std::string*>(held); }) {}

  // The debug text of `record`, when asked for.
  template <class Record>
  static RequestText of(Record record) {
    return RequestText(std::make_shared<const Record>(std::move(record)), [](const void* held) {
      return protocol::debug_string(*static_cast<const Record*>(held));
    });
  }

  // The debug text of the `Record` inside a request shared with the connection, when asked.
  template <class Record>
  static RequestText within(std::shared_ptr<const protocol::Request> request) {
    return RequestText(std::move(request), [](const void* held) {
      const Record* record = find_record<Record>(*static_cast<const protocol::Request*>(held));
      return record != nullptr ? protocol::debug_string(*record) : std::string();
    });
  }

  std::string render() const { return render_(held_.get()); }

 private:
  using Render = std::string (*)(const void*);
  RequestText(std::shared_ptr<const void> held, Render render) : held_(std::move(held)), render_(render) {}

  std::shared_ptr<const void> held_;
  Render render_;
};

// The payload of the expected variant V; a RequestError passes through; a Response of
// another variant fails with ClientError. The connection is untouched either way.
template <class V>
Result<ResponsePayload<V>, RequestError> expect_response(const RequestText& description, ReplyOutcome reply) {
  if (!reply) return Err{std::move(reply).error()};
  if (auto* expected = std::get_if<V>(&reply.value().value)) return std::move(expected->value);
  return Err{RequestError::client(unexpected_response_text(description.render(), reply.value()))};
}

struct KeepPayload {
  template <class P>
  P operator()(P payload) const {
    return payload;
  }
};

// One typed call in flight: completes with `map(payload of V)` or a RequestError.
template <class V, class Map = KeepPayload>
class Call {
 public:
  using Value = std::invoke_result_t<const Map&, ResponsePayload<V>>;

  Call(RequestText description, Result<ReplyReceiver, RequestError> sent) : description_(std::move(description)) {
    if (sent)
      wait_.emplace(std::move(sent).value());
    else
      not_sent_ = std::make_unique<RequestError>(std::move(sent).error());
  }

  bool poll(runtime::Waker waker) { return not_sent_ || wait_->poll(std::move(waker)); }
  // Why the request was never queued (the connection had ended, say); null once it was.
  const RequestError* refusal() const { return not_sent_.get(); }
  // Once poll has said so; the reply is converted here, not held in the pending call.
  Result<Value, RequestError> take() {
    if (not_sent_) return Err{std::move(*not_sent_)};
    auto payload = expect_response<V>(description_, wait_->take());
    wait_.reset();
    if (!payload) return Err{std::move(payload).error()};
    return Map{}(std::move(payload).value());
  }

 private:
  RequestText description_;
  std::optional<ReplyWait> wait_;
  std::unique_ptr<RequestError> not_sent_;  // the rare refusal to queue, kept out of line
};

// Queues `request` on `connection` as a typed call named by the `Record` inside it: once
// the request is encoded, the record is moved out of it and kept for the call's text. A
// large request is shared with the connection instead, whose writer encodes it, and kept
// whole for the text.
template <class Record, class V, class Map = KeepPayload>
Call<V, Map> queue_call(const Connection& connection, protocol::Request request) {
  if (encoded_by_writer(request)) {
    auto shared = std::make_shared<const protocol::Request>(std::move(request));
    auto queued = connection.request(shared);
    return {RequestText::within<Record>(std::move(shared)), std::move(queued)};
  }
  auto queued = connection.request(request);
  Record* record = find_record<Record>(request);
  return {record != nullptr ? RequestText::of(std::move(*record)) : RequestText(std::string()), std::move(queued)};
}

// A model-information reply reduced to its scalar-head flag.
struct ScalarHead {
  bool operator()(const protocol::ModelInfoResponse& info) const { return info.scalar_head; }
};

class ProtocolClient {
 public:
  // Runs as a task on `runtime`: builds the address and headers, opens the connection in
  // the binary format, requests `num_gpus`, checks the service's protocol hash, relays
  // its log lines and finishes with the session identifier.
  static boost::asio::awaitable<Result<ProtocolClient, ConnectError>> connect(runtime::RuntimeHandle runtime,
                                                                              runtime::AbortSignal abort,
                                                                              ConnectOptions options);

  ProtocolClient(ProtocolClient&&) noexcept = default;
  ProtocolClient& operator=(ProtocolClient&&) = delete;

  // Ends the connection (see Connection::close); returns at once, idempotent.
  void close() const { connection_.close(); }

  const codec::Uuid& session_id() const { return session_id_; }
  const Connection& connection() const { return connection_; }

  Call<protocol::Response::FloatArray> request(protocol::Forward forward) const;
  Call<protocol::Response::Result> request(protocol::TrainRequest train) const;
  Call<protocol::Response::ModelInfoResponse, ScalarHead> request(protocol::GetModelInfoRequest info) const;

  // Fire and forget. Fails with QuillmarError "SendError { .. }" once the connection has
  // ended; the event is then dropped.
  Result<void, RequestError> send_event(protocol::CSE event) const;

 private:
  ProtocolClient(codec::Uuid session_id, Connection connection)
      : session_id_(session_id), connection_(std::move(connection)) {}

  codec::Uuid session_id_;
  Connection connection_;
};

}  // namespace solvane::connection
