// Shared pieces of the connection tests: a log sink that records events, waits with a
// time limit, and a fixture owning a session runtime.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/connection.hpp"
#include "connection/protocol_client.hpp"
#include "fake_service.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait.hpp"

namespace solvane::connection::test {

using namespace std::chrono_literals;

// How many times slower than a plain build this one runs: a sanitizer's instrumentation
// slows down the large transfers of some tests several times over.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kBuildSlowdown = 8;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kBuildSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kBuildSlowdown = 8;
#elif __has_feature(address_sanitizer)
inline constexpr int kBuildSlowdown = 3;
#else
inline constexpr int kBuildSlowdown = 1;
#endif
#else
inline constexpr int kBuildSlowdown = 1;
#endif

// How long a wait gives work to finish (a reply, a log line) before the test gives up on
// it. It bounds nothing a test proves: those bounds are checked on their own.
inline constexpr std::chrono::milliseconds kWorkLimit = 10s * kBuildSlowdown;

struct LoggedEvent {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Event& e) override {
    std::lock_guard lk(m_);
    events_.push_back({e.level, std::string(e.target), std::string(e.message)});
    cv_.notify_all();
  }
  std::vector<LoggedEvent> events() {
    std::lock_guard lk(m_);
    return events_;
  }
  // Messages of one level and target, in order.
  std::vector<std::string> messages(log::Level level, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.level == level && e.target == target) out.push_back(e.message);
    return out;
  }
  std::size_t count(std::string_view message) {
    auto all = events();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LoggedEvent& e) { return e.message == message; }));
  }
  // Waits until an event with this message has been logged.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = kWorkLimit) {
    return wait_until([&](const LoggedEvent& e) { return e.message == message; }, limit);
  }
  // Waits until an event whose message begins with `prefix` has been logged.
  bool wait_for_prefix(std::string_view prefix, std::chrono::milliseconds limit = kWorkLimit) {
    return wait_until([&](const LoggedEvent& e) { return e.message.rfind(prefix, 0) == 0; }, limit);
  }

 private:
  template <class Match>
  bool wait_until(Match match, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return std::any_of(events_.begin(), events_.end(), match); });
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<LoggedEvent> events_;
};

// Blocks until the wait completes or the limit passes; the outcome when it completed.
template <runtime::Pollable W>
auto wait_for(W& wait, std::chrono::milliseconds limit = kWorkLimit) -> std::optional<decltype(wait.take())> {
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  auto signal = std::make_shared<Signal>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (wait.poll(runtime::Waker([signal] {
          std::lock_guard lk(signal->m);
          signal->woken = true;
          signal->cv.notify_all();
        })))
      return wait.take();
    std::unique_lock lk(signal->m);
    if (!signal->cv.wait_until(lk, deadline, [&] { return signal->woken; })) return std::nullopt;
    signal->woken = false;
  }
}

// A one-way gate between the test and a service script, shared so that neither side
// can outlive it.
class Gate {
 public:
  void open() const {
    std::lock_guard lk(s_->m);
    s_->open = true;
    s_->cv.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lk(s_->m);
    return s_->cv.wait_for(lk, limit, [&] { return s_->open; });
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = runtime::Runtime::create();
    ASSERT_TRUE(created.ok());
    runtime_ = std::move(created).value();
    log_ = std::make_shared<LogCapture>();
    log::set_sink(log_);
  }
  void TearDown() override { log::set_sink(nullptr); }

  // Runs the connect-and-handshake step as a task and waits for it.
  Result<ProtocolClient, ConnectError> connect(ConnectOptions options) {
    auto handle = runtime_->handle();
    auto task = runtime_->spawn([handle, options = std::move(options)](runtime::AbortSignal abort) mutable {
      return ProtocolClient::connect(handle, abort, std::move(options));
    });
    auto joined = wait_task(task);
    return std::move(joined).value();
  }

