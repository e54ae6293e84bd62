// A pending call is what a recipe holds thousands of at once: its wait keeps only the reply
// channel's handle (the reply stays in the channel until taken), and a queued request only
// its encoded body and channel. Outcomes are the same as ever.
#include <gtest/gtest.h>

#include "connection/messages.hpp"
#include "connection/protocol_client.hpp"

namespace solvane::connection {
namespace {

using protocol::Response;
using protocol::ResponseResult;

ResponseResult ok_ints(std::vector<std::uint32_t> v) {
  return ResponseResult{ResponseResult::Ok{Response{Response::IntArray{std::move(v)}}}};
}

TEST(PendingCall, SmallWhilePending) {
  EXPECT_LE(sizeof(ReplyWait), 32u);
  EXPECT_LE(sizeof(Call<Response::IntArray>), 96u);
  EXPECT_LE(sizeof(OutboundMessage), 96u);
  // The reply channel holds no room for a reply while the call waits.
  EXPECT_LE(sizeof(runtime::detail::OneshotState<Reply>), 96u);
}

TEST(PendingCall, OutcomesOfACall) {
  struct Case {
    const char* what;
    std::function<void(ReplySender)> reply;  // what the reader does with the channel
    std::string want;                        // "ok" or the error's display text prefix
  };
  const Case cases[] = {
      {"expected reply", [](ReplySender s) { (void)std::move(s).send(ok_ints({1, 2})); }, "ok"},
      {"service error", [](ReplySender s) { (void)std::move(s).send(ResponseResult{ResponseResult::Err{"no"}}); },
       "QuillmarError: no"},
      {"other kind", [](ReplySender s) { (void)std::move(s).send(ResponseResult{ResponseResult::Ok{Response{Response::StringResponse{"x"}}}}); },
       "ClientError: \"did not receive the expected response type Desc Ok("},
      {"connection gone", [](ReplySender) {}, "WebSocketReceiveError"},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = runtime::oneshot<Reply>();
    Call<Response::IntArray> call(std::string("Desc"), std::move(rx));
    bool woken = false;
    EXPECT_FALSE(call.poll(runtime::Waker([&] { woken = true; }))) << c.what;
    c.reply(std::move(tx));
    EXPECT_TRUE(woken) << c.what;
    ASSERT_TRUE(call.poll(runtime::Waker())) << c.what;
    auto out = call.take();
    if (c.want == "ok") {
      ASSERT_TRUE(out.ok()) << c.what;
      EXPECT_EQ(out.value(), (std::vector<std::uint32_t>{1, 2}));
    } else {
      ASSERT_FALSE(out.ok()) << c.what;
      EXPECT_EQ(out.error().display().rfind(c.want, 0), 0u) << c.what << ": " << out.error().display();
    }
  }
}

TEST(PendingCall, ARequestThatWasNeverQueuedFailsAtOnce) {
  Call<Response::IntArray> call(std::string("Desc"), Err{RequestError::receive_closed()});
  EXPECT_TRUE(call.poll(runtime::Waker()));
  EXPECT_FALSE(call.take().ok());
}

TEST(PendingCall, AWrongReplyQuotesTheRecordTheCallSent) {
  // The call keeps the record it sent and renders its text only when a wrong reply comes.
  protocol::TokenizeRequest tokenize{"tag", "Hello"};
  const std::string want = protocol::debug_string(tokenize);
  protocol::Request sent{protocol::Request::FrontRequest{protocol::FrontRequest{protocol::FrontRequest::ModelReq{
      protocol::FrontRequestWithTag{protocol::FrontRequestWithTag::Tokenize{std::move(tokenize)}}}}}};
  protocol::TokenizeRequest* found = find_record<protocol::TokenizeRequest>(sent);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(find_record<protocol::DetokenizeRequest>(sent), nullptr);
  auto [tx, rx] = runtime::oneshot<Reply>();
  Call<Response::IntArray> call(RequestText::of(std::move(*found)), std::move(rx));
  EXPECT_EQ(call.refusal(), nullptr);
  const Response wrong{Response::StringResponse{"x"}};
  (void)std::move(tx).send(ResponseResult{ResponseResult::Ok{wrong}});
  ASSERT_TRUE(call.poll(runtime::Waker()));
  auto out = call.take();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), RequestError::client(unexpected_response_text(want, wrong)).display());
  EXPECT_NE(want.find("TokenizeRequest { model_tag: "), std::string::npos) << want;
}

}  // namespace
}  // namespace solvane::connection
