/*
 * Checks ImageDownload against a scripted LoopbackHttp server on the loopback address. Each test
 * starts a server, runs a download to its end through get and finish, and compares the body or
 * error text. Many tests also check the request heads the server recorded. finish polls once with
 * a callback that fulfils a promise, waits up to 30 seconds, then polls again for the outcome, so
 * a download that never calls back becomes a timeout error instead of a hung test. The redirect
 * policy and the proxy settings are also checked as plain functions without a server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "loopback_http.hpp"
#include "threads/image_download.hpp"

using namespace solvane;
using namespace solvane::threads;
using solvane::threads::test::LoopbackHttp;

namespace {

// Waits (at most 30 s) for the download's end through its callback.
ImageDownload::Outcome finish(ImageDownload& download) {
  // The promise is shared with the callback's capture, so it stays alive even if the callback
  // fires after finish has returned on a timeout.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  // The first poll may already hold the outcome, and then nothing is waited for.
  if (auto outcome = download.poll([ended] { ended->set_value(); })) return std::move(*outcome);
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return Err{std::string("test timed out")};
  // The callback has fired, so this second poll is expected to hold the outcome; an empty callback
  // is passed since no further wake is wanted.
  return std::move(*download.poll({}));
}

ImageDownload::Outcome get(const std::string& url, DownloadLimits limits = {}, DownloadEnvironment env = {}) {
  ImageDownload download(url, std::move(env), limits);
  return finish(download);
}

// Renders a body as text, or the error prefixed with "error: ", so both kinds compare as one
// string.
std::string text_of(const ImageDownload::Outcome& outcome) {
  return outcome ? std::string(outcome->begin(), outcome->end()) : "error: " + outcome.error();
}

// Takes the request target between the first two spaces: for "GET /next HTTP/1.1" start is 4, the
// next space is at 9, and the result is "/next".
std::string path_of(const std::string& head) {
  const auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

}  // namespace

TEST(ImageDownload, PlainGetOfTheBody) {
  LoopbackHttp server([](const std::string&) { return LoopbackHttp::response(200, "image bytes"); });
  EXPECT_EQ(text_of(get(server.url("/a.png?x=1"))), "image bytes");
  // The server keeps one head per connection, and index 0 is this download's only request.
  const std::string head = server.heads().at(0);
  EXPECT_TRUE(head.starts_with("GET /a.png?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
  // No User-Agent header is sent at all.
  EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

TEST(ImageDownload, AnAddressHoldingANulByteIsNotAskedFor) {
  LoopbackHttp server([](const std::string&) { return LoopbackHttp::response(200, "image bytes"); });
  // Cut at the NUL it would name /a.png, which the server gives.
  EXPECT_EQ(text_of(get(server.url("/a.png") + std::string(1, '\0') + ".txt")), "error: URL contains a NUL byte");
  // No recorded head means the client refused before connecting.
  EXPECT_TRUE(server.heads().empty());
}

TEST(ImageDownload, OnlySuccessStatusesGiveABody) {
  for (int status : {404, 500, 204}) {
    LoopbackHttp server([&](const std::string&) { return LoopbackHttp::response(status, status == 204 ? "" : "<html/>"); });
    const auto outcome = get(server.url("/x"));
    // A 204 with an empty body counts as success, while 404 and 500 are errors even though they
    // carry a body.
    if (status == 204) {
      EXPECT_TRUE(outcome.ok());
    } else {
      EXPECT_EQ(text_of(outcome), "error: the server answered with HTTP status " + std::to_string(status));
    }
  }
}

TEST(ImageDownload, RedirectsAreFollowedWithinTheirBound) {
  LoopbackHttp server([](const std::string& head) -> std::optional<std::string> {
    const std::string path = path_of(head);
    if (path == "/start") return LoopbackHttp::response(302, "moved", "Location: /next\r\n");
    if (path == "/next") return LoopbackHttp::response(200, "arrived");
    if (path == "/elsewhere") return LoopbackHttp::response(301, "", "Location: ftp://127.0.0.1/x\r\n");
    if (path == "/nowhere") return LoopbackHttp::response(302, "");
    // Any other path redirects to itself plus "x", so /loop goes to /loopx, then /loopxx, and so
    // on.
    return LoopbackHttp::response(307, "", "Location: " + path + "x\r\n");  // for ever
  });
  EXPECT_EQ(text_of(get(server.url("/start"))), "arrived");
  EXPECT_EQ(text_of(get(server.url("/loop"))), "error: too many redirects (more than 10)");
  // Two heads come from /start and /next. Eleven come from /loop: the first request plus 10
  // followed redirects, after which the 11th Location is refused.
  EXPECT_EQ(server.heads().size(), 2u + 11u);
  EXPECT_EQ(text_of(get(server.url("/elsewhere"))), "error: redirect to a URL that is not http or https refused");
  // A 302 with no Location header is not followed and surfaces as a status error.
  EXPECT_EQ(text_of(get(server.url("/nowhere"))), "error: the server answered with HTTP status 302");
}

TEST(ImageDownload, RedirectPolicy) {
  // The first argument says whether the current URL is https, and an empty result means the
  // redirect is allowed; as the mixed-case cases show, schemes match regardless of case.
  EXPECT_EQ(refused_redirect(false, "http://a/x"), "");
  EXPECT_EQ(refused_redirect(false, "https://a/x"), "");
  EXPECT_EQ(refused_redirect(true, "HTTPS://a/x"), "");
  EXPECT_EQ(refused_redirect(true, "http://a/x"), "redirect from https to plain http refused");
  EXPECT_EQ(refused_redirect(true, "Http://a/x"), "redirect from https to plain http refused");
  EXPECT_EQ(refused_redirect(false, "file:///etc/passwd"), "redirect to a URL that is not http or https refused");
}

TEST(ImageDownload, BodiesBeyondTheCapAreRefused) {
  LoopbackHttp server([](const std::string& head) -> std::optional<std::string> {
    if (path_of(head) == "/declared") return LoopbackHttp::response(200, "0123456789");
    // With no Content-Length, the cap can only be caught while reading; the closed connection ends
    // the body.
    return std::string("HTTP/1.1 200 X\r\nConnection: close\r\n\r\n0123456789");  // length unknown
  });
  DownloadLimits limits;
  limits.max_body_bytes = 4;
  // The declared length of 10 already exceeds the cap of 4.
  EXPECT_EQ(text_of(get(server.url("/declared"), limits)), "error: response body is larger than 4 bytes");
  EXPECT_EQ(text_of(get(server.url("/streamed"), limits)), "error: response body is larger than 4 bytes");
  limits.max_body_bytes = 10;
  // A cap of 10 admits exactly 10 bytes, so the bound is inclusive.
  EXPECT_EQ(text_of(get(server.url("/streamed"), limits)), "0123456789");
}

TEST(ImageDownload, AStalledServerIsGivenUp) {
  // The handler gives nothing, so the server holds the connection open without answering.
  LoopbackHttp server([](const std::string&) { return std::nullopt; });
  DownloadLimits limits;
  limits.stall_timeout = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  const auto outcome = get(server.url("/x"), limits);
  EXPECT_FALSE(outcome.ok());
  // The bound is well above the 1 s stall timeout to absorb scheduling delays.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ImageDownload, ConnectionFailuresCarryCurlsText) {
  int port = 0;
  {
    LoopbackHttp closed([](const std::string&) { return std::nullopt; });
    port = std::stoi(closed.url("").substr(17));
  }
  const auto outcome = get("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(outcome.ok());
  // The connection error text is expected to name the address tried.
  EXPECT_NE(outcome.error().find("127.0.0.1"), std::string::npos) << outcome.error();
  // A malformed address still yields an error outcome.
  EXPECT_EQ(text_of(get("http://[::1/x")).substr(0, 7), "error: ");
}

TEST(ImageDownload, ProxiesComeFromTheEnvironmentSettings) {
  DownloadEnvironment env;
  env.all_proxy = "all:1";
  EXPECT_EQ(env.proxy_for_scheme("http"), "all:1");
  env.http_proxy = "";
  env.https_proxy = "secure:2";
  // An http_proxy set to empty overrides all_proxy for http, while https falls to its own setting.
  EXPECT_EQ(env.proxy_for_scheme("http"), "");  // set but empty: no proxy
  EXPECT_EQ(env.proxy_for_scheme("https"), "secure:2");

  // The proxy is loopback; the address it is asked for is never resolved by the client.
  LoopbackHttp proxy([](const std::string&) { return LoopbackHttp::response(200, "via proxy"); });
  DownloadEnvironment through;
  // The proxy's URL with an empty path is its base address.
  through.http_proxy = proxy.url("");
  EXPECT_EQ(text_of(get("http://image.example.invalid/p.png", {}, through)), "via proxy");
  // Through a proxy the request line carries the absolute URL, so the .invalid host reaches only
  // the proxy.
  EXPECT_TRUE(proxy.heads().at(0).starts_with("GET http://image.example.invalid/p.png HTTP/1.1\r\n"));

  LoopbackHttp origin([](const std::string&) { return LoopbackHttp::response(200, "direct"); });
  through.no_proxy = "127.0.0.1";
  EXPECT_EQ(text_of(get(origin.url("/d"), {}, through)), "direct");
  EXPECT_EQ(proxy.heads().size(), 1u);
}