  Result<Connection::Opened, SocketError> open(ConnectionConfig config) {
    auto handle = runtime_->handle();
    auto task = runtime_->spawn([handle, config = std::move(config)](runtime::AbortSignal abort) mutable {
      return Connection::connect(handle, abort, std::move(config));
    });
    auto joined = wait_task(task);
    return std::move(joined).value();
  }

  // The default options against a fake service.
  static ConnectOptions options_for(const FakeService& service) {
    ConnectOptions o;
    o.addr = service.address();
    o.num_gpus = 2;
    return o;
  }

  template <class T>
  runtime::JoinResult<T> wait_task(runtime::JoinHandle<T>& task) {
    auto w = task.wait();
    auto r = wait_for(w, 20s);
    if (!r) {
      ADD_FAILURE() << "task did not finish";
      task.abort();
      return runtime::block_on(w);
    }
    return std::move(*r);
  }

  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<LogCapture> log_;
};

inline codec::Uuid test_session_id() { return *codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8"); }

inline protocol::Request dealloc(std::string tag) { return {protocol::Request::DeallocModel{{std::move(tag)}}}; }

// A fixture with an open session: a service that grants it and then runs the test's
// script, and a client connected to that service.
class SessionFixture : public ConnectionTest {
 protected:
  ProtocolClient start(std::function<void(Peer&)> rest) {
    service_ = std::make_unique<FakeService>([rest = std::move(rest)](Peer& peer) {
      if (peer.accept_session(client_hash(), {}, test_session_id())) rest(peer);
    });
    auto client = connect(options_for(*service_));
    EXPECT_TRUE(client.ok()) << client.error().display();
    return std::move(client).value();
  }

  // The reply on `rx`, or a ClientError "no reply in time".
  static ReplyOutcome reply_of(ReplyReceiver rx) {
    auto wait = await_reply(std::move(rx));
    auto r = wait_for(wait);
    if (!r) return Err{RequestError::client("no reply in time")};
    return std::move(*r);
  }

  static std::string text_of(const ReplyOutcome& r) {
    if (!r) return "error: " + r.error().display();
    auto* s = std::get_if<protocol::Response::StringResponse>(&r.value().value);
    return s ? s->value : "other response";
  }

  // Once the connection has ended, requests fail at once; returns that failure.
  static std::optional<RequestError> refused_request(const ProtocolClient& client) {
    for (int i = 0; i < 500; ++i) {
      auto r = client.connection().request(dealloc("late"));
      if (!r.ok()) return std::move(r).error();
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<FakeService> service_;
};

// Builders of service messages.
inline protocol::ServerMessage reply(std::uint64_t id, protocol::Response r) {
  return {protocol::ServerMessage::Response{{id, {protocol::ResponseResult::Ok{std::move(r)}}}}};
}
inline protocol::ServerMessage error_reply(std::uint64_t id, std::string text) {
  return {protocol::ServerMessage::Response{{id, {protocol::ResponseResult::Err{std::move(text)}}}}};
}
inline protocol::ServerMessage stream_item(std::uint64_t id, protocol::ResponseResult r) {
  return {protocol::ServerMessage::StreamResponse{{id, {protocol::StreamItem::Item{std::move(r)}}}}};
}
inline protocol::ServerMessage stream_finish(std::uint64_t id) {
  return {protocol::ServerMessage::StreamResponse{{id, {protocol::StreamItem::Finish{}}}}};
}
inline protocol::Response string_response(std::string s) { return {protocol::Response::StringResponse{std::move(s)}}; }

// The identifier and body of a request envelope, or nothing for other envelopes.
inline std::optional<std::pair<std::uint64_t, bool>> request_id(const protocol::ClientMessage& m) {
  if (auto* r = std::get_if<protocol::ClientMessage::Request>(&m.value)) return std::make_pair(r->value.id, false);
  if (auto* s = std::get_if<protocol::ClientMessage::StreamRequest>(&m.value)) return std::make_pair(s->value.id, true);
  return std::nullopt;
}

}  // namespace solvane::connection::test
