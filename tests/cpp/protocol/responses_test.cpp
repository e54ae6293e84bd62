/*
 * Checks how replies from the service are read. Each of the 19 Response variants is decoded from a
 * binary (hex) row and from a JSON row; the two results must compare equal and render to a fixed
 * debug text. Further tests fix the error kinds of the binary reader, the alternative JSON shapes
 * that decode alike, and the exact JSON error messages with line and column. Others cover the
 * nesting limit, the pretty debug form and the JSON form of a grader configuration. from_binary
 * and from_json record a failure but still return a value, so one bad row does not hide the rest.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/responses.hpp"
#include "wire_test_util.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace protocol_test;

namespace {

// One reply per row, as the service sends it in each form, and the debug text the
// client shows for it.
struct ReplyCase {
  const char* hex;
  const char* json;
  const char* debug;
};

// Rows appear in variant index order, which is the first byte of each hex text, from 00 to 12.
// Result, SpawnResponse and Turns each take two rows, one empty or simple shape and one filled.
// Some debug texts summarize instead of listing, as in "1 image patches" and "2 tokens", and an
// image fragment prints only as DynamicImage.
const ReplyCase kEveryVariant[] = {
    {"00 02 01 02", R"({"IntArray":[1,2]})", "IntArray([1, 2])"},
    {"01 02 00 00 00 3F 00 00 80 3F", R"({"FloatArray":[0.5,1.0]})", "FloatArray([0.5, 1.0])"},
    {"02 03 0A 00", R"({"Progress":{"current":3,"total":10,"unit":"Elements"}})",
     "Progress(ProgressResponse { current: 3, total: 10, unit: Elements })"},
    {"03 | 04 74 65 78 74 | 00 | 01 01 03 | 00 | 00",
     R"({"CreateResponse":{"completion":"text","finish_reason":"stop","usage":{"completion_tokens":1,"prompt_tokens":3}}})",
     R"(CreateResponse(GenerateResponse { completion: "text", finish_reason: Stop, usage: Some(Usage { completion_tokens: 1, prompt_tokens: 3 }), uuid: None, timings: None }))"},
    {"04 02 6F 6B", R"({"StringResponse":"ok"})", R"(StringResponse("ok"))"},
    {"05 00", R"({"Result":"Ok"})", "Result(Ok)"},
    {"05 01 00 00 00", R"({"Result":{"Error":{"msg":[],"status":[],"rank":[]}}})",
     "Result(Error(WorkerError { msg: [], status: [], rank: [] }))"},
    {"05 01 | 01 0D 6F 75 74 20 6F 66 20 6D 65 6D 6F 72 79 | 01 01 | 01 00",
     R"({"Result":{"Error":{"msg":["out of memory"],"status":[1],"rank":[0]}}})",
     R"(Result(Error(WorkerError { msg: ["out of memory"], status: [1], rank: [0] })))"},
    {"06 00", R"({"SpawnResponse":{}})", "SpawnResponse(SpawnResponse { kv_caches: None })"},
    {"06 01 01 01 61 01", R"({"SpawnResponse":{"kv_caches":[["a",-1]]}})",
     R"(SpawnResponse(SpawnResponse { kv_caches: Some([("a", -1)]) }))"},
    {"07 03 62 61 64", R"({"CriticalError":{"error":"bad"}})", R"(CriticalError(CriticalError { error: "bad" }))"},
    {"08 | 02 01 02 | 00 00 80 DA C4 09 00 00 | 01 | 00 | 01 10 67 E5 50 44 10 B1 42 6F 92 47 BB 68 0E 5F E0 C8",
     R"({"TokenCreateResponse":{"data":[1,2],"timings":{"ttft_from_creation":{"secs":0,"nanos":20000000}},)"
     R"("finish_reason":"length","uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})",
     "TokenCreateResponse(TokenCreateResponse { data: [1, 2], timings: Timings { kv_cache_allocated: None, "
     "ttft_from_creation: 20ms, ttft_from_cache_allocation: None, tbt: None }, finish_reason: Length, usage: None, "
     "uuid: Some(67e55044-10b1-426f-9247-bb680e5fe0c8) })"},
    {"09 02 6D 31 02", R"({"CommandCompleted":{"model_tag":"m1","dp_rank":2}})",
     R"(CommandCompleted { model_tag: "m1", dp_rank: 2 })"},
    {"0A 01 01 61", R"({"ActiveModels":{"spawned_models":["a"]}})",
     R"(ActiveModels(ActiveModelsResponse { spawned_models: ["a"] }))"},
    {"0B 01 02 03", R"({"Stats":{"num_output_tokens":1,"num_input_tokens":2,"num_trained_tokens":3}})",
     "Stats(StatResponse { num_output_tokens: 1, num_input_tokens: 2, num_trained_tokens: 3 })"},
    {"0C 01 | 09 61 73 73 69 73 74 61 6E 74 | 02 01 AC 02 | 01 01 | 01 01 00 00 00 3F",
     R"({"TokenizedTurns":[{"role":"assistant","content":[1,300],"patch_indices":[1],"patches":[[0.5]]}]})",
     R"(TokenizedTurns([TokenizedTurn { role: "assistant", content: [1, 300], patch_indices: [1], patches: 1 image patches }]))"},
    {"0D 02 01 02 02 00 00 00 00 00 00 80 3F 00 00",
     R"({"SerializedThread":{"tokens":[1,2],"weights":[0.0,1.0],"patch_indices":[],"patches":[]}})",
     "SerializedThread(SerializedThread { tokens: [1, 2], weights: [0.0, 1.0], patch_indices: [], patches: [] })"},
    {"0E 02 01 02 01 01 00 00 00 3F", R"({"ImageEmbedResponse":{"tokens":[1,2],"patches":[[0.5]]}})",
     "ImageEmbedResponse(EmbedImageResponse { tokens: 2 tokens, patches: 1 patches })"},
    {"0F 01", R"({"ModelInfoResponse":{"scalar_head":true}})",
     "ModelInfoResponse(ModelInfoResponse { scalar_head: true })"},
    {"10 01 67 01 6B 01 6E 01 75 02 7B 7D",
     R"({"GraderConfigResponse":{"grader_id":"g","key":"k","name":"n","solvane_url":"u","grader_config_json":"{}"}})",
     R"(GraderConfigResponse(GraderConfigResponse { grader_id: "g", key: "k", name: "n", solvane_url: "u", grader_config_json: "{}" }))"},
    {"11 01 6B", R"({"SaveResponse":{"final_model_key":"k"}})", R"(SaveResponse(SaveResponse { final_model_key: "k" }))"},
    {"12 01 04 75 73 65 72 01 00 02 68 69", R"({"Turns":[{"role":"user","content":[{"Text":"hi"}]}]})",
     R"(Turns([Turn { role: "user", content: [Text("hi")] }]))"},
    // One black RGB pixel as QOI: header, a run chunk, the end marker.
    {"12 01 04 75 73 65 72 01 01 | 17 71 6F 69 66 00 00 00 01 00 00 00 01 03 00 C0 00 00 00 00 00 00 00 01",
     R"({"Turns":[{"role":"user","content":[{"Image":[113,111,105,102,0,0,0,1,0,0,0,1,3,0,192,0,0,0,0,0,0,0,1]}]}]})",
     R"(Turns([Turn { role: "user", content: [DynamicImage] }]))"},
};

// Decodes a hex text and flags a failure together with the error's display text. On failure it
// returns a default Response, so the caller's own comparisons still run and report as well.
Response from_binary(std::string_view hex_text) {
  auto r = decode_response_binary(hex(hex_text));
  EXPECT_TRUE(r.ok()) << hex_text << ": " << (r.ok() ? "" : codec::display_text(r.error()));
  return r.ok() ? std::move(r).value() : Response{};
}

// Works like from_binary, but JSON errors are shown through their own display() method.
Response from_json(std::string_view text) {
  auto r = decode_response_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : Response{};
}

// Returns the error message. If decoding unexpectedly succeeds, it returns the decoded value's
// debug text wrapped in <ok: ...>, so a case that should fail shows what it produced.
std::string json_failure(std::string_view text) {
  auto r = decode_response_json(text);
  return r.ok() ? std::string("<ok: ") + debug_string(*r) + ">" : r.error().display();
}

}  // namespace

// Each decoded binary value sets the bit of its variant index in seen. With 19 variants, indexes 0
// to 18, a complete table yields (1 << 19) - 1, the low 19 bits all set. A variant without a row
// leaves its bit at zero and fails the final check.
TEST(Response, EveryVariantReadsFromBothForms) {
  std::size_t seen = 0;
  for (const auto& c : kEveryVariant) {
    const Response binary = from_binary(c.hex);
    const Response json = from_json(c.json);
    EXPECT_EQ(binary, json) << c.json;
    EXPECT_EQ(debug_string(binary), c.debug) << c.json;
    seen |= std::size_t{1} << binary.value.index();
  }
  EXPECT_EQ(seen, (std::size_t{1} << 19) - 1) << "a variant has no row";
}

// The reader must stop after the five bytes of the CommandCompleted value (09 02 6D 31 02) and
// leave the trailing FF 00 unread for whatever is read next.
TEST(Response, BinaryReaderConsumesExactlyTheValue) {
  codec::Bytes bytes = hex("09 02 6D 31 02 | FF 00");
  codec::BinaryReader reader(bytes);
  Response out;
  ASSERT_TRUE(decode_response_binary(reader, out));
  EXPECT_EQ(reader.position(), 5u);
  EXPECT_EQ(out, (Response{Response::CommandCompleted{"m1", 2}}));
}

// Each row names the first fault the reader must hit. The five-byte index 4294967295 still fits in
// 32 bits, so it fails only as an unknown index. FF FF FF FF 1F is rejected as overlong, even when
// more bytes follow. The huge count in 00 FF FF FF FF 0F fails as truncated input once the bytes
// run out, not as an invalid value.
TEST(Response, BinaryErrors) {
  using E = codec::BinaryError;
  const std::pair<const char*, E> cases[] = {
      {"05 02", E::InvalidValue},          // UnitResult index
      {"02 03 0A 01", E::InvalidValue},    // Unit index
      {"13", E::InvalidValue},             // Response index 19
      {"FF FF FF FF 0F", E::InvalidValue}, // Response index 4294967295
      {"FF FF FF FF 1F", E::OverlongVarint},
      {"FF FF FF FF 1F 00 00", E::OverlongVarint},
      {"", E::TruncatedInput},
      {"0F 02", E::InvalidBool},
      {"06 02", E::InvalidOptionTag},
      {"04 02 C3 28", E::InvalidUtf8},
      {"04 05 61 62 63", E::TruncatedInput},
      {"09 02 6D", E::TruncatedInput},
      {"0B 01 02", E::TruncatedInput},
      {"06 01 01 01 61", E::TruncatedInput},
      {"00 FF FF FF FF 0F", E::TruncatedInput},  // a false count ends inside the elements
      {"03 00 04", E::InvalidValue},            // FinishReason index
      {"12 01 04 75 73 65 72 01 01 02 00 00", E::InvalidValue},  // image bytes that are not QOI
  };
  for (const auto& [hex_text, want] : cases) {
    auto r = decode_response_binary(hex(hex_text));
    ASSERT_FALSE(r.ok()) << hex_text;
    EXPECT_EQ(r.error(), want) << hex_text << ": " << codec::display_text(r.error());
  }
}

// Each pair must decode to equal values. The pairs cover a unit variant as a string or as
// {"Ok":null}, and a record as an object in any field order or as an array in field order. Unknown
// fields such as extra and rank are ignored, a null option equals a missing one, whitespace around
// tokens is allowed, and an integer is accepted where a float is expected.
TEST(Response, JsonAlternativeForms) {
  const std::pair<const char*, const char*> same[] = {
      {R"({"Result":{"Ok":null}})", R"({"Result":"Ok"})"},
      {R"({"Stats":[1,2,3]})", R"({"Stats":{"num_output_tokens":1,"num_input_tokens":2,"num_trained_tokens":3}})"},
      {R"({"Progress":{"unit":"Elements","total":10,"current":3,"extra":[1,2]}})",
       R"({"Progress":{"current":3,"total":10,"unit":"Elements"}})"},
      {R"({"Progress":[3,10,{"Elements":null}]})", R"({"Progress":{"current":3,"total":10,"unit":"Elements"}})"},
      {R"({"SpawnResponse":{"kv_caches":null}})", R"({"SpawnResponse":{}})"},
      {R"({"SpawnResponse":[null]})", R"({"SpawnResponse":{}})"},
      {R"({"CommandCompleted":{"model_tag":"m1","rank":7,"dp_rank":1}})", R"({"CommandCompleted":["m1",1]})"},
      {" \n{ \"IntArray\" : [ 1 , 2 ] }\n", R"({"IntArray":[1,2]})"},
      {R"({"FloatArray":[1,0.5e0]})", R"({"FloatArray":[1.0,0.5]})"},
  };
  for (const auto& [text, canonical] : same) EXPECT_EQ(from_json(text), from_json(canonical)) << text;
  // The array form of a struct variant fills fields by position: model_tag first, then dp_rank.
  EXPECT_EQ(from_json(R"({"CommandCompleted":["m1",1]})"), (Response{Response::CommandCompleted{"m1", 1}}));
}

TEST(Response, JsonErrors) {
  // This list of variants, in index order, is part of every unknown-variant message, so adding or
  // renaming a Response variant changes these expected texts.
  const std::string variants =
      "one of `IntArray`, `FloatArray`, `Progress`, `CreateResponse`, `StringResponse`, `Result`, `SpawnResponse`, "
      "`CriticalError`, `TokenCreateResponse`, `CommandCompleted`, `ActiveModels`, `Stats`, `TokenizedTurns`, "
      "`SerializedThread`, `ImageEmbedResponse`, `ModelInfoResponse`, `GraderConfigResponse`, `SaveResponse`, `Turns`";
  // Messages must match exactly, including the position. Lines count from 1, and the column is
  // that of the last character read: 10 for the ten-character quoted "IntArray", 8 for the colon
  // in {"Nope":[]}, and 0 for empty input. The envelope must be an object with one string key
  // naming a variant; an empty object, a second key, a non-string key or trailing text each fail.
  const std::pair<const char*, std::string> cases[] = {
      // The enumeration itself.
      {R"("IntArray")", "invalid type: unit variant, expected newtype variant at line 1 column 10"},
      {R"("CommandCompleted")", "invalid type: unit variant, expected struct variant at line 1 column 18"},
      {R"("Nope")", "unknown variant `Nope`, expected " + variants + " at line 1 column 6"},
      {R"({"Nope":[]})", "unknown variant `Nope`, expected " + variants + " at line 1 column 8"},
      {R"({"intarray":[]})", "unknown variant `intarray`, expected " + variants + " at line 1 column 12"},
      {"{}", "expected value at line 1 column 2"},
      {"[1]", "expected value at line 1 column 1"},
      {"7", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"IntArray":[1],"FloatArray":[]})", "expected value at line 1 column 16"},
      {R"({"IntArray":[1])", "EOF while parsing an object at line 1 column 15"},
      {R"({7:[]})", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
      {R"({null:[]})", "invalid type: null, expected variant identifier at line 1 column 5"},
      {R"({"IntArray":[1]} {})", "trailing characters at line 1 column 18"},
      // Unit and UnitResult.
      {R"({"Result":"Error"})", "invalid type: unit variant, expected newtype variant at line 1 column 17"},
      {R"({"Result":{"Ok":1}})", "invalid type: integer `1`, expected unit at line 1 column 17"},
      {R"({"Result":{"Fine":null}})", "unknown variant `Fine`, expected `Ok` or `Error` at line 1 column 18"},
      {R"({"Result":{"Ok":null,"Error":null}})", "expected value at line 1 column 21"},
      {R"({"Progress":[1,2,"Other"]})", "unknown variant `Other`, expected `Elements` at line 1 column 24"},
      {R"({"Progress":[1,2,{"Elements":0}]})", "invalid type: integer `0`, expected unit at line 1 column 30"},
      // Records.
      {R"({"Progress":{"total":2}})", "missing field `current` at line 1 column 23"},
      {R"({"Progress":[1,2]})", "invalid length 2, expected struct ProgressResponse with 3 elements at line 1 column 17"},
      {R"({"Progress":[1,2,"Elements",4]})", "trailing characters at line 1 column 28"},
      {R"({"Progress":"x"})", "invalid type: string \"x\", expected struct ProgressResponse at line 1 column 15"},
      {R"({"Result":{"Error":[[],[]]}})", "invalid length 2, expected struct WorkerError with 3 elements at line 1 column 26"},
      {R"({"SpawnResponse":{"kv_caches":null,"kv_caches":null}})", "duplicate field `kv_caches` at line 1 column 47"},
      {R"({"SpawnResponse":{"kv_caches":[["a",1,2]]}})", "trailing characters at line 1 column 38"},
      {R"({"SpawnResponse":{"kv_caches":[["a"]]}})", "invalid length 1, expected a tuple of size 2 at line 1 column 36"},
      {R"({"SpawnResponse":{"kv_caches":["a"]}})", "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 34"},
      {R"({"SpawnResponse":[]})", "invalid length 0, expected struct SpawnResponse with 1 element at line 1 column 19"},
      {R"({"CriticalError":{}})", "missing field `error` at line 1 column 19"},
      {R"({"CommandCompleted":["m1"]})",
       "invalid length 1, expected struct variant Response::CommandCompleted with 2 elements at line 1 column 26"},
      {R"({"CommandCompleted":1})", "invalid type: integer `1`, expected struct variant Response::CommandCompleted at line 1 column 21"},
      {R"({"ActiveModels":7})", "invalid type: integer `7`, expected struct ActiveModelsResponse at line 1 column 17"},
      {R"({"Stats":{"num_output_tokens":-1,"num_input_tokens":2,"num_trained_tokens":3}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {R"({"Stats":[1]})", "invalid length 1, expected struct StatResponse with 3 elements at line 1 column 12"},
      {R"({"ModelInfoResponse":{"scalar_head":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {R"({"GraderConfigResponse":[]})", "invalid length 0, expected struct GraderConfigResponse with 5 elements at line 1 column 26"},
      {R"({"SaveResponse":true})", "invalid type: boolean `true`, expected struct SaveResponse at line 1 column 20"},
      {R"({"IntArray":[4294967296]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {R"({"FloatArray":[null]})", "invalid type: null, expected f32 at line 1 column 19"},
      {R"({"StringResponse":"a\q"})", "invalid escape at line 1 column 22"},
      {R"({"CreateResponse":{"completion":"x"}})", "missing field `finish_reason` at line 1 column 36"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(json_failure(text), want) << text;
}

TEST(Response, JsonNestingLimitCountsTheEnvelope) {
  // The Response object is one level; 126 more fit, 127 more do not.
  auto nested = [](int lists) {
    return R"({"TokenizedTurns":[{"role":"r","content":[],"patch_indices":[],"patches":[],"x":)" +
           std::string(lists, '[') + std::string(lists, ']') + "}]}";
  };
  // nested(n) wraps n bracket pairs in an unknown field "x" inside the TokenizedTurns array and a
  // turn object. With n = 124 that is 1 + 1 + 1 + 124 = 127 levels, which decodes. With 125 it is
  // 128 levels, which fails even though the unknown field would otherwise be skipped.
  EXPECT_TRUE(decode_response_json(nested(124)).ok());
  auto deep = decode_response_json(nested(125));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// The pretty form nests four spaces per level and puts a trailing comma after every item, as in
// the WorkerError lists. The last string check shows that escapes in a decoded string are written
// back as \" and \n.
TEST(Response, PrettyDebugTexts) {
  EXPECT_EQ(debug_string(from_binary("05 00"), true), "Result(\n    Ok,\n)");
  EXPECT_EQ(debug_string(from_binary("09 02 6D 31 02"), true),
            "CommandCompleted {\n    model_tag: \"m1\",\n    dp_rank: 2,\n}");
  EXPECT_EQ(debug_string(UnitResult{UnitResult::Error{WorkerError{{"oom"}, {1}, {0}}}}, true),
            "Error(\n"
            "    WorkerError {\n"
            "        msg: [\n"
            "            \"oom\",\n"
            "        ],\n"
            "        status: [\n"
            "            1,\n"
            "        ],\n"
            "        rank: [\n"
            "            0,\n"
            "        ],\n"
            "    },\n"
            ")");
  EXPECT_EQ(debug_string(from_json(R"({"StringResponse":"say \"hi\"\n"})")), R"(StringResponse("say \"hi\"\n"))");
  EXPECT_EQ(debug_string(protocol::Unit::Elements, true), "Elements");
}

// grader_config_to_json appends to out rather than replacing it, so "prefix:" is kept. Quotes
// inside name are escaped, and grader_config_json stays a string holding escaped JSON, not a
// nested object.
TEST(Response, GraderConfigAsJson) {
  GraderConfigResponse config{"g1", "key", "Grader \"one\"", "https://x/y", R"({"model":"m","threshold":0.5})"};
  std::string out = "prefix:";
  grader_config_to_json(config, out);
  EXPECT_EQ(out,
            R"(prefix:{"grader_id":"g1","key":"key","name":"Grader \"one\"","solvane_url":"https://x/y",)"
            R"("grader_config_json":"{\"model\":\"m\",\"threshold\":0.5}"})");
}
