/*
 * Checks how each protocol request is written on the wire. Every Request variant is built from
 * fixed helper values and compared, byte for byte and character for character, with an expected
 * binary (hex) text and an expected JSON text. Each case goes through the helpers binary_hex and
 * json_text and also through the public encode_request_binary and encode_request_json. Further
 * tests cover the value types nested inside requests, the sorting of loss arguments, the shortened
 * and pretty debug texts, and the refusal of requests holding an image that cannot be encoded. The
 * builders at the top are shared by several tests, so changing one field changes many expected
 * strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "protocol/requests.hpp"
#include "wire_test_util.hpp"

using namespace solvane;
using namespace solvane::protocol;
using namespace protocol_test;

namespace {

// Builds an all-zero image whose buffer holds width × height × bytes_per_pixel bytes. Widening
// width to std::size_t before multiplying keeps the product out of 32-bit arithmetic. The caller
// must pass a bytes_per_pixel that matches layout, such as 3 for Rgb8 or 16 for Rgba32F. A zero
// width or height gives an empty buffer, which the "no pixels" case relies on.
SharedImage image(std::uint32_t width, std::uint32_t height, PixelLayout layout, std::size_t bytes_per_pixel) {
  Image img;
  img.width = width;
  img.height = height;
  img.layout = layout;
  img.pixels.assign(std::size_t{width} * height * bytes_per_pixel, 0);
  return SharedImage(std::move(img));
}

// A single 1×1 Rgb8 pixel with every byte 0. Its QOI form is the 23 bytes given in
// kBlackPixelQoiHex and kBlackPixelQoiJson.
SharedImage black_rgb_pixel() { return image(1, 1, PixelLayout::Rgb8, 3); }

// The QOI file of one black RGB pixel: header, one run chunk, end marker.
const char* const kBlackPixelQoiHex = "71 6F 69 66 00 00 00 01 00 00 00 01 03 00 C0 00 00 00 00 00 00 00 01";
// The same 23 bytes written as decimal numbers. In JSON the image travels as an array of integers
// rather than as a string.
const char* const kBlackPixelQoiJson = "[113,111,105,102,0,0,0,1,0,0,0,1,3,0,192,0,0,0,0,0,0,0,1]";

// GenerateParameters{} on the wire, and in JSON and debug texts.
const char* const kDefaultParamsHex = "00 00 00 00 80 3F 00 00 80 3F E0 D4 03 00";
// serialized_python, resolved_tools and recursion_depth appear in the debug text but are absent
// here, so those fields are not part of the JSON form.
const char* const kDefaultParamsJson =
    R"({"stop_sequences":[],"max_num_tokens":null,"temperature":1.0,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":[]})";
const char* const kDefaultParamsDebug =
    "GenerateParameters { stop_sequences: [], max_num_tokens: None, temperature: 1.0, top_p: 1.0, "
    "serialized_python: \"\", max_ttft_ms: 60000, tool_uris: [], resolved_tools: None, recursion_depth: 0 }";

// Token 300 is large enough to need two bytes (AC 02 in the expected hex) where 1 needs one. The
// single image token exercises the nested tuple layout.
Forward forward() { return Forward{"m", {1, 300}, {ImageToken{7, {1.0f}}}, PostProcessor::Score, std::nullopt}; }

// Step 300 again exercises a multi-byte integer. Each of the floats 0.5, 0.0 and 1.0 appears as
// four raw bytes in the expected hex.
OptimStep optim_step() { return OptimStep{0.5f, 0.0f, 1.0f, 300, "m", std::nullopt, std::nullopt}; }

Save save() { return Save{"s", "m", true, "k", std::nullopt}; }

// Only the fields set here differ from their defaults. The expected hex and JSON for the remaining
// fields pin down how those defaults are written: null options, zeros and false.
Spawn spawn() {
  Spawn s;
  s.model_tag = "m";
  s.pp = 1;
  s.dp = 2;
  s.tokenizer = "t";
  s.kv_cache_len = 128;
  s.ranks = std::vector<std::uint32_t>{0, 1};
  s.extra_params = "{}";
  return s;
}

// Uses default parameters, so the expected hex embeds kDefaultParamsHex unchanged.
TokenCreate token_create() { return TokenCreate{"m", {1, 2}, GenerateParameters{}, std::nullopt, {0}, {{0.5f}}, true}; }

TrainRequest train_request() {
  TrainRequest t;
  t.model_tag = "m";
  t.tokens = {5};
  t.loss_target = {1.0f};
  t.loss_qualifier = "ppo";
  t.adapter_idx = -1;
  // Passing through sorted_loss_args puts "beta" before "mask" in every rendering, even though
  // "mask" is given first.
  t.loss_args = sorted_loss_args({{"mask", LossArg{LossArg::Ints{IntArray{{1, 2}}}}}, {"beta", LossArg{LossArg::Float{0.1f}}}});
  t.cum_lens = {0, 1};
  return t;
}

// Nests the stats query several envelopes deep: FrontRequest, then ModelReq, then
// FrontRequestWithTag, then GetStats.
FrontRequest get_stats(std::string tag) {
  return FrontRequest{FrontRequest::ModelReq{FrontRequestWithTag{FrontRequestWithTag::GetStats{GetStatsRequest{std::move(tag)}}}}};
}

FrontRequest chat_with_turns(std::vector<Turn> turns) {
  RecipeChatRequest chat{"m", std::move(turns), GenerateParameters{}, false};
  return FrontRequest{FrontRequest::ModelReq{FrontRequestWithTag{FrontRequestWithTag::ChatRequest{std::move(chat)}}}};
}

// The text fragment comes before the image fragment, so the image never sits first in its turn.
Turn image_turn(SharedImage img) {
  return Turn{"user", {TurnContentFragment{TurnContentFragment::Text{"look"}}, TurnContentFragment{TurnContentFragment::Image{std::move(img)}}}};
}

// One row of the round-trip table. name labels failures, hex is the expected binary with bars
// grouping the bytes field by field, and json is the exact expected text.
struct BodyCase {
  const char* name;
  Request request;
  const char* hex;
  const char* json;
};

// Rows follow variant order, and each row's leading byte, 00 through 0F, is that variant's index.
// Signals and EmbeddingRequest each get two rows. EmbedImageRequest, index 10, has a test of its
// own. The unencodable-image test reuses this table as a set of requests that must pass the check.
std::vector<BodyCase> every_variant() {
  return {
      {"Forward", Request{Request::Forward{forward()}}, "00 | 01 6D | 02 01 AC 02 | 01 07 01 00 00 80 3F | 02 | 00",
       R"({"Forward":{"model_tag":"m","tokens":[1,300],"image_tokens":[[7,[1.0]]],"post_processor":"Score","adapter_idx":null}})"},
      {"Load", Request{Request::Load{Load{"p", "m", 5}}}, "01 | 01 70 | 01 6D | 01 05",
       R"({"Load":{"load_path":"p","model_tag":"m","request_id":5}})"},
      {"OptimStep", Request{Request::OptimStep{optim_step()}},
       "02 | 00 00 00 3F | 00 00 00 00 | 00 00 80 3F | AC 02 | 01 6D | 00 | 00",
       R"({"OptimStep":{"lr":0.5,"wd":0.0,"max_grad_norm":1.0,"step":300,"model_tag":"m","adapter_idx":null,"request_id":null}})"},
      {"Save", Request{Request::Save{save()}}, "03 | 01 73 | 01 6D | 01 | 01 01 6B | 00",
       R"({"Save":{"save_path":"s","model_tag":"m","inference_only":true,"model_key":"k","request_id":null}})"},
      {"Signals Exit", Request{Request::Signals{Signals::Exit}}, "04 00", R"({"Signals":"Exit"})"},
      {"Signals DeallocAll", Request{Request::Signals{Signals::DeallocAll}}, "04 02", R"({"Signals":"DeallocAll"})"},
      {"Spawn", Request{Request::Spawn{spawn()}},
       "05 | 01 6D | 00 | 00 | 00 | 01 | 02 | 01 74 | 00 | 80 01 | 00 00 00 00 00 | 00 | 00 00 00 00 | 00 | "
       "01 02 00 01 | 01 02 7B 7D",
       R"({"Spawn":{"model_tag":"m","model_config":null,"model_path":null,"tp":null,"pp":1,"dp":2,"tokenizer":"t",)"
       R"("tokenizer_pretrained":false,"kv_cache_len":128,"max_seqlen_train":0,"max_seqlen_inf":0,"num_adapters":0,)"
       R"("max_tokens_in_inf_batch":0,"max_tokens_in_train_batch":0,"request_id":null,"is_bidirectional":false,)"
       R"("is_trainable":false,"spawn_lora":false,"override_with_scalar_head":false,"api_key":null,"ranks":[0,1],)"
       R"("extra_params":"{}"}})"},
      {"AdapterSpawn", Request{Request::AdapterSpawn{AdapterSpawn{"b", "a", std::nullopt, std::nullopt, 3}}},
       "06 | 01 62 | 01 61 | 00 | 00 | 01 06",
       R"({"AdapterSpawn":{"backbone_tag":"b","adapter_tag":"a","model_path":null,"request_id":null,"adapter_idx":3}})"},
      {"AdapterSave", Request{Request::AdapterSave{AdapterSave{"s", "b", false, -1, std::nullopt, std::nullopt}}},
       "07 | 01 73 | 01 62 | 00 | 01 | 00 | 00",
       R"({"AdapterSave":{"save_path":"s","backbone_model_tag":"b","inference_only":false,"adapter_idx":-1,"request_id":null,"model_key":null}})"},
      {"AdapterLoad", Request{Request::AdapterLoad{AdapterLoad{"l", "b", 2, 1}}}, "08 | 01 6C | 01 62 | 04 | 01 01",
       R"({"AdapterLoad":{"load_path":"l","backbone_model_tag":"b","adapter_idx":2,"request_id":1}})"},
      {"StringCreate",
       Request{Request::StringCreate{GenerateRequest{"hi", "m", GenerateParameters{}, false, std::nullopt}}},
       "09 | 02 68 69 | 01 6D | 00 00 00 00 80 3F 00 00 80 3F E0 D4 03 00 | 00 | 00",
       R"({"StringCreate":{"prompt":"hi","model_tag":"m","create_params":)"
       R"({"stop_sequences":[],"max_num_tokens":null,"temperature":1.0,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":[]},)"
       R"("streaming":false,"adapter_idx":null}})"},
      {"TokenCreate", Request{Request::TokenCreate{token_create()}},
       "0A | 01 6D | 02 01 02 | 00 00 00 00 80 3F 00 00 80 3F E0 D4 03 00 | 00 | 01 00 | 01 01 00 00 00 3F | 01",
       R"({"TokenCreate":{"model_tag":"m","prompt":[1,2],"create_params":)"
       R"({"stop_sequences":[],"max_num_tokens":null,"temperature":1.0,"top_p":1.0,"max_ttft_ms":60000,"tool_uris":[]},)"
       R"("adapter_idx":null,"patch_indices":[0],"patches":[[0.5]],"stream_answer":true}})"},
      {"TrainRequest", Request{Request::TrainRequest{train_request()}},
       "0B | 01 6D | 01 05 | 00 | 01 00 00 80 3F | 03 70 70 6F | 01 01 | "
       "02 04 62 65 74 61 02 CD CC CC 3D 04 6D 61 73 6B 01 02 01 02 | 02 00 01",
       R"({"TrainRequest":{"model_tag":"m","tokens":[5],"image_tokens":[],"loss_target":[1.0],"loss_qualifier":"ppo",)"
       R"("adapter_idx":-1,"loss_args":{"beta":{"Float":0.1},"mask":{"Ints":{"data":[1,2]}}},"cum_lens":[0,1]}})"},
      {"DeallocModel", Request{Request::DeallocModel{DeallocModelRequest{"m1"}}}, "0C 02 6D 31",
       R"({"DeallocModel":{"model_tag":"m1"}})"},
      {"SerializedPython", Request{Request::SerializedPython{SerializedPythonRequest{"x"}}}, "0D 01 78",
       R"({"SerializedPython":{"serialized_body":"x"}})"},
      {"EmbeddingRequest tokens",
       Request{Request::EmbeddingRequest{EmbeddingRequest{"m", TokensOrString{TokensOrString::Tokens{{1}}}, std::nullopt}}},
       "0E | 01 6D | 00 01 01 | 00",
       R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"Tokens":[1]},"adapter_idx":null}})"},
      {"EmbeddingRequest text",
       Request{Request::EmbeddingRequest{EmbeddingRequest{"m", TokensOrString{TokensOrString::String{"text"}}, 0}}},
       "0E | 01 6D | 01 04 74 65 78 74 | 01 00",
       R"({"EmbeddingRequest":{"model_tag":"m","tokens_or_str":{"String":"text"},"adapter_idx":0}})"},
      {"FrontRequest", Request{Request::FrontRequest{get_stats("m1")}}, "0F 00 03 02 6D 31",
       R"({"FrontRequest":{"ModelReq":{"GetStats":{"model_tag":"m1"}}}})"},
  };
}

}  // namespace

// Each row is checked four ways: the helper hex and JSON renderings, then the two public encoders.
// The encoders return a falsy value on success, hence EXPECT_FALSE. They write into buffers owned
// by the test, which are then compared with the same expectations.
TEST(Request, EveryVariantInBothForms) {
  for (const auto& c : every_variant()) {
    EXPECT_EQ(binary_hex(c.request), to_hex(hex(c.hex))) << c.name;
    EXPECT_EQ(json_text(c.request), c.json) << c.name;
    codec::Bytes bytes;
    std::string json;
    EXPECT_FALSE(encode_request_binary(c.request, bytes)) << c.name;
    EXPECT_FALSE(encode_request_json(c.request, json)) << c.name;
    EXPECT_EQ(bytes, hex(c.hex)) << c.name;
    EXPECT_EQ(json, c.json) << c.name;
  }
}

// The image field is written as a byte count followed by the QOI bytes. 17 hex is 23, the number
// of bytes in kBlackPixelQoiHex. The 10 in front is the EmbedImageRequest index, and the 00 after
// it is the absent request_id.
TEST(Request, ImageFieldTravelsAsQoiBytes) {
  Request r{Request::EmbedImageRequest{EmbedImageRequest{std::nullopt, "m", black_rgb_pixel()}}};
  EXPECT_EQ(binary_hex(r), to_hex(hex(std::string("10 | 00 | 01 6D | 17 ") + kBlackPixelQoiHex)));
  EXPECT_EQ(json_text(r),
            std::string(R"({"EmbedImageRequest":{"request_id":null,"model_tag":"m","image":)") + kBlackPixelQoiJson + "}}");
}

// Each LossArg variant starts with its own tag byte, from 00 for Floats to 03 for Int. In JSON the
// payload is wrapped in an object keyed by the variant name.
TEST(Request, NestedValueTypes) {
  struct Case {
    LossArg arg;
    const char* hex;
    const char* json;
    const char* debug;
  };
  const Case cases[] = {
      {LossArg{LossArg::Floats{FloatArray{{0.5f, 1.0f}}}}, "00 02 00 00 00 3F 00 00 80 3F", R"({"Floats":{"data":[0.5,1.0]}})",
       "Floats(FloatArray([0.500, 1.000]))"},
      {LossArg{LossArg::Ints{IntArray{{1, 2}}}}, "01 02 01 02", R"({"Ints":{"data":[1,2]}})", "Ints(IntArray([1, 2]))"},
      {LossArg{LossArg::Float{0.2f}}, "02 CD CC 4C 3E", R"({"Float":0.2})", "Float(0.2)"},
      {LossArg{LossArg::Int{3}}, "03 03", R"({"Int":3})", "Int(3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(binary_hex(c.arg), to_hex(hex(c.hex))) << c.json;
    EXPECT_EQ(json_text(c.arg), c.json);
    EXPECT_EQ(debug_string(c.arg), c.debug);
  }
  EXPECT_EQ(json_text(TokensOrString{TokensOrString::Tokens{{1, 2, 3}}}), R"({"Tokens":[1,2,3]})");
  EXPECT_EQ(json_text(TokensOrString{TokensOrString::String{"text"}}), R"({"String":"text"})");
  EXPECT_EQ(debug_string(PostProcessor::Logits), "Logits");
  EXPECT_EQ(debug_string(PostProcessor::Logprobs), "Logprobs");
  EXPECT_EQ(debug_string(PostProcessor::Score), "Score");
  // A non-finite float keeps its raw bytes in binary and is null in JSON.
  LossArg nan{LossArg::Float{std::nanf("")}};
  EXPECT_EQ(binary_hex(nan), "02 00 00 C0 7F");
  EXPECT_EQ(json_text(nan), R"({"Float":null})");
}

// With loss_args emptied, the map is written as a zero count (the single 00 before the cum_lens
// bytes) and as {} in JSON. Rendered on its own, TrainRequest has no leading 0B variant byte,
// unlike its row in every_variant.
TEST(Request, EmptyLossArgsAndImageTokenOrder) {
  TrainRequest t = train_request();
  t.loss_args = {};
  std::string json = json_text(t);
  EXPECT_NE(json.find(R"("loss_args":{},)"), std::string::npos) << json;
  EXPECT_EQ(binary_hex(t), to_hex(hex("01 6D | 01 05 | 00 | 01 00 00 80 3F | 03 70 70 6F | 01 01 | 00 | 02 00 01")));
  // The number of an image token comes first, in both forms.
  EXPECT_EQ(binary_hex(ImageToken{7, {1.0f}}), "07 01 00 00 80 3F");
  EXPECT_EQ(json_text(ImageToken{7, {1.0f}}), "[7,[1.0]]");
}

// Four inputs that name "kl" twice collapse to three entries ordered by name. The later "kl"
// value, 3, replaces the earlier 1, so JSON, debug text and find all see the same order and
// values.
TEST(Request, LossArgsAreSortedSoEveryRenderingAgrees) {
  auto args = sorted_loss_args({{"kl", LossArg{LossArg::Int{1}}},
                                {"alpha", LossArg{LossArg::Int{2}}},
                                {"kl", LossArg{LossArg::Int{3}}},
                                {"beta", LossArg{LossArg::Int{4}}}});
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args.entries[0].first, "alpha");
  EXPECT_EQ(args.entries[1].first, "beta");
  EXPECT_EQ(args.entries[2].first, "kl");
  EXPECT_EQ(*args.find("kl"), LossArg{LossArg::Int{3}});  // the last of a repeated name wins
  EXPECT_EQ(json_text(args), R"({"alpha":{"Int":2},"beta":{"Int":4},"kl":{"Int":3}})");
  EXPECT_EQ(codec::debug_text(args), R"({"alpha": Int(2), "beta": Int(4), "kl": Int(3)})");
}

TEST(Request, NumberListsOfLossArrays) {
  // The lists 1..12, 1..11 and 1..10 straddle the cut-off. Ten items print in full; eleven or
  // twelve print the first five, an ellipsis, then the last five.
  std::vector<std::uint32_t> twelve(12), eleven(11), ten(10);
  std::iota(twelve.begin(), twelve.end(), 1u);
  std::iota(eleven.begin(), eleven.end(), 1u);
  std::iota(ten.begin(), ten.end(), 1u);
  const float inf = std::numeric_limits<float>::infinity();
  // Floats inside arrays print with three decimals, so 0.0625 shows as 0.062 and 1234567 gains
  // .000. NaN and the infinities print as words.
  const std::pair<std::string, const char*> cases[] = {
      {debug_string(IntArray{twelve}), "IntArray([1, 2, 3, 4, 5, ..., 8, 9, 10, 11, 12])"},
      {debug_string(IntArray{eleven}), "IntArray([1, 2, 3, 4, 5, ..., 7, 8, 9, 10, 11])"},
      {debug_string(IntArray{ten}), "IntArray([1, 2, 3, 4, 5, 6, 7, 8, 9, 10])"},
      {debug_string(IntArray{}), "IntArray([])"},
      {debug_string(FloatArray{{0.5f, 1.0f}}), "FloatArray([0.500, 1.000])"},
      {debug_string(FloatArray{{0.1f, 2.0f, -0.25f}}), "FloatArray([0.100, 2.000, -0.250])"},
      {debug_string(FloatArray{{std::nanf(""), inf, -inf}}), "FloatArray([NaN, inf, -inf])"},
      {debug_string(FloatArray{{0.0625f, 1234567.0f}}), "FloatArray([0.062, 1234567.000])"},
      {debug_string(FloatArray{}), "FloatArray([])"},
      // The shortened form is the same in the pretty text.
      {debug_string(IntArray{{3}}, true), "IntArray([3])"},
      {debug_string(LossArg{LossArg::Floats{FloatArray{{0.5f}}}}, true), "Floats(\n    FloatArray([0.500]),\n)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Request, DebugTexts) {
  // The added two-value image token makes the TrainRequest text show a tuple with several values,
  // which the shared builder alone does not produce.
  TrainRequest train = train_request();
  train.image_tokens = {ImageToken{2, {0.5f, 0.25f}}};
  // Debug texts use the Name { field: value } form with Some/None for options. Inner quotes in
  // strings are escaped, and image tokens print as (index, [values]) tuples. Passing true selects
  // the pretty form: one item per line, four spaces of indent per level, and a comma after every
  // item.
  const std::pair<std::string, std::string> cases[] = {
      {debug_string(forward()),
       R"(Forward { model_tag: "m", tokens: [1, 300], image_tokens: [(7, [1.0])], post_processor: Score, adapter_idx: None })"},
      {debug_string(optim_step()),
       R"(OptimStep { lr: 0.5, wd: 0.0, max_grad_norm: 1.0, step: 300, model_tag: "m", adapter_idx: None, request_id: None })"},
      {debug_string(save()),
       R"(Save { save_path: "s", model_tag: "m", inference_only: true, model_key: Some("k"), request_id: None })"},
      {debug_string(token_create()),
       std::string(R"(TokenCreate { model_tag: "m", prompt: [1, 2], create_params: )") + kDefaultParamsDebug +
           R"(, adapter_idx: None, patch_indices: [0], patches: [[0.5]], stream_answer: true })"},
      {debug_string(train),
       R"(TrainRequest { model_tag: "m", tokens: [5], image_tokens: [(2, [0.5, 0.25])], loss_target: [1.0], )"
       R"(loss_qualifier: "ppo", adapter_idx: Some(-1), loss_args: {"beta": Float(0.1), "mask": Ints(IntArray([1, 2]))}, )"
       R"(cum_lens: [0, 1] })"},
      {debug_string(DeallocModelRequest{"m\"1"}), R"(DeallocModelRequest { model_tag: "m\"1" })"},
      {debug_string(DeallocModelRequest{"m1"}, true), "DeallocModelRequest {\n    model_tag: \"m1\",\n}"},
      {debug_string(Forward{"m", {}, {ImageToken{7, {1.0f}}}, PostProcessor::Logits, 2}, true),
       "Forward {\n"
       "    model_tag: \"m\",\n"
       "    tokens: [],\n"
       "    image_tokens: [\n"
       "        (\n"
       "            7,\n"
       "            [\n"
       "                1.0,\n"
       "            ],\n"
       "        ),\n"
       "    ],\n"
       "    post_processor: Logits,\n"
       "    adapter_idx: Some(\n"
       "        2,\n"
       "    ),\n"
       "}"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// Each bad request must fail four ways. unencodable_request_reason reports a reason,
// encode_request_check returns a format-specific error for Binary and for Json, and both encoders
// return a truthy failure. The cases cover the Gray8, Rgb16, Rgba32F and GrayAlpha8 layouts and a
// zero-width Rgb8 image. The chat puts a sound image first and the bad one in its second turn, so
// the check must walk past the first image.
TEST(Request, UnencodableImageFailsOnlyItsOwnCall) {
  struct Case {
    const char* name;
    Request request;
  };
  const Case bad[] = {
      {"gray", Request{Request::EmbedImageRequest{EmbedImageRequest{std::nullopt, "m", image(2, 2, PixelLayout::Gray8, 1)}}}},
      {"16-bit", Request{Request::EmbedImageRequest{EmbedImageRequest{std::nullopt, "m", image(1, 1, PixelLayout::Rgb16, 6)}}}},
      {"float", Request{Request::EmbedImageRequest{EmbedImageRequest{std::nullopt, "m", image(1, 1, PixelLayout::Rgba32F, 16)}}}},
      {"no pixels", Request{Request::EmbedImageRequest{EmbedImageRequest{std::nullopt, "m", image(0, 5, PixelLayout::Rgb8, 3)}}}},
      {"deep in a chat's turns",
       Request{Request::FrontRequest{chat_with_turns({image_turn(black_rgb_pixel()), image_turn(image(1, 1, PixelLayout::GrayAlpha8, 2))})}}},
  };
  for (const auto& c : bad) {
    // Only the presence of a reason is checked; its wording is not pinned.
    EXPECT_TRUE(unencodable_request_reason(c.request)) << c.name;
    auto binary = encode_request_check(c.request, WireFormat::Binary);
    ASSERT_FALSE(binary.ok()) << c.name;
    EXPECT_TRUE(std::holds_alternative<CodecError::BinaryFormatError>(binary.error().value)) << c.name;
    auto json = encode_request_check(c.request, WireFormat::Json);
    ASSERT_FALSE(json.ok()) << c.name;
    EXPECT_TRUE(std::holds_alternative<CodecError::JsonFormatError>(json.error().value)) << c.name;
    // The check and the encoders agree: encoding the same request fails too.
    codec::Bytes bytes;
    std::string text;
    EXPECT_TRUE(encode_request_binary(c.request, bytes)) << c.name;
    EXPECT_TRUE(encode_request_json(c.request, text)) << c.name;
  }
  // Requests with sound images, or none, pass the check; encoding carries on afterwards.
  Request good{Request::FrontRequest{chat_with_turns({image_turn(black_rgb_pixel()), image_turn(image(2, 1, PixelLayout::Rgba8, 4))})}};
  EXPECT_TRUE(encode_request_check(good, WireFormat::Binary).ok());
  EXPECT_TRUE(encode_request_check(good, WireFormat::Json).ok());
  codec::Bytes bytes;
  EXPECT_FALSE(encode_request_binary(good, bytes));
  // No row of the table holds an image, and each one must pass the check.
  for (const auto& c : every_variant()) EXPECT_TRUE(encode_request_check(c.request, WireFormat::Binary).ok()) << c.name;
}
