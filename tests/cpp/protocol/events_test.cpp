/*
 * Tests the event records on their own, without an envelope. Client events are encoded to binary
 * and JSON, and service events (Log and SessionId) are decoded from both. The JSON session id
 * accepts several UUID spellings. Errors come back as BinaryError codes or as JSON messages with a
 * line and column. The two read helpers differ: the binary one leaves trailing bytes to the
 * caller, and the JSON one requires the input to end after the event.
 */
#include <gtest/gtest.h>

#include "protocol/events.hpp"
#include "wire_test_util.hpp"

using namespace solvane::protocol;
using solvane::codec::BinaryError;
using solvane::codec::Uuid;
using protocol_test::hex;
using protocol_test::to_hex;

namespace {

std::string cse_hex(const CSE& e) {
  solvane::codec::Bytes out;
  encode_cse_binary(e, out);
  return to_hex(out);
}
std::string cse_json(const CSE& e) {
  std::string out;
  encode_cse_json(e, out);
  return out;
}

// Reads one event and ignores anything after it, so trailing bytes are left to the caller.
solvane::Result<SSE, BinaryError> sse_from_bytes(const solvane::codec::Bytes& bytes) {
  solvane::codec::BinaryReader reader(bytes);
  return decode_sse_binary(reader);
}
// decode_sse_json reads a single value, so finish() is what rejects trailing text, and its error
// replaces the result.
solvane::Result<SSE, solvane::codec::JsonError> sse_from_json(std::string_view text) {
  solvane::codec::JsonReader reader(text);
  auto event = decode_sse_json(reader);
  if (event.ok() && !reader.finish()) return solvane::Err{*reader.error()};
  return event;
}

const char* kSessionText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
SSE session_event() { return {SSE::SessionId{*Uuid::parse(kSessionText)}}; }

}  // namespace

TEST(Events, ClientEventForms) {
  struct Case {
    const char* what;
    CSE event;
    const char* binary;
    const char* json;
  };
  const Case cases[] = {
      {"job request for 8", {CSE::JobRequest{{8}}}, "01 08", R"({"JobRequest":{"num_gpus":8}})"},
      {"job request for 0", {CSE::JobRequest{{0}}}, "01 00", R"({"JobRequest":{"num_gpus":0}})"},
      {"job request for 128", {CSE::JobRequest{{128}}}, "01 80 01", R"({"JobRequest":{"num_gpus":128}})"},
      {"init", {CSE::Init{{{"u1", "e", "n"}}}}, "00 02 75 31 01 65 01 6E",
       R"({"Init":{"user_info":{"id":"u1","email":"e","name":"n"}}})"},
      {"job message", {CSE::JobMessage{{JobMessage::ReportError{{"j", "e"}}}}}, "02 03 01 6A 01 65",
       R"({"JobMessage":{"ReportError":{"job_id":"j","error":"e"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cse_hex(c.event), to_hex(hex(c.binary))) << c.what;
    EXPECT_EQ(cse_json(c.event), c.json) << c.what;
  }
}

TEST(Events, ServiceEventsRead) {
  struct Case {
    const char* what;
    const char* binary;  // nullptr: JSON only
    const char* json;    // nullptr: binary only
    SSE want;
  };
  const Case cases[] = {
      {"empty log", "00 00", R"({"Log":""})", {SSE::Log{""}}},
      {"log", "00 02 68 69", R"( {"Log" : "hi"} )", {SSE::Log{"hi"}}},
      {"session id", "01 10 67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0 C8",
       R"({"SessionId":"67e55044-10b1-426f-9247-bb680e5fe0c8"})", session_event()},
      {"session id, upper case", nullptr, R"({"SessionId":"67E55044-10B1-426F-9247-BB680E5FE0C8"})", session_event()},
      {"session id, plain digits", nullptr, R"({"SessionId":"67e5504410b1426f9247bb680e5fe0c8"})", session_event()},
      {"session id, urn form", nullptr, R"({"SessionId":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})",
       session_event()},
      {"trailing bytes are the caller's", "00 01 61 FF FF", nullptr, {SSE::Log{"a"}}},
  };
  for (const auto& c : cases) {
    if (c.binary) {
      auto got = sse_from_bytes(hex(c.binary));
      ASSERT_TRUE(got.ok()) << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    }
    if (c.json) {
      auto got = sse_from_json(c.json);
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
  // Printing gives the hyphenated lower-case form back.
  EXPECT_EQ(std::get<SSE::SessionId>(session_event().value).value.to_string(), kSessionText);
}

TEST(Events, ServiceEventBinaryErrors) {
  const std::pair<const char*, BinaryError> cases[] = {
      {"02", BinaryError::InvalidValue},
      {"01 0F 67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0", BinaryError::InvalidValue},
      {"01 10 67 E5 50", BinaryError::TruncatedInput},
      {"00 05 61 62", BinaryError::TruncatedInput},
      {"00 01 FF", BinaryError::InvalidUtf8},
      {"", BinaryError::TruncatedInput},
  };
  for (auto [bytes, want] : cases) {
    auto got = sse_from_bytes(hex(bytes));
    ASSERT_FALSE(got.ok()) << bytes;
    EXPECT_EQ(got.error(), want) << bytes;
  }
}

TEST(Events, ServiceEventJsonErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"Ping":"x"})", "unknown variant `Ping`, expected `Log` or `SessionId` at line 1 column 8"},
      {R"("Log")", "invalid type: unit variant, expected newtype variant at line 1 column 5"},
      {R"("SessionId")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
      {R"({"SessionId":"nope"})", "UUID parsing failed: "},
      {R"({"Log":"a","SessionId":"x"})", "expected value at line 1 column 11"},
  };
  for (auto [text, want] : cases) {
    auto got = sse_from_json(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().display().rfind(want, 0), 0u) << text << " gave " << got.error().display();
  }
}
