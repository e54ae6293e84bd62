/*
 * Tests generation parameters, requests and responses. It covers their binary and JSON forms,
 * reading responses back, the exact decode error messages for malformed input, and debug text.
 * GenerateParameters also holds fields that exist only in memory (serialized_python,
 * resolved_tools, recursion_depth). These tests confirm that such fields appear in debug text and
 * survive clone_generate_parameters, but are left out of both wire forms. Response types accept
 * JSON both as objects and as positional arrays whose length must match the field count.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "protocol/generation.hpp"
#include "wire_test_util.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace protocol_test;

namespace {

// Sets a token limit of 2048 and a first-token wait of 36000000 ms on top of the type's own
// defaults.
GenerateParameters builder_defaults() {
  GenerateParameters p;
  p.max_num_tokens = 2048;
  p.max_ttft_ms = 36000000;
  return p;
}

// Fills the three fields that never reach the wire. It includes one tool named search whose schema
// is held by shared pointer, so a later test can check that clones share it.
GenerateParameters with_memory_fields(GenerateParameters p) {
  Tool tool;
  tool.name = "search";
  tool.input_schema = std::make_shared<const codec::JsonValue>(*codec::parse_json_value(R"({"type":"object"})"));
  p.serialized_python = "pickled";
  p.resolved_tools = codec::TextMap<std::vector<Tool>>{{"server", {tool}}};
  p.recursion_depth = 3;
  return p;
}

// The same UUID as text and in binary form. The binary form is a length byte of 10 (sixteen)
// followed by the sixteen raw bytes.
const char* const kUuidText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
const char* const kUuidHex = "10 67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0 C8";

}  // namespace

// The bars group the fields: stop-list count, optional token limit (01, then 2048 as varint 80
// 10), two little-endian floats for 1.0, 60000 as E0 D4 03, then the tool-list count.
TEST(GenerateParameters, WrittenForms) {
  GenerateParameters p = builder_defaults();
  // The binary check uses 60000 ms, while the JSON check below uses the untouched builder value
  // 36000000.
  p.max_ttft_ms = 60000;
  EXPECT_EQ(binary_hex(p), to_hex(hex("00 | 01 80 10 | 00 00 80 3F | 00 00 80 3F | E0 D4 03 | 00")));
  EXPECT_EQ(json_text(builder_defaults()),
            R"({"stop_sequences":[],"max_num_tokens":2048,"temperature":1.0,"top_p":1.0,"max_ttft_ms":36000000,"tool_uris":[]})");

  // The token limit stays unset, written as 00 in binary and null in JSON. The NaN temperature is
  // written as float bits 00 00 C0 7F in binary but as null in JSON.
  GenerateParameters none;
  none.stop_sequences = {"\n", "END"};
  none.tool_uris = {"t://a"};
  none.temperature = std::nanf("");
  EXPECT_EQ(binary_hex(none), to_hex(hex("02 01 0A 03 45 4E 44 | 00 | 00 00 C0 7F | 00 00 80 3F | E0 D4 03 | "
                                               "01 05 74 3A 2F 2F 61")));
  EXPECT_EQ(json_text(none),
            R"({"stop_sequences":["\n","END"],"max_num_tokens":null,"temperature":null,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":["t://a"]})");
}

// loaded differs from plain only in the memory-only fields, so equal encodings show that both
// writers skip them.
TEST(GenerateParameters, InMemoryFieldsNeverReachTheWire) {
  const GenerateParameters plain = builder_defaults();
  const GenerateParameters loaded = with_memory_fields(plain);
  EXPECT_EQ(binary_hex(loaded), binary_hex(plain));
  EXPECT_EQ(json_text(loaded), json_text(plain));
}

// A JSON object naming only max_num_tokens reads back equal to a default-built value with that one
// field set. So every absent member takes the defaults listed by the second check.
TEST(GenerateParameters, MissingJsonMembersTakeTheSchemaDefaults) {
  auto r = codec::decode_json<GenerateParameters>(R"({"max_num_tokens":5})");
  ASSERT_TRUE(r.ok());
  GenerateParameters want;
  want.max_num_tokens = 5;
  EXPECT_EQ(*r, want);
  EXPECT_EQ(json_text(GenerateParameters{}),
            R"({"stop_sequences":[],"max_num_tokens":null,"temperature":1.0,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":[]})");
}

// Debug text includes the memory-only fields in their declared place among the wire fields. An
// unset resolved_tools prints as None, and a tool schema prints as a map with typed leaf values.
TEST(GenerateParameters, DebugTextShowsAllNineFields) {
  EXPECT_EQ(debug_string(builder_defaults()),
            "GenerateParameters { stop_sequences: [], max_num_tokens: Some(2048), temperature: 1.0, top_p: 1.0, "
            "serialized_python: \"\", max_ttft_ms: 36000000, tool_uris: [], resolved_tools: None, recursion_depth: 0 }");
  EXPECT_EQ(debug_string(with_memory_fields(builder_defaults())),
            "GenerateParameters { stop_sequences: [], max_num_tokens: Some(2048), temperature: 1.0, top_p: 1.0, "
            "serialized_python: \"pickled\", max_ttft_ms: 36000000, tool_uris: [], resolved_tools: Some({\"server\": "
            "[Tool { name: \"search\", description: None, input_schema: {\"type\": String(\"object\")}, annotations: "
            "None }]}), recursion_depth: 3 }");
}

// The clone compares equal and its Tool's input_schema points at the same object as the
// original's. Yet changing the copy's list, tool name and string below must leave the original
// untouched.
TEST(GenerateParameters, CloneIsIndependentButSharesToolSchemas) {
  const GenerateParameters original = with_memory_fields(builder_defaults());
  GenerateParameters copy = clone_generate_parameters(original);
  EXPECT_EQ(copy, original);
  const Tool& kept = original.resolved_tools->find("server")->front();
  const Tool& copied = copy.resolved_tools->find("server")->front();
  EXPECT_EQ(copied.input_schema.get(), kept.input_schema.get());
  copy.stop_sequences.push_back("x");
  copy.resolved_tools->find("server")->front().name = "other";
  copy.serialized_python.clear();
  EXPECT_TRUE(original.stop_sequences.empty());
  EXPECT_EQ(kept.name, "search");
  EXPECT_EQ(original.serialized_python, "pickled");
}

// Binary order is prompt, model tag, parameters, streaming flag, then the optional adapter index.
// The adapter index of -1 is written as 01 (present) followed by 01, the zigzag varint of -1.
TEST(GenerateRequest, WrittenForms) {
  GenerateRequest req{"hi", "m", builder_defaults(), true, -1};
  req.create_params.max_ttft_ms = 60000;
  EXPECT_EQ(binary_hex(req), to_hex(hex("02 68 69 | 01 6D | 00 01 80 10 00 00 80 3F 00 00 80 3F E0 D4 03 00 | "
                                              "01 | 01 01")));
  // With adapter_idx cleared the JSON shows null, and streaming false is written as a plain
  // boolean.
  req.adapter_idx.reset();
  req.streaming = false;
  EXPECT_EQ(json_text(req),
            R"({"prompt":"hi","model_tag":"m","create_params":{"stop_sequences":[],"max_num_tokens":2048,"temperature":1.0,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":[]},"streaming":false,"adapter_idx":null})");
  EXPECT_EQ(debug_string(req),
            "GenerateRequest { prompt: \"hi\", model_tag: \"m\", create_params: GenerateParameters { stop_sequences: "
            "[], max_num_tokens: Some(2048), temperature: 1.0, top_p: 1.0, serialized_python: \"\", max_ttft_ms: "
            "60000, tool_uris: [], resolved_tools: None, recursion_depth: 0 }, streaming: false, adapter_idx: None }");
}

TEST(GenerationResults, BinaryReading) {
  auto uuid = *codec::Uuid::parse(kUuidText);
  // Three of the four timings are optional. ttft_from_creation is required, so it has no presence
  // byte in timings_hex below.
  const Timings timings{codec::Duration{1, 500'000'000}, codec::Duration{0, 20'000'000}, std::nullopt,
                        codec::Duration{0, 1'500'000}};
  // Each duration is written as a seconds varint followed by a nanoseconds varint. Here 1 s and
  // 500000000 ns are followed by 0 s and 20000000 ns.
  const char* timings_hex = "01 01 80 CA B5 EE 01 | 00 80 DA C4 09 | 00 | 01 00 E0 C6 5B";

  // Usage is written as completion_tokens then prompt_tokens, so 01 03 reads as 1 completion token
  // and 3 prompt tokens.
  EXPECT_EQ(*codec::decode_binary<Usage>(hex("01 03")), (Usage{1, 3}));
  EXPECT_EQ(*codec::decode_binary<Timings>(hex(timings_hex)), timings);
  // GenerateResponse order is completion, finish-reason index, then optional usage, uuid and
  // timings. Index 00 is Stop and 03 is Timeout.
  EXPECT_EQ(*codec::decode_binary<GenerateResponse>(hex("04 74 65 78 74 | 00 | 01 01 03 | 00 | 00")),
            (GenerateResponse{"text", FinishReason::Stop, Usage{1, 3}, std::nullopt, std::nullopt}));
  EXPECT_EQ(*codec::decode_binary<GenerateResponse>(
                hex(std::string("00 | 03 | 00 | 01 ") + kUuidHex + " | 01 " + timings_hex)),
            (GenerateResponse{"", FinishReason::Timeout, std::nullopt, uuid, timings}));
  // TokenCreateResponse puts required timings right after the tokens. 02 01 AC 02 is a count of
  // two followed by tokens 1 and 300, and finish-reason index 01 is Length.
  EXPECT_EQ(*codec::decode_binary<TokenCreateResponse>(
                hex(std::string("02 01 AC 02 | ") + timings_hex + " | 01 | 00 | 01 " + kUuidHex)),
            (TokenCreateResponse{{1, 300}, timings, FinishReason::Length, std::nullopt, uuid}));
  // Finish-reason bytes 0 to 3 map straight onto the enum values. Byte 4 is rejected among the
  // errors below.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(static_cast<int>(*codec::decode_binary<FinishReason>(codec::Bytes{static_cast<std::uint8_t>(i)})), i);

  // Covers six malformed inputs: an unknown enum index, an option byte other than 0 or 1, a
  // truncated string, bad UTF-8, a token varint too long for 32 bits, and timings cut off after a
  // presence byte.
  const std::pair<std::string, const char*> errors[] = {
      {binary_error<FinishReason>("04"), "Decoding was rejected because a value is not acceptable for its type"},
      {binary_error<GenerateResponse>("00 | 00 | 02"), "Found an Option discriminant that wasn't 0 or 1"},
      {binary_error<GenerateResponse>("04 74 65"), "Hit the end of buffer, expected more data"},
      {binary_error<GenerateResponse>("01 FF | 00 | 00 | 00 | 00"), "Tried to parse invalid utf-8"},
      {binary_error<TokenCreateResponse>("01 FF FF FF FF 1F"),
       "Found a varint that did not terminate within the width of its type"},
      {binary_error<Timings>("00 | 01"), "Hit the end of buffer, expected more data"},
  };
  for (const auto& [got, want] : errors) EXPECT_EQ(got, want);
}

// JSON finish reasons are lowercase names. An object with that name as its single key and a null
// value reads as the same variant.
TEST(GenerationResults, JsonReading) {
  EXPECT_EQ(*codec::decode_json<FinishReason>(R"("running")"), FinishReason::Running);
  EXPECT_EQ(*codec::decode_json<FinishReason>(R"({"length":null})"), FinishReason::Length);
  EXPECT_EQ(*codec::decode_json<Usage>("[1,3]"), (Usage{1, 3}));

  // Missing optional members read as unset, so this object with only the required duration is
  // accepted.
  auto timings = codec::decode_json<Timings>(R"({"ttft_from_creation":{"secs":0,"nanos":20000000}})");
  ASSERT_TRUE(timings.ok());
  EXPECT_EQ(*timings, (Timings{std::nullopt, codec::Duration{0, 20'000'000}, std::nullopt, std::nullopt}));

  // The unknown member extra is ignored, and members may appear in any order.
  auto gen = codec::decode_json<GenerateResponse>(
      R"({"finish_reason":"stop","completion":"text","usage":{"completion_tokens":1,"prompt_tokens":3},"uuid":null,"extra":[1]})");
  ASSERT_TRUE(gen.ok());
  EXPECT_EQ(*gen, (GenerateResponse{"text", FinishReason::Stop, Usage{1, 3}, std::nullopt, std::nullopt}));

  // Positional form of TokenCreateResponse: tokens, timings (itself a four-element array), finish
  // reason, usage, then the uuid as text.
  auto tok = codec::decode_json<TokenCreateResponse>(
      std::string(R"([[7],[null,[0,5],null,null],"timeout",null,")") + kUuidText + "\"]");
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok->data, std::vector<std::uint32_t>{7});
  EXPECT_EQ(tok->timings.ttft_from_creation, (codec::Duration{0, 5}));
  EXPECT_EQ(tok->finish_reason, FinishReason::Timeout);
  EXPECT_EQ(tok->uuid->to_string(), kUuidText);

  // Each message ends with the line and column where reading stopped. Arrays must have exactly the
  // struct's field count, duplicate keys are refused, and -1 fails an unsigned 32-bit field.
  const std::pair<std::string, const char*> errors[] = {
      {json_error<FinishReason>(R"("Stop")"),
       "unknown variant `Stop`, expected one of `stop`, `length`, `running`, `timeout` at line 1 column 6"},
      {json_error<TokenCreateResponse>(R"({"data":[],"finish_reason":"stop"})"),
       "missing field `timings` at line 1 column 34"},
      {json_error<GenerateResponse>(R"({"completion":"x"})"), "missing field `finish_reason` at line 1 column 18"},
      {json_error<Usage>(R"({"completion_tokens":1})"), "missing field `prompt_tokens` at line 1 column 23"},
      {json_error<Usage>("[1]"), "invalid length 1, expected struct Usage with 2 elements at line 1 column 3"},
      {json_error<Timings>("[null,[0,1],null]"),
       "invalid length 3, expected struct Timings with 4 elements at line 1 column 17"},
      {json_error<GenerateResponse>(R"(["x","stop",null,null])"),
       "invalid length 4, expected struct GenerateResponse with 5 elements at line 1 column 22"},
      {json_error<TokenCreateResponse>("[[],[null,[0,1],null,null],\"stop\"]"),
       "invalid length 3, expected struct TokenCreateResponse with 5 elements at line 1 column 34"},
      {json_error<Usage>("7"), "invalid type: integer `7`, expected struct Usage at line 1 column 1"},
      {json_error<Usage>(R"({"prompt_tokens":1,"prompt_tokens":2,"completion_tokens":0})"),
       "duplicate field `prompt_tokens` at line 1 column 35"},
      {json_error<Usage>(R"({"completion_tokens":-1,"prompt_tokens":2})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 23"},
  };
  for (const auto& [got, want] : errors) EXPECT_EQ(got, want);
}

// Durations print with a unit suffix such as 1.5s, 20ms or 0ns. A default TokenCreateResponse
// prints 0ns for its required ttft_from_creation, and eleven tokens still print in full.
TEST(GenerationResults, DebugTexts) {
  EXPECT_EQ(debug_string(GenerateResponse{"text", FinishReason::Stop, Usage{1, 3}, std::nullopt, std::nullopt}),
            "GenerateResponse { completion: \"text\", finish_reason: Stop, usage: Some(Usage { completion_tokens: 1, "
            "prompt_tokens: 3 }), uuid: None, timings: None }");
  EXPECT_EQ(codec::debug_text(Timings{codec::Duration{1, 500'000'000}, codec::Duration{0, 20'000'000}, std::nullopt,
                                      std::nullopt}),
            "Timings { kv_cache_allocated: Some(1.5s), ttft_from_creation: 20ms, ttft_from_cache_allocation: None, "
            "tbt: None }");
  // Enum values 0 to 3 print as their capitalized names.
  const char* names[] = {"Stop", "Length", "Running", "Timeout"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(codec::debug_text(static_cast<FinishReason>(i)), names[i]);

  TokenCreateResponse tok;
  tok.data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  tok.finish_reason = FinishReason::Length;
  tok.uuid = codec::Uuid::parse(kUuidText);
  EXPECT_EQ(debug_string(tok),
            "TokenCreateResponse { data: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], timings: Timings { kv_cache_allocated: "
            "None, ttft_from_creation: 0ns, ttft_from_cache_allocation: None, tbt: None }, finish_reason: Length, "
            "usage: None, uuid: Some(67e55044-10b1-426f-9247-bb680e5fe0c8) }");

  // In multi-line form each nested Some and struct indents four more spaces, and every field line
  // ends with a comma.
  EXPECT_EQ(debug_string(GenerateResponse{"a", FinishReason::Running, Usage{2, 0}, std::nullopt, std::nullopt}, true),
            "GenerateResponse {\n"
            "    completion: \"a\",\n"
            "    finish_reason: Running,\n"
            "    usage: Some(\n"
            "        Usage {\n"
            "            completion_tokens: 2,\n"
            "            prompt_tokens: 0,\n"
            "        },\n"
            "    ),\n"
            "    uuid: None,\n"
            "    timings: None,\n"
            "}");
}

// Schema keys print with a before z although the input lists z first. Nested objects print as
// Object {...} and arrays as Array [...], and numbers keep their integer or fractional form.
// Annotation hints print as None or Some(...) depending on whether they are set.
TEST(Tool, DebugTextOfJsonValuesAndAnnotations) {
  Tool tool;
  tool.name = "calc";
  tool.description = "adds";
  tool.input_schema = std::make_shared<const codec::JsonValue>(
      *codec::parse_json_value(R"({"z":[null,true,-2,3,0.5],"a":{"k":"v"}})"));
  tool.annotations = ToolAnnotations{"Calculator", true, std::nullopt, false, std::nullopt};
  EXPECT_EQ(codec::debug_text(tool),
            "Tool { name: \"calc\", description: Some(\"adds\"), input_schema: {\"a\": Object {\"k\": "
            "String(\"v\")}, \"z\": Array [Null, Bool(true), Number(-2), Number(3), Number(0.5)]}, annotations: "
            "Some(ToolAnnotations { title: Some(\"Calculator\"), read_only_hint: Some(true), destructive_hint: None, "
            "idempotent_hint: Some(false), open_world_hint: None }) }");
}
