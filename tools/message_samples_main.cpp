// Prints representative protocol messages in the JSON form the codec gives them, one per
// line: what the text is, a tab, the compact JSON text. "request", "reply", "cse" and
// "sse" name the root schema the text must satisfy (the bodies of requests, of replies
// and stream items, client events and service events); "client-message" and
// "server-message" are whole envelopes, whose bodies must satisfy their roots. A test
// validates every line against the printed root schemas, so the codec and the schemas
// are held to describing the same messages.
//
// What the client writes comes straight from its JSON writers. What it only reads is
// written by the same generic writer and must read back through the codec's reader to
// an equal value; a sample that does not is reported and the tool fails.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "protocol/envelopes.hpp"
#include "protocol/events.hpp"
#include "protocol/front_requests.hpp"
#include "protocol/generation.hpp"
#include "protocol/job_messages.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"
#include "protocol/tokenized.hpp"
#include "protocol/turns.hpp"

namespace {

using namespace solvane;
using namespace solvane::protocol;

// Prints each sample as one stdout line and keeps a single pass/fail flag. A failing sample is
// reported on stderr and not printed, and later samples still run, so one run lists every failing
// sample. Calls can come in any order; ok() covers all calls made so far.
class Samples {
 public:
  // A message the client writes.
  template <class T>
  void written(std::string_view what, const T& value) {
    std::string text;
    // A set result from encode_json means the value could not be encoded, and its text becomes
    // part of the report. An empty result means `text` now holds the JSON.
    if (auto failure = codec::encode_json(value, text)) return fail(what, "not writable: " + *failure);
    emit(what, text);
  }

  // A message the client reads with `reader`: its text must read back to the same value.
  template <class T, class Reader>
  void read(std::string_view what, const T& value, Reader reader) {
    // The order is encode, decode, compare, and the line is printed only after all three pass. A
    // printed line is therefore always text that reads back to the value it came from.
    std::string text;
    if (auto failure = codec::encode_json(value, text)) return fail(what, "not writable: " + *failure);
    // The reader gets a view into `text`, which stays alive until this call returns.
    auto decoded = reader(std::string_view(text));
    if (!decoded) return fail(what, "does not read back: " + text);
    // Written with a negated == so T needs only operator==, not !=. Any difference found after
    // decoding fails the sample, even if the JSON itself was valid.
    if (!(*decoded == value)) return fail(what, "reads back as another value: " + text);
    emit(what, text);
  }

  // Reads back through the generic decode_json<T>. envelope_samples passes its own reader to the
  // three-argument form instead.
  template <class T>
  void read(std::string_view what, const T& value) {
    read(what, value, [](std::string_view text) { return codec::decode_json<T>(text); });
  }

  // A whole outgoing envelope, as the connection would send it in the JSON format.
  void sent(const ClientMessage& message) {
    // Only whether bytes came back is checked, so the failure report has no detail. The bytes are
    // printed as the connection would send them in the JSON format.
    auto bytes = encode_client_message(message, WireFormat::Json);
    if (!bytes) return fail("client-message", "not writable");
    emit("client-message", std::string(bytes->begin(), bytes->end()));
  }

  // True until any fail() call.
  bool ok() const { return ok_; }

 private:
  void emit(std::string_view what, const std::string& text) {
    // %.*s prints `what` by its length, because a string_view need not end in a NUL. The tab
    // separates the label from the JSON text.
    std::printf("%.*s\t%s\n", static_cast<int>(what.size()), what.data(), text.c_str());
  }
  void fail(std::string_view what, const std::string& why) {
    // Failures go to stderr, so the stdout lines the test validates hold only samples that passed.
    std::fprintf(stderr, "sample for %.*s %s\n", static_cast<int>(what.size()), what.data(), why.c_str());
    ok_ = false;
  }

