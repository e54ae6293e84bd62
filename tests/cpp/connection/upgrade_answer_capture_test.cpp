// The capture of the upgrade's answer: what it keeps of a refusal, where its limits cut
// it, when it says the refusal is over, and what it passes on to the websocket library,
// whichever way the bytes are split into reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connection/upgrade_answer_capture.hpp"

namespace solvane::connection {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// over_without_end means finished() is already true before end() is called. library is the exact
// text the library has been given once the whole answer and end() have passed.
struct CaptureCase {
  const char* name;
  std::string answer;
  bool over_without_end;           // finished before the connection ends
  std::optional<HttpRefusal> want;  // none: left to the library
  std::string library{};            // what the library reads
};

// Builds the refusal a case expects. An empty cut means nothing was cut, and the version defaults
// to HTTP/1.1.
HttpRefusal refused(std::uint16_t status, Fields headers, std::optional<std::string> body, std::string cut = {},
                    std::string version = "HTTP/1.1") {
  return {status, std::move(version), std::move(headers), std::move(body), std::move(cut)};
}

// A header block of 41-byte filler lines well over the limit, without its end, and the
// lines that fit whole within the limit.
std::pair<std::string, Fields> oversized_head(const std::string& status_line) {
  // Each line is "X-F-" plus four digits, ": ", 29 v's and CRLF, which makes 41 bytes. Filling
  // stops at three times kMaxHeadBytes, and `whole` keeps the lines that end within the limit,
  // counting the status line. No blank line ends the block.
  std::string head = status_line;
  Fields whole;
  for (int i = 0; head.size() < 3 * UpgradeAnswerCapture::kMaxHeadBytes; ++i) {
    std::string name = "X-F-" + std::to_string(1000 + i);
    std::string value(29, 'v');
    head += name + ": " + value + "\r\n";
    if (head.size() <= UpgradeAnswerCapture::kMaxHeadBytes) whole.emplace_back(name, value);
  }
  return {head, whole};
}

// The websocket frame bytes after the 101's header block must reach the library along with it.
const std::string kSwitching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi";

std::vector<CaptureCase> cases() {
  // The body is 4000 bytes over kMaxBodyBytes; the expected refusal keeps only the first
  // kMaxBodyBytes bytes.
  const std::string big(UpgradeAnswerCapture::kMaxBodyBytes + 4000, 'x');
  const std::string over_limit = oversized_head("HTTP/1.1 101 Switching Protocols\r\n").first;
  const std::string interim_over_limit = oversized_head("HTTP/1.1 100 Continue\r\n").first;
  // The protocol name is misspelled, so the status line cannot be read and the whole answer goes
  // to the library.
  const std::string unreadable = "HTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
  auto [head, whole] = oversized_head("HTTP/1.1 431 Request Header Fields Too Large\r\n");
  // Worked example, "the same length more than once": the values 5, 5 and 5 agree, so the body is
  // "hello" out of "hello!", and the answer is finished before the connection ends. With
  // Content-Length 1000 but only 10 bytes, the capture waits for the end and records "10 of the
  // announced 1000 bytes".
  return {
      {"body with a length", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 8\r\nWWW-Authenticate: Bearer\r\n\r\nno entry",
       true, refused(401, {{"Content-Length", "8"}, {"WWW-Authenticate", "Bearer"}}, "no entry")},
      {"body without a length ends with the connection", "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\ngo away",
       false, refused(403, {{"Content-Type", "text/plain"}}, "go away")},
      {"chunked body with an extension and a trailer",
       "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\n",
       true, refused(401, {{"Transfer-Encoding", "chunked"}}, "Wikipedia")},
      {"chunked body cut short", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\nped",
       false, refused(401, {{"Transfer-Encoding", "chunked"}}, "Wikiped", "body cut: the chunked body did not end")},
      {"malformed chunk size", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\nzz\r\n", true,
       refused(401, {{"Transfer-Encoding", "chunked"}}, "Wiki", "body cut: the chunked body is malformed")},
      {"transfer coding other than chunked ends with the connection",
       "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nabcd", false,
       refused(401, {{"Transfer-Encoding", "chunked, gzip"}, {"Content-Length", "2"}}, "abcd")},
      {"length longer than the body", "HTTP/1.1 403 Forbidden\r\nContent-Length: 1000\r\n\r\n0123456789", false,
       refused(403, {{"Content-Length", "1000"}}, "0123456789", "body cut: 10 of the announced 1000 bytes arrived")},
      {"body over the limit", "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       true,
       refused(401, {{"Content-Length", std::to_string(big.size())}}, big.substr(0, UpgradeAnswerCapture::kMaxBodyBytes),
               "body cut: the body is over 65536 bytes")},
      {"header block over the limit", head, true,
       refused(431, whole, std::nullopt, "headers cut: the header block is over 8192 bytes")},
      {"answer ended inside its header block", "HTTP/1.1 502 Bad Gateway\r\nServer: x\r\nVia: 1", false,
       refused(502, {{"Server", "x"}}, std::nullopt, "headers cut: the answer ended inside its header block")},
      {"folded header value and HTTP/1.0",
       "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n  realm=\"x\"\r\nno colon\r\nContent-Length: 0\r\n\r\n",
       true,
       refused(401, {{"WWW-Authenticate", "Basic realm=\"x\""}, {"Content-Length", "0"}}, std::nullopt, {}, "HTTP/1.0")},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\nignored", true, refused(204, {}, std::nullopt)},
      {"status without a reason", "HTTP/1.1 401\r\nContent-Length: 0\r\n\r\n", true,
       refused(401, {{"Content-Length", "0"}}, std::nullopt)},
      {"101 is left to the library", kSwitching, false, std::nullopt, kSwitching},
      {"101 over the limit is left to the library", over_limit, false, std::nullopt, over_limit},
      {"interim answer over the limit is left to the library", interim_over_limit, false, std::nullopt,
       interim_over_limit},
      {"unreadable status line", unreadable, false, std::nullopt, unreadable},
      // Header blocks that the library's parser rejects: the capture frames the body itself.
      {"length beside the chunked coding: the coding wins",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n0\r\n\r\n", true,
       refused(401, {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, "Wiki")},
      {"header name with a blank, control byte in a value",
       "HTTP/1.1 401 Unauthorized\r\nBad Name: x\r\nX-C: a\x01z\r\nContent-Length: 4\r\n\r\nnope", true,
       refused(401, {{"Bad Name", "x"}, {"X-C", "a\x01z"}, {"Content-Length", "4"}}, "nope")},
      {"chunk over the library's limit", "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\n\r\n900000\r\nhello",
       false, refused(401, {{"Transfer-Encoding", "chunked"}}, "hello", "body cut: the chunked body did not end")},
      {"lengths that disagree", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5\r\nContent-Length: 100, 5\r\n\r\nhello world",
       false,
       refused(401, {{"Content-Length", "5"}, {"Content-Length", "100, 5"}}, "hello world",
               "body cut: the Content-Length headers disagree (5, 100); the body is what arrived within the wait")},
      {"the same length more than once", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5, 5\r\ncontent-length: 5\r\n\r\nhello!",
       true, refused(401, {{"Content-Length", "5, 5"}, {"content-length", "5"}}, "hello")},
      {"length that is no number", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 5x\r\n\r\nhello world", false,
       refused(401, {{"Content-Length", "5x"}}, "hello world",
               "body cut: a Content-Length is not a length; the body is what arrived within the wait")},
      // Interim answers announce the final one and are passed over, by the library too.
      {"100 before a 401",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\nno", true,
       refused(401, {{"Content-Length", "2"}}, "no")},
      {"100 and 103 before a 101",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n" + kSwitching, false,
       std::nullopt, kSwitching},
      // No final answer came: nothing was refused, and the library says what it makes of it.
      {"answer ended inside an interim answer", "HTTP/1.1 100 Continue\r\nX-A: 1", false, std::nullopt,
       "HTTP/1.1 100 Continue\r\nX-A: 1"},
      {"answer ended inside an interim answer after another", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 E\r\n\r", false,
       std::nullopt, "HTTP/1.1 103 E\r\n\r"},
  };
}

TEST(UpgradeAnswerCapture, KeepsRefusalsWithinItsLimitsHoweverTheReadsSplitThem) {
  for (const auto& c : cases()) {
    // Each answer is fed in one piece, then in 7-byte reads, then in 1-byte reads, and the result
    // must be the same for all three.
    for (const std::size_t piece : {c.answer.size(), std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece) + " bytes");
      UpgradeAnswerCapture capture;
      std::string library;
      // Models a library that takes everything offered. passed() records what was taken, so those
      // bytes are not offered again and `library` builds up without repeats.
      auto library_reads = [&] {
        library.append(capture.for_library());
        capture.passed(capture.for_library().size());
      };
      for (std::size_t at = 0; at < c.answer.size(); at += piece) {
        capture.add(std::string_view(c.answer).substr(at, piece));
        library_reads();
      }
      // Checked before end(): only answers whose end can be told from their own bytes count as
      // finished here.
      EXPECT_EQ(capture.finished(), c.over_without_end);
      // end() marks the connection's close. After it, a case is finished exactly when it is a
      // refusal.
      capture.end();
      library_reads();
      EXPECT_EQ(capture.finished(), c.want.has_value());
      EXPECT_EQ(capture.refused(), c.want.has_value());
      EXPECT_EQ(capture.refusal(), c.want);
      // Refusals give the library nothing, while a 101 or an unreadable answer reaches it byte for
      // byte. After interim answers the library gets only the final answer, so "100 and 103 before
      // a 101" yields just kSwitching.
      EXPECT_EQ(library, c.library);
    }
  }
}

TEST(UpgradeAnswerCapture, TheWaitForTheBodyStartsWithTheRefusalsHeaderBlock) {
  UpgradeAnswerCapture refusal;
  refusal.add("HTTP/1.1 401 Unauthorized\r\nServer: x\r\n");
  // No deadline is offered while the header block is still incomplete.
  EXPECT_FALSE(refusal.take_deadline());
  const auto before = UpgradeAnswerCapture::Clock::now();
  refusal.add("\r\nno en");
  auto deadline = refusal.take_deadline();
  ASSERT_TRUE(deadline);
  // The bounds place the deadline at the add that completed the header block, plus kBodyWait.
  EXPECT_GE(*deadline, before + UpgradeAnswerCapture::kBodyWait);
  EXPECT_LE(*deadline, UpgradeAnswerCapture::Clock::now() + UpgradeAnswerCapture::kBodyWait);
  // A second call returns nothing, so the deadline is given only once.
  EXPECT_FALSE(refusal.take_deadline()) << "given once";

  UpgradeAnswerCapture switching;
  switching.add("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  // A 101 has no body to wait for, so no deadline is offered.
  EXPECT_FALSE(switching.take_deadline());

  UpgradeAnswerCapture complete;
  complete.add("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  // Content-Length 0 finishes the refusal along with its header block, so there is nothing to wait
  // for.
  EXPECT_FALSE(complete.take_deadline()) << "nothing is left to wait for";
}

}  // namespace
}  // namespace solvane::connection
