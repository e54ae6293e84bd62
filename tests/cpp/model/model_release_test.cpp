// The release of a model: how its errors read in the warning line, and the release that
// runs when the last reference goes, which queues the request at once and leaves the wait
// for the reply to the session's runtime.
#include <chrono>
#include <latch>

#include "../connection/support.hpp"
#include "model/model_release.hpp"

namespace solvane::model {
namespace {

using connection::RequestError;
using namespace connection::test;
using namespace std::chrono_literals;

// Prefix of each warning a failed release logs; the tests append the expected error text to it.
constexpr const char* kWarning = "Error when deallocating model in drop: ";

// Each error renders as a nested multi-line form with four-space indents, trailing commas, and
// escaped quotes and newlines; an empty worker list prints as [].
TEST(ModelRelease, ErrorsReadInTheirMultiLineForm) {
  const struct {
    RequestError error;
    const char* text;
  } cases[] = {
      {RequestError{RequestError::WorkerError{{"out of memory", "rank \"1\""}}},
       "WorkerError(\n    [\n        \"out of memory\",\n        \"rank \\\"1\\\"\",\n    ],\n)"},
      {RequestError{RequestError::WorkerError{{}}}, "WorkerError(\n    [],\n)"},
      {RequestError::quillmar("no such model"), "QuillmarError(\n    \"no such model\",\n)"},
      {RequestError::client("line\nbreak"), "ClientError(\n    \"line\\nbreak\",\n)"},
      {RequestError::receive_closed(), "WebSocketReceiveError(\n    RecvError(\n        (),\n    ),\n)"},
      // The unsent request itself never shows.
      {RequestError::disconnected(dealloc("secret-tag")), "WebSocketDisconnectionError(\n    SendError { .. },\n)"},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_debug(c.error), c.text);
}

TEST(ModelRelease, WorkerErrorsKeepOnlyTheirMessages) {
  // Of a worker error only the first list, the messages, reaches the display text; the other two
  // lists are dropped.
  EXPECT_TRUE(unit_result_outcome(protocol::UnitResult{protocol::UnitResult::Ok{}}).ok());
  auto failed = unit_result_outcome(protocol::UnitResult{protocol::UnitResult::Error{{{"a", "b"}, {1, 2}, {0, 1}}}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "WorkerError: [\n    \"a\",\n    \"b\",\n]");
}

// Fixture that runs a scripted fake service and lets a test hold the reply back until it has
// checked what happened before it.
class ReleaseTest : public ConnectionTest {
 protected:
  // A session whose service reads one request, waits for `go`, then answers with `answer`.
  connection::ProtocolClient start(std::function<void(Peer&, std::uint64_t id)> answer) {
    // The script accepts the session, takes the request as DeallocModel and records its tag. It
    // signals received_ and blocks on go_ before calling answer, so the test decides when the
    // reply arrives.
    service_ = std::make_unique<FakeService>([this, answer = std::move(answer)](Peer& peer) {
      if (!peer.accept_session(client_hash(), {}, test_session_id())) return;
      auto m = peer.receive();
      if (!m) return;
      auto& body = std::get<protocol::ClientMessage::Request>(m->value).value;
      tag_ = std::get<protocol::Request::DeallocModel>(body.body.value).value.model_tag;
      received_.count_down();
      go_.wait();
      answer(peer, body.id);
      (void)peer.receive_raw();
    });
    auto client = connect(options_for(*service_));
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  // Only warnings under the model log target count, so other log output cannot disturb the counts.
  std::vector<std::string> warnings() { return log_->messages(log::Level::Warn, kModelLogTarget); }

  // Each latch fires once, so each test drives a single release request through the script.
  std::latch received_{1};
  std::latch go_{1};
  std::string tag_;
  std::unique_ptr<FakeService> service_;  // last, so its script ends before what it uses goes
};

TEST_F(ReleaseTest, QueuesAtOnceAndLogsAFailedReplyLater) {
  auto client = start([](Peer& peer, std::uint64_t id) {
    protocol::UnitResult failed{protocol::UnitResult::Error{{{"busy"}, {}, {}}}};
    peer.send(reply(id, protocol::Response{protocol::Response::Result{failed}}));
  });
  const auto started = std::chrono::steady_clock::now();
  release_in_background(client.connection(), runtime_->handle(), "m1", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);  // nothing waits for the service
  received_.wait();
  EXPECT_EQ(tag_, "m1");
  // The service has read the request but not answered, so no warning can exist yet.
  EXPECT_TRUE(warnings().empty());
  go_.count_down();
  const std::string expected = std::string(kWarning) + "WorkerError(\n    [\n        \"busy\",\n    ],\n)";
  // wait_for blocks until the line appears, because the reply is handled on the runtime only after
  // go_ opens; exactly one warning follows.
  EXPECT_TRUE(log_->wait_for(expected));
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_F(ReleaseTest, ASuccessfulReleaseIsQuiet) {
  auto client = start([](Peer& peer, std::uint64_t id) {
    peer.send(reply(id, protocol::Response{protocol::Response::Result{{protocol::UnitResult::Ok{}}}}));
  });
  release_in_background(client.connection(), runtime_->handle(), "m2", nullptr);
  go_.count_down();
  // A success logs nothing, so the test can only wait a fixed time before checking that no warning
  // appeared.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(warnings().empty());
}

// One failure scenario: a name for the test instance, how the service answers, and the error text
// expected after the prefix.
struct FailedRelease {
  const char* name;
  std::function<void(Peer&, std::uint64_t)> answer;
  std::string warning;
};

class FailedReleaseTest : public ReleaseTest, public ::testing::WithParamInterface<FailedRelease> {};

TEST_P(FailedReleaseTest, IsLoggedOnceTheOutcomeIsKnown) {
  auto client = start(GetParam().answer);
  release_in_background(client.connection(), runtime_->handle(), "m3", nullptr);
  go_.count_down();
  EXPECT_TRUE(log_->wait_for(kWarning + GetParam().warning));
  EXPECT_EQ(warnings().size(), 1u);
}

// Three failures are covered: the service returns an error, the connection drops before replying,
// and a reply of the wrong type arrives, whose warning quotes both the request and the reply.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailedReleaseTest,
    ::testing::Values(
        FailedRelease{"ServiceError", [](Peer& peer, std::uint64_t id) { peer.send(error_reply(id, "no such model")); },
                      "QuillmarError(\n    \"no such model\",\n)"},
        FailedRelease{"ConnectionLost", [](Peer& peer, std::uint64_t) { peer.drop(); },
                      "WebSocketReceiveError(\n    RecvError(\n        (),\n    ),\n)"},
        FailedRelease{"WrongReply", [](Peer& peer, std::uint64_t id) { peer.send(reply(id, string_response("x"))); },
                      "ClientError(\n    \"did not receive the expected response type DeallocModelRequest { model_tag: "
                      "\\\"m3\\\" } Ok(StringResponse(\\\"x\\\"))\",\n)"}),
    [](const ::testing::TestParamInfo<FailedRelease>& info) { return std::string(info.param.name); });

TEST_F(ReleaseTest, AClosedConnectionIsLoggedAtOnce) {
  auto client = start([](Peer&, std::uint64_t) {});
  // Closing first makes the release fail while queueing, so its warning cannot depend on any
  // reply.
  client.close();
  // The queue closes once the writer has stopped.
  for (int i = 0; i < 200 && client.connection().send_event(protocol::CSE{protocol::CSE::JobRequest{{1}}}).ok(); ++i)
    std::this_thread::sleep_for(10ms);
  release_in_background(client.connection(), runtime_->handle(), "m4", nullptr);
  // The warning is present as soon as the call returns, with no wait, because the request could
  // not be queued.
  EXPECT_EQ(warnings(), (std::vector<std::string>{std::string(kWarning) +
                                                   "WebSocketDisconnectionError(\n    SendError { .. },\n)"}));
  // Opening go_ lets the fake service's script finish if it is still waiting.
  go_.count_down();
}

}  // namespace
}  // namespace solvane::model