  // Starts true, so a run with no failures exits 0.
  bool ok_ = true;
};

// ---- values shared by several messages ----

codec::Uuid sample_uuid() {
  // If parsing fails, a default Uuid is used instead of aborting, and the samples that carry it
  // still print.
  auto uuid = codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  return uuid ? *uuid : codec::Uuid{};
}

// A 2 by 1 RGBA image: its field travels as the bytes of a QOI file.
SharedImage sample_image() {
  // A 2 by 1 image in Rgba8 takes 2 × 1 × 4 = 8 bytes, which is exactly the length of the vector
  // on the next line.
  Image image = Image::blank(2, 1, PixelLayout::Rgba8);
  // The first pixel is (255,0,0,255). The second is (0,0,255,128), whose alpha is neither 0 nor
  // 255.
  image.pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  return SharedImage(std::move(image));
}

Turn image_turn() {
  // The content holds the text fragment first and the image fragment appended after it. One turn
  // thus mixes both fragment kinds.
  Turn turn = user_turn("look:");
  turn.content.push_back(TurnContentFragment{TurnContentFragment::Image{sample_image()}});
  return turn;
}

GenerateParameters custom_parameters() {
  GenerateParameters params;
  params.stop_sequences = {"\n\n", "END"};
  params.max_num_tokens = 2048;
  params.temperature = 0.7f;
  params.top_p = 0.95f;
  // The value is set so that the sample shows how the codec writes parameters that have this field
  // filled in.
  params.serialized_python = "never sent";
  // 36000000 ms is 36000 s, or 10 hours. It is a large value that still fits in 32 bits.
  params.max_ttft_ms = 36000000;
  params.tool_uris = {"tool://search"};
  params.recursion_depth = 3;
  return params;
}

const codec::Duration kTtft{0, 20000000};

// The durations are built from two parts and include the smallest non-zero second part (1) and
// 999999999.
Timings full_timings() { return {codec::Duration{1, 500000000}, kTtft, codec::Duration{0, 1}, codec::Duration{0, 999999999}}; }

// The token 4294967295u is the largest 32-bit unsigned value, so the schema must accept the full
// unsigned range. The weight list holds a negative value and an empty entry.
TokenizedTurn tokenized_turn() { return TokenizedTurn{"user", {5, 4294967295u}, {0}, {{0.5f, -1.0f}, {}}}; }

// ---- requests ----

Spawn spawn_request() {
  // This request sets a subset of the optional fields, with ranks non-empty.
  // spawn_request_with_every_option builds on it.
  Spawn spawn;
  spawn.model_tag = "m1";
  spawn.model_path = "model_registry://llama";
  spawn.pp = 1;
  spawn.dp = 2;
  spawn.tokenizer = "tok";
  spawn.tokenizer_pretrained = true;
  spawn.kv_cache_len = 131072;
  spawn.max_seqlen_train = 8192;
  spawn.max_seqlen_inf = 8192;
  spawn.num_adapters = 4;
  spawn.max_tokens_in_inf_batch = 65536;
  spawn.max_tokens_in_train_batch = 65536;
  spawn.is_trainable = true;
  spawn.ranks = std::vector<std::uint32_t>{0, 1};
  spawn.extra_params = R"({"a":1})";
  return spawn;
}

Spawn spawn_request_with_every_option() {
  Spawn spawn = spawn_request();
  spawn.model_config = "{}";
  spawn.tp = 8;
  // 18446744073709551615 is the largest 64-bit unsigned value.
  spawn.request_id = 18446744073709551615ull;
  spawn.is_bidirectional = true;
  spawn.spawn_lora = true;
  spawn.override_with_scalar_head = true;
  spawn.api_key = "key";
  // Ranks are replaced by an empty vector, so an empty list is sampled alongside the {0, 1} list
  // of spawn_request.
  spawn.ranks = std::vector<std::uint32_t>{};
  return spawn;
}

TrainRequest train_request() {
  TrainRequest train;
  train.model_tag = "m1";
  train.tokens = {1, 2, 3};
  train.image_tokens = {ImageToken{7, {1.0f, 0.5f}}};
  train.loss_target = {0.0f, 1.0f, 1.0f};
  train.loss_qualifier = "ppo";
  train.adapter_idx = 0;
  // The four entries cover float array, int array, float and int arguments, and pass through
  // sorted_loss_args before the request uses them.
  train.loss_args = sorted_loss_args({{"adv", LossArg{LossArg::Floats{FloatArray{{0.5f, -2.0f}}}}},
                                      {"ids", LossArg{LossArg::Ints{IntArray{{1, 2}}}}},
                                      {"kl", LossArg{LossArg::Float{0.2f}}},
                                      {"n", LossArg{LossArg::Int{3}}}});
  train.cum_lens = {0, 3};
  return train;
}

// Both wrappers put a tagged or untagged front request into the matching FrontRequest alternative.
FrontRequest model_req(FrontRequestWithTag inner) { return FrontRequest{FrontRequest::ModelReq{std::move(inner)}}; }
FrontRequest general_req(FrontRequestWithoutTag inner) {
  return FrontRequest{FrontRequest::GeneralReq{std::move(inner)}};
}

RecipeChatRequest chat_request() {
  // Chat samples carry a system turn and a turn with an image, so image encoding is checked inside
  // requests as well as replies.
  return RecipeChatRequest{"m1", {system_turn("be brief"), image_turn()}, custom_parameters(), true};
}

std::vector<FrontRequest> front_requests() {
  using T = FrontRequestWithTag;
  using G = FrontRequestWithoutTag;
  // A single weight is shared by the tokenized serialize sample. The string serialize sample uses
  // two other weight kinds, LastToken and Normalized.
  const TurnWeight weight{TurnWeightEnum::PerToken, 1.0f};
  // GetGraderConfig appears twice, once with the optional second field empty and once with it set.
  // TokenizeThread includes a turn with empty content.
  return {
      model_req(T{T::Tokenize{TokenizeRequest{"m1", "some text"}}}),
      model_req(T{T::Detokenize{DetokenizeRequest{"m1", {1, 2}}}}),
      model_req(T{T::TokenizeThread{TokenizeThreadRequest{"m1", {user_turn("hi"), Turn{"tool", {}}}}}}),
      model_req(T{T::GetStats{GetStatsRequest{"m1"}}}),
      model_req(T{T::SerializeStringThread{SerializeStringThreadRequest{
          "m1", {WeightedTurn{user_turn("q"), TurnWeight{TurnWeightEnum::LastToken, 0.0f}},
                 WeightedTurn{assistant_turn("a"), TurnWeight{TurnWeightEnum::Normalized, 0.5f}}}}}}),
      model_req(T{T::SerializeTokenizedThread{SerializeTokenizedThreadRequest{"m1", {{tokenized_turn(), weight}}}}}),
      model_req(T{T::ChatRequest{chat_request()}}),
      model_req(T{T::TokenizedChatRequest{RecipeTokenizedChatRequest{
          "m1", {tokenized_turn(), assistant_tokenized_turn({})}, GenerateParameters{}, false}}}),
      model_req(T{T::CharToTokenRewards{CharToTokenRewardsRequest{"m1", "abc", {0.0f, 0.5f, 1.0f}}}}),
      model_req(T{T::GetModelInfoRequest{GetModelInfoRequest{"m1"}}}),
      general_req(G{G::SpawnedModels{SpawnedModelsRequest{}}}),
      general_req(G{G::ThreadWithTools{ThreadWithToolsRequest{chat_request()}}}),
      general_req(G{G::GetGraderConfig{GetGraderConfigRequest{"g", std::nullopt}}}),
      general_req(G{G::GetGraderConfig{GetGraderConfigRequest{"g", "default"}}}),
  };
}

std::vector<Request> requests() {
  // Optional fields appear both absent and set across pairs of samples, for example Forward with
  // nullopt and with -1, and AdapterSpawn with all three optionals empty and then filled.
  std::vector<Request> out = {
      Request{Request::Forward{Forward{"m1", {1, 2}, {ImageToken{3, {0.5f, 0.25f}}}, PostProcessor::Logprobs, std::nullopt}}},
      Request{Request::Forward{Forward{"m1", {}, {}, PostProcessor::Score, -1}}},
      Request{Request::Load{Load{"s3://ckpt", "m1", std::nullopt}}},
      Request{Request::OptimStep{OptimStep{1e-5f, 0.01f, 1.0f, 7, "m1", std::nullopt, 4}}},
      Request{Request::Save{Save{"s3://out", "m1", true, "key", std::nullopt}}},
      Request{Request::Spawn{spawn_request()}},
      Request{Request::Spawn{spawn_request_with_every_option()}},
      Request{Request::AdapterSpawn{AdapterSpawn{"base", "lora", std::nullopt, std::nullopt, std::nullopt}}},
      Request{Request::AdapterSpawn{AdapterSpawn{"base", "lora", "path", 1, 2}}},
      Request{Request::AdapterSave{AdapterSave{"s3://a", "base", false, -1, std::nullopt, "k"}}},
      Request{Request::AdapterLoad{AdapterLoad{"s3://a", "base", 3, 9}}},
      Request{Request::StringCreate{GenerateRequest{"hi", "m1", GenerateParameters{}, false, std::nullopt}}},
      Request{Request::StringCreate{GenerateRequest{"hi", "m1", custom_parameters(), true, 0}}},
      Request{Request::TokenCreate{TokenCreate{"m1", {1, 2}, custom_parameters(), std::nullopt, {0}, {{0.5f}}, true}}},
      Request{Request::TrainRequest{train_request()}},
      Request{Request::TrainRequest{TrainRequest{"m1", {}, {}, {}, "sft", std::nullopt, {}, {0}}}},
      Request{Request::DeallocModel{DeallocModelRequest{"m1"}}},
      Request{Request::SerializedPython{SerializedPythonRequest{"gASV"}}},
      Request{Request::EmbeddingRequest{EmbeddingRequest{"m1", TokensOrString{TokensOrString::Tokens{{1, 2, 3}}}, 1}}},
      Request{Request::EmbeddingRequest{
          EmbeddingRequest{"m1", TokensOrString{TokensOrString::String{"text"}}, std::nullopt}}},
      Request{Request::EmbedImageRequest{EmbedImageRequest{std::nullopt, "m1", sample_image()}}},
      Request{Request::EmbedImageRequest{EmbedImageRequest{5, "m1", sample_image()}}},
  };
  // One Signals request is added for each of the three listed signal values.
  for (auto signal : {Signals::Exit, Signals::SimulateWorkerError, Signals::DeallocAll})
    out.push_back(Request{Request::Signals{signal}});
  // Front requests go through the Request root wrapped as FrontRequest, after the direct requests.
  for (auto& front : front_requests()) out.push_back(Request{Request::FrontRequest{std::move(front)}});
  return out;
}

// ---- client-sent events and job messages ----

std::vector<CSE> client_events() {
  std::vector<CSE> out = {
      CSE{CSE::Init{InitMessage{UserInfo{"u1", "e@x", "Name \"quoted\""}}}},
      CSE{CSE::JobRequest{JobRequest{0}}},
      CSE{CSE::JobRequest{JobRequest{18446744073709551615ull}}},
  };
  // The lambda captures `out` by reference and wraps each JobMessage as a client event before
  // appending it.
  auto job = [&out](JobMessage message) { out.push_back(CSE{CSE::JobMessage{std::move(message)}}); };

  job(JobMessage{JobMessage::RegisterJobStages{
      RegisterJobStages{"job", {Stage{"load", std::nullopt, 0}, Stage{"train", "load", 4294967295u}}}}});
  job(JobMessage{JobMessage::RegisterJobStages{RegisterJobStages{"job", {}}}});
  // The four artifacts cover all four kinds and all four combinations of the two optional fields:
  // both empty, both set, and each one set alone.
  job(JobMessage{JobMessage::RegisterJobArtifacts{RegisterJobArtifacts{
      "job",
      {JobArtifact{"a1", "eval", JobArtifactKind::Evaluation, std::nullopt, std::nullopt},
       JobArtifact{"a2", "m", JobArtifactKind::Model, "s3://b/m", R"({"k":[1,2]})"},
       JobArtifact{"a3", "d", JobArtifactKind::Dataset, std::nullopt, "{}"},
       JobArtifact{"a4", "c", JobArtifactKind::Custom, "u", std::nullopt}}}}});

  EvalResult feedback{EvalResult::DirectFeedback{}};
  // The feedback starts with no entries, and one entry is appended through std::get because
  // `value` is a variant.
  std::get<EvalResult::DirectFeedback>(feedback.value).value.entries.emplace_back("grader", AcceptanceResult{5, 1});
  // Train, Eval and Infer each appear once with defaults and once filled in. Eval is also sampled
  // with empty DirectFeedback and with a Comparison result.
  const JobStageInfo infos[] = {
      JobStageInfo{JobStageInfo::Train{TrainingJobStage{}}},
      JobStageInfo{JobStageInfo::Train{TrainingJobStage{"http://mon", 10, 3, {"ckpt-1", "ckpt-2"}}}},
      JobStageInfo{JobStageInfo::Eval{EvalJobStage{}}},
      JobStageInfo{JobStageInfo::Eval{EvalJobStage{100, 7, feedback, "http://mon"}}},
      JobStageInfo{JobStageInfo::Eval{EvalJobStage{std::nullopt, std::nullopt, EvalResult{EvalResult::DirectFeedback{}},
                                                   std::nullopt}}},
      JobStageInfo{JobStageInfo::Eval{
          EvalJobStage{1, 1, EvalResult{EvalResult::Comparison{"ref", ComparisonResult{3, 0, 1}}}, std::nullopt}}},
      JobStageInfo{JobStageInfo::Infer{BatchInferenceJobStage{}}},
      JobStageInfo{JobStageInfo::Infer{BatchInferenceJobStage{50, 25, "http://mon"}}},
  };
  // Every stage info is sent inside the same JobUpdate shape, so only the info part varies.
  for (const auto& info : infos) job(JobMessage{JobMessage::JobUpdate{StageUpdate{"job", "stage", info}}});
  job(JobMessage{JobMessage::ReportError{ErrorReport{"job", "out of memory"}}});
  return out;
}

// ---- replies ----

std::vector<Response> responses() {
  // The last field holds JSON text as a string, so the schema sees nested JSON carried as plain
  // text.
  GraderConfigResponse grader{"g1", "key", "name", "https://solvane", R"({"model":"m","threshold":0.5})"};
  return {
      Response{Response::IntArray{{1, 2, 4294967295u}}},
      Response{Response::FloatArray{{}}},
      Response{Response::FloatArray{{-0.5f, 1.0f}}},
      Response{Response::Progress{ProgressResponse{3, 10, protocol::Unit::Elements}}},
      Response{Response::CreateResponse{
          GenerateResponse{"text", FinishReason::Stop, Usage{1, 3}, std::nullopt, std::nullopt}}},
      Response{Response::CreateResponse{
          GenerateResponse{"", FinishReason::Length, std::nullopt, sample_uuid(), full_timings()}}},
      Response{Response::StringResponse{"ok \"quoted\""}},
      Response{Response::Result{UnitResult{UnitResult::Ok{}}}},
      Response{Response::Result{UnitResult{UnitResult::Error{WorkerError{{"out of memory"}, {1}, {0}}}}}},
      Response{Response::SpawnResponse{SpawnResponse{std::nullopt}}},
      Response{Response::SpawnResponse{SpawnResponse{std::vector<std::tuple<std::string, std::int32_t>>{{"a", -1}}}}},
      Response{Response::CriticalError{CriticalError{"worker lost"}}},
      Response{Response::TokenCreateResponse{
          TokenCreateResponse{{1, 2}, full_timings(), FinishReason::Timeout, Usage{3, 4}, sample_uuid()}}},
      Response{Response::TokenCreateResponse{
          TokenCreateResponse{{}, Timings{std::nullopt, kTtft, std::nullopt, std::nullopt}, FinishReason::Running,
                              std::nullopt, std::nullopt}}},
      Response{Response::CommandCompleted{"m1", 2}},
      Response{Response::ActiveModels{ActiveModelsResponse{{"m1", "m2"}}}},
      Response{Response::Stats{StatResponse{1, 2, 18446744073709551615ull}}},
      Response{Response::TokenizedTurns{{tokenized_turn(), assistant_tokenized_turn({1, 300})}}},
      Response{Response::SerializedThread{SerializedThread{{1, 2}, {0.0f, 1.0f}, {}, {}}}},
      Response{Response::SerializedThread{SerializedThread{{7}, {0.25f}, {0}, {{1.0f, 2.0f}}}}},
      Response{Response::ImageEmbedResponse{EmbedImageResponse{{1, 2}, {{0.5f}}}}},
      Response{Response::ModelInfoResponse{ModelInfoResponse{true}}},
      Response{Response::GraderConfigResponse{grader}},
      Response{Response::SaveResponse{SaveResponse{"final/key"}}},
      Response{Response::Turns{{assistant_turn("done"), image_turn()}}},
      Response{Response::Turns{{}}},
  };
}

std::vector<SSE> service_events() {
  // An empty log line is included next to a non-empty one.
  return {SSE{SSE::Log{"hello"}}, SSE{SSE::Log{""}}, SSE{SSE::SessionId{sample_uuid()}}};
}

// ---- envelopes ----

void envelope_samples(Samples& s) {
  // The three outgoing envelope kinds are covered, with request ids 0 and the largest 64-bit
  // unsigned value.
  s.sent(ClientMessage{ClientMessage::Request{BodyWithId<Request>{0, Request{Request::DeallocModel{{"m1"}}}}}});
  s.sent(ClientMessage{ClientMessage::StreamRequest{
      BodyWithId<Request>{18446744073709551615ull, Request{Request::Spawn{spawn_request()}}}}});
  s.sent(ClientMessage{ClientMessage::Event{CSE{CSE::JobRequest{JobRequest{2}}}}});

  // Server envelopes are read back through decode_server_message_json, so that reader is what the
  // round trip checks.
  auto read_envelope = [](std::string_view text) { return decode_server_message_json(text); };
  const ResponseResult ok{ResponseResult::Ok{Response{Response::StringResponse{"ok"}}}};
  const ResponseResult err{ResponseResult::Err{"err"}};
  // The cases cover a response and a stream item each as Ok and as Err, a stream Finish, an event
  // and a Raw message.
  const ServerMessage messages[] = {
      ServerMessage{ServerMessage::Response{BodyWithId<ResponseResult>{5, ok}}},
      ServerMessage{ServerMessage::Response{BodyWithId<ResponseResult>{5, err}}},
      ServerMessage{ServerMessage::StreamResponse{BodyWithId<StreamItem>{7, StreamItem{StreamItem::Item{ok}}}}},
      ServerMessage{ServerMessage::StreamResponse{BodyWithId<StreamItem>{7, StreamItem{StreamItem::Item{err}}}}},
      ServerMessage{ServerMessage::StreamResponse{BodyWithId<StreamItem>{7, StreamItem{StreamItem::Finish{}}}}},
      ServerMessage{ServerMessage::Event{SSE{SSE::Log{"hi"}}}},
      ServerMessage{ServerMessage::Raw{"0123456789abcdef0123456789abcdef01234567"}},
  };
  for (const auto& message : messages) s.read("server-message", message, read_envelope);
}

}  // namespace

int main(int argc, char** argv) {
  // Any argument is a usage error and exits with 2, which keeps it apart from the exit code 1 of a
  // failed sample.
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  Samples s;
  // Requests and client events are only encoded, because the client writes them. Replies and
  // service events are also read back, because the client reads them.
  for (const auto& request : requests()) s.written("request", request);
  // Each Response is wrapped in ResponseResult::Ok, so the "reply" lines are full results. The
  // next line adds the Err form.
  for (const auto& response : responses()) s.read("reply", ResponseResult{ResponseResult::Ok{response}});
  s.read("reply", ResponseResult{ResponseResult::Err{"model m1 not found"}});
  for (const auto& event : client_events()) s.written("cse", event);
  for (const auto& event : service_events()) s.read("sse", event);
  envelope_samples(s);
  // Exits 0 only if every sample was printed, and 1 otherwise.
  return s.ok() ? 0 : 1;
}
