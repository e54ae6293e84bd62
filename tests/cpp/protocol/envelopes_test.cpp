/*
 * Checks the outer message framing in both wire formats. Client messages are encoded to exact
 * binary bytes and JSON text. Server messages are decoded from either format, and decode errors
 * surface as BinaryError codes or JSON messages. Binary framing is a leading variant index, a
 * varint id and then the body. JSON decoding takes members in any order, accepts the array form
 * and ignores unknown members. JSON nesting is limited, and a message that fails to encode leaves
 * the output buffer untouched.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/envelopes.hpp"
#include "wire_test_util.hpp"

using namespace solvane::protocol;
using solvane::codec::BinaryError;
using protocol_test::hex;
using protocol_test::to_hex;

namespace {

// Wraps a DeallocModel record as a request body, the simplest body used in the encoding cases.
Request dealloc(std::string tag) { return {Request::DeallocModel{{std::move(tag)}}}; }
Request front(FrontRequest r) { return {Request::FrontRequest{std::move(r)}}; }

ClientMessage request(std::uint64_t id, Request body) { return {ClientMessage::Request{{id, std::move(body)}}}; }
ClientMessage stream_request(std::uint64_t id, Request body) {
  return {ClientMessage::StreamRequest{{id, std::move(body)}}};
}
ClientMessage event(CSE e) { return {ClientMessage::Event{std::move(e)}}; }

ResponseResult ok_string(std::string s) { return {ResponseResult::Ok{{Response::StringResponse{std::move(s)}}}}; }
ResponseResult err(std::string s) { return {ResponseResult::Err{std::move(s)}}; }
ServerMessage reply(std::uint64_t id, ResponseResult r) { return {ServerMessage::Response{{id, std::move(r)}}}; }
ServerMessage item(std::uint64_t id, ResponseResult r) {
  return {ServerMessage::StreamResponse{{id, {StreamItem::Item{std::move(r)}}}}};
}
ServerMessage finish(std::uint64_t id) { return {ServerMessage::StreamResponse{{id, {StreamItem::Finish{}}}}}; }
ServerMessage log_event(std::string text) { return {ServerMessage::Event{{SSE::Log{std::move(text)}}}}; }
ServerMessage raw(std::string text) { return {ServerMessage::Raw{std::move(text)}}; }

// Returns "<error>" on failure so the comparison fails with a readable value rather than
// dereferencing an error.
std::string encoded_hex(const ClientMessage& m) {
  auto bytes = encode_client_message(m, WireFormat::Binary);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? to_hex(*bytes) : "<error>";
}
std::string encoded_json(const ClientMessage& m) {
  auto bytes = encode_client_message(m, WireFormat::Json);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<error>";
}

}  // namespace

TEST(Envelopes, ClientMessageForms) {
  struct Case {
    const char* what;
    ClientMessage message;
    const char* binary;
    const char* json;
  };
  const Case cases[] = {
      {"request", request(5, dealloc("m1")), "00 05 0C 02 6D 31",
       R"({"Request":{"id":5,"body":{"DeallocModel":{"model_tag":"m1"}}}})"},
      {"stream request", stream_request(300, dealloc("m1")), "01 AC 02 0C 02 6D 31",
       R"({"StreamRequest":{"id":300,"body":{"DeallocModel":{"model_tag":"m1"}}}})"},
      {"event", event({CSE::JobRequest{{2}}}), "02 01 02", R"({"Event":{"JobRequest":{"num_gpus":2}}})"},
      {"job message event", event({CSE::JobMessage{{JobMessage::ReportError{{"j", "e"}}}}}), "02 02 03 01 6A 01 65",
       R"({"Event":{"JobMessage":{"ReportError":{"job_id":"j","error":"e"}}}})"},
      {"id 0", request(0, dealloc("m1")), "00 00 0C 02 6D 31",
       R"({"Request":{"id":0,"body":{"DeallocModel":{"model_tag":"m1"}}}})"},
      {"largest id", request(UINT64_MAX, dealloc("m1")), "00 FF FF FF FF FF FF FF FF FF 01 0C 02 6D 31",
       R"({"Request":{"id":18446744073709551615,"body":{"DeallocModel":{"model_tag":"m1"}}}})"},
      {"front request get stats", request(5, front({FrontRequest::ModelReq{{FrontRequestWithTag::GetStats{{"m1"}}}}})),
       "00 05 0F 00 03 02 6D 31",
       R"({"Request":{"id":5,"body":{"FrontRequest":{"ModelReq":{"GetStats":{"model_tag":"m1"}}}}}})"},
      {"front request spawned models",
       request(1, front({FrontRequest::GeneralReq{{FrontRequestWithoutTag::SpawnedModels{{}}}}})), "00 01 0F 01 00",
       R"({"Request":{"id":1,"body":{"FrontRequest":{"GeneralReq":{"SpawnedModels":{}}}}}})"},
      {"front request grader config",
       request(1, front({FrontRequest::GeneralReq{{FrontRequestWithoutTag::GetGraderConfig{{"g", std::nullopt}}}}})),
       "00 01 0F 01 02 01 67 00",
       R"({"Request":{"id":1,"body":{"FrontRequest":{"GeneralReq":{"GetGraderConfig":{"grader_key":"g","use_case":null}}}}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded_hex(c.message), to_hex(hex(c.binary))) << c.what;
    EXPECT_EQ(encoded_json(c.message), c.json) << c.what;
  }
}

// The binary encoder writes after what is already in the buffer rather than replacing it.
TEST(Envelopes, BinaryEncodingAppends) {
  solvane::codec::Bytes out = hex("AA");
  ASSERT_TRUE(encode_client_message_binary(event({CSE::JobRequest{{8}}}), out).ok());
  EXPECT_EQ(to_hex(out), "AA 02 01 08");
}

TEST(Envelopes, ServerMessagesRead) {
  struct Case {
    const char* what;
    const char* binary;  // nullptr: JSON only
    const char* json;    // nullptr: binary only
    ServerMessage want;
  };
  const Case cases[] = {
      {"reply", "00 05 00 04 02 6F 6B", R"({"Response":{"id":5,"body":{"Ok":{"StringResponse":"ok"}}}})",
       reply(5, ok_string("ok"))},
      {"error reply", "00 05 01 03 65 72 72", R"({"Response":{"id":5,"body":{"Err":"err"}}})", reply(5, err("err"))},
      {"finish", "01 07 01", R"({"StreamResponse":{"id":7,"body":"Finish"}})", finish(7)},
      {"finish as an object", nullptr, R"({"StreamResponse":{"id":7,"body":{"Finish":null}}})", finish(7)},
      {"stream item", "01 07 00 00 04 02 6F 6B", R"({"StreamResponse":{"id":7,"body":{"Item":{"Ok":{"StringResponse":"ok"}}}}})",
       item(7, ok_string("ok"))},
      {"stream error item", "01 07 00 01 01 78", R"({"StreamResponse":{"id":7,"body":{"Item":{"Err":"x"}}}})",
       item(7, err("x"))},
      {"log event", "02 00 02 68 69", R"({"Event":{"Log":"hi"}})", log_event("hi")},
      {"raw", "03 04 64 6F 6E 65", R"({"Raw":"done"})", raw("done")},
      {"raw then a line feed", nullptr, "{\"Raw\":\"done\"}\n", raw("done")},
      {"trailing bytes ignored", "03 04 64 6F 6E 65 00 FF 17", nullptr, raw("done")},
      {"largest id", "00 FF FF FF FF FF FF FF FF FF 01 01 00", R"({"Response":{"id":18446744073709551615,"body":{"Err":""}}})",
       reply(UINT64_MAX, err(""))},
      {"overlong but bounded varint id", "00 80 00 01 00", nullptr, reply(0, err(""))},
      {"members in any order", nullptr, R"({"Response":{"body":{"Err":"x"},"id":5}})", reply(5, err("x"))},
      {"body as an array", nullptr, R"({"Response":[5,{"Err":"x"}]})", reply(5, err("x"))},
      {"unknown member ignored", nullptr, R"({"Response":{"id":5,"extra":[1,{"a":null}],"body":{"Err":"x"}}})",
       reply(5, err("x"))},
      {"whitespace around tokens", nullptr, " \t\r\n{ \"Raw\" : \"a\" } \n", raw("a")},
      {"session id event", "02 01 10 67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0 C8",
       R"({"Event":{"SessionId":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})",
       {ServerMessage::Event{{SSE::SessionId{*solvane::codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8")}}}}},
  };
  for (const auto& c : cases) {
    if (c.binary) {
      auto got = decode_server_message_binary(hex(c.binary));
      ASSERT_TRUE(got.ok()) << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    }
    if (c.json) {
      auto got = decode_server_message_json(c.json);
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(Envelopes, ServerMessageBinaryErrors) {
  const std::pair<const char*, BinaryError> cases[] = {
      {"04 00", BinaryError::InvalidValue},              // no fifth envelope variant
      {"00 FF FF", BinaryError::TruncatedInput},         // stops inside the id
      {"", BinaryError::TruncatedInput},
      {"00 05 02", BinaryError::InvalidValue},           // no third reply result
      {"01 05 02", BinaryError::InvalidValue},           // no third stream item
      {"00 05 00 63", BinaryError::InvalidValue},        // reply variant beyond the declared ones
      {"03 03 61", BinaryError::TruncatedInput},
      {"03 01 C3", BinaryError::InvalidUtf8},
      {"00 FF FF FF FF FF FF FF FF FF 02 00", BinaryError::OverlongVarint},
      {"02 02", BinaryError::InvalidValue},              // no third service event
  };
  for (auto [bytes, want] : cases) {
    auto got = decode_server_message_binary(hex(bytes));
    ASSERT_FALSE(got.ok()) << bytes;
    EXPECT_EQ(got.error(), want) << bytes;
  }
}

// Only the start of each message is compared, since a position may follow; every error reports a
// line of 1 or more.
TEST(Envelopes, ServerMessageJsonErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("Raw")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Reply":{}})", "unknown variant `Reply`, expected one of `Response`, `StreamResponse`, `Event`, `Raw`"},
      {R"({"Response":{"body":{"Err":"x"}}})", "missing field `id`"},
      {R"({"Response":{"id":5}})", "missing field `body`"},
      {R"({"Response":{"id":5,"id":6,"body":{"Err":"x"}}})", "duplicate field `id`"},
      {R"({"Response":[5]})", "invalid length 1, expected struct BodyWithId with 2 elements"},
      {R"({"Response":[5,{"Err":"x"},1]})", "trailing characters"},
      {R"({"Response":{"id":-1,"body":{"Err":"x"}}})", "invalid value"},
      {R"({"StreamResponse":{"id":7,"body":"Item"}})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Raw":"done"}{"Raw":"x"})", "trailing characters"},
      {R"({"Raw":"done"} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"Event":{"SessionId":"x"}})", "UUID parsing failed: "},
  };
  for (auto [text, want] : cases) {
    auto got = decode_server_message_json(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message.rfind(want, 0), 0u) << text << " gave " << got.error().display();
    EXPECT_GE(got.error().line, 1u) << text;
  }
}

TEST(Envelopes, JsonNestingLimitCountsTheEnvelope) {
  // Envelope object, body record, then an ignored member nested in arrays.
  auto nested = [](int arrays) {
    // The envelope object and the Response object add two levels. 125 arrays make 127 levels,
    // which pass, and 126 arrays make 128, which hit the limit.
    return R"({"Response":{"id":5,"body":{"Err":"x"},"extra":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}";
  };
  EXPECT_TRUE(decode_server_message_json(nested(125)).ok());
  auto too_deep = decode_server_message_json(nested(126));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().message.find("recursion limit"), std::string::npos) << too_deep.error().display();
}

TEST(Envelopes, UnencodableImageFailsOnlyItsMessage) {
  auto chat_with = [](Image image) {
    Turn turn{"user", {TurnContentFragment{TurnContentFragment::Image{SharedImage(std::move(image))}}}};
    RecipeChatRequest chat{"m", {std::move(turn)}, GenerateParameters{}, false};
    return request(3, front({FrontRequest::ModelReq{{FrontRequestWithTag::ChatRequest{std::move(chat)}}}}));
  };
  // A Gray8 image, a zero-width image and an Rgba16 image each fail to encode in both formats.
  const ClientMessage bad_messages[] = {chat_with(Image::blank(2, 2, PixelLayout::Gray8)),
                                        chat_with(Image::blank(0, 5, PixelLayout::Rgb8)),
                                        chat_with(Image::blank(1, 1, PixelLayout::Rgba16))};
  for (const auto& bad : bad_messages) {
    auto binary = encode_client_message(bad, WireFormat::Binary);
    ASSERT_FALSE(binary.ok());
    EXPECT_TRUE(std::holds_alternative<CodecError::BinaryFormatError>(binary.error().value));
    // The error text starts with the name of the format that failed.
    EXPECT_EQ(binary.error().display().rfind("BinaryFormatError: ", 0), 0u) << binary.error().display();
    auto json = encode_client_message(bad, WireFormat::Json);
    ASSERT_FALSE(json.ok());
    EXPECT_TRUE(std::holds_alternative<CodecError::JsonFormatError>(json.error().value));
    EXPECT_EQ(json.error().display().rfind("JsonFormatError: ", 0), 0u) << json.error().display();

    // Appending leaves the buffer as it was, and the next message encodes normally.
    solvane::codec::Bytes out = hex("AA");
    EXPECT_FALSE(encode_client_message_binary(bad, out).ok());
    EXPECT_EQ(to_hex(out), "AA");
    // The failed message does not affect the next one.
    EXPECT_EQ(encoded_hex(event({CSE::JobRequest{{2}}})), "02 01 02");
  }
  auto good = encode_client_message(chat_with(Image::blank(1, 1, PixelLayout::Rgb8)), WireFormat::Binary);
  ASSERT_TRUE(good.ok());
  // Envelope, id, FrontRequest, ModelReq, ChatRequest, tag "m", one turn "user", one Image fragment,
  // then the QOI file's length (14 header bytes, one run chunk, 8 end bytes) and magic.
  EXPECT_EQ(to_hex(*good).substr(0, 56), "00 03 0F 00 06 01 6D 01 04 75 73 65 72 01 01 17 71 6F 69");
}
