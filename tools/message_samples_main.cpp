// Prints representative protocol messages in the JSON form the codec gives them, one per
// line: the schema they must satisfy, a tab, the compact JSON text. The schema is one of
// the roots "request", "reply", "cse", "sse", optionally followed by "#" and a definition
// of that root ("reply#Timings") for records whose enclosing message is not built here.
// A test validates every line against the printed root schemas, so the codec and the
// schemas are held to describing the same messages.
//
// Messages the client writes come straight from the JSON writer. Messages it only reads
// are written by the same generic writer and must read back through the codec's reader
// to an equal value; a sample that does not is reported and the tool fails.
#include <cstdio>
#include <string>
#include <string_view>

#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"
#include "protocol/events.hpp"
#include "protocol/generation.hpp"
#include "protocol/job_messages.hpp"
#include "protocol/tokenized.hpp"
#include "protocol/turns.hpp"

namespace {

using namespace solvane;
using namespace solvane::protocol;

class Samples {
 public:
  // A message the client writes.
  template <class T>
  void written(std::string_view schema, const T& value) {
    std::string text;
    if (auto failure = codec::encode_json(value, text)) return fail(schema, "not writable: " + *failure);
    emit(schema, text);
  }

  // A message the client reads: its text must decode back to the same value.
  template <class T>
  void read(std::string_view schema, const T& value) {
    std::string text;
    if (auto failure = codec::encode_json(value, text)) return fail(schema, "not writable: " + *failure);
    auto decoded = codec::decode_json<T>(text);
    if (!decoded) return fail(schema, "does not read back: " + text);
    if (!(*decoded == value)) return fail(schema, "reads back as another value: " + text);
    emit(schema, text);
  }

  bool ok() const { return ok_; }

 private:
  void emit(std::string_view schema, const std::string& text) {
    std::printf("%.*s\t%s\n", static_cast<int>(schema.size()), schema.data(), text.c_str());
  }
  void fail(std::string_view schema, const std::string& why) {
    std::fprintf(stderr, "sample for %.*s %s\n", static_cast<int>(schema.size()), schema.data(), why.c_str());
    ok_ = false;
  }

  bool ok_ = true;
};

// A 2 by 1 RGBA image: its field travels as the bytes of a QOI file.
SharedImage sample_image() {
  Image image = Image::blank(2, 1, PixelLayout::Rgba8);
  image.pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  return SharedImage(std::move(image));
}

Turn image_turn() {
  Turn turn = user_turn("look:");
  turn.content.push_back(TurnContentFragment{TurnContentFragment::Image{sample_image()}});
  return turn;
}

codec::Uuid sample_uuid() {
  auto uuid = codec::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  return uuid ? *uuid : codec::Uuid{};
}

// ---- client-sent events and job messages ----

void cse_samples(Samples& s) {
  s.written("cse", CSE{CSE::Init{InitMessage{UserInfo{"u1", "e@x", "Name \"quoted\""}}}});
  s.written("cse", CSE{CSE::JobRequest{JobRequest{0}}});
  s.written("cse", CSE{CSE::JobRequest{JobRequest{18446744073709551615ull}}});

  RegisterJobStages stages{"job", {Stage{"load", std::nullopt, 0}, Stage{"train", "load", 4294967295u}}};
  s.written("cse", CSE{CSE::JobMessage{JobMessage{JobMessage::RegisterJobStages{stages}}}});
  s.written("cse", CSE{CSE::JobMessage{JobMessage{JobMessage::RegisterJobStages{RegisterJobStages{"job", {}}}}}});

  RegisterJobArtifacts artifacts{"job",
                                 {JobArtifact{"a1", "eval", JobArtifactKind::Evaluation, std::nullopt, std::nullopt},
                                  JobArtifact{"a2", "m", JobArtifactKind::Model, "s3://b/m", R"({"k":[1,2]})"},
                                  JobArtifact{"a3", "d", JobArtifactKind::Dataset, std::nullopt, "{}"},
                                  JobArtifact{"a4", "c", JobArtifactKind::Custom, "u", std::nullopt}}};
  s.written("cse", CSE{CSE::JobMessage{JobMessage{JobMessage::RegisterJobArtifacts{artifacts}}}});

  EvalResult feedback{EvalResult::DirectFeedback{}};
  std::get<EvalResult::DirectFeedback>(feedback.value).value.entries.emplace_back("grader", AcceptanceResult{5, 1});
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
  for (const auto& info : infos)
    s.written("cse", CSE{CSE::JobMessage{JobMessage{JobMessage::JobUpdate{StageUpdate{"job", "stage", info}}}}});

  s.written("cse", CSE{CSE::JobMessage{JobMessage{JobMessage::ReportError{ErrorReport{"job", "out of memory"}}}}});
}

// ---- service-sent events ----

void sse_samples(Samples& s) {
  s.read("sse", SSE{SSE::Log{"hello"}});
  s.read("sse", SSE{SSE::Log{""}});
  s.read("sse", SSE{SSE::SessionId{sample_uuid()}});
}

// ---- request records ----

void request_record_samples(Samples& s) {
  GenerateParameters defaults;
  GenerateParameters params;
  params.stop_sequences = {"\n\n", "END"};
  params.max_num_tokens = 2048;
  params.temperature = 0.7f;
  params.top_p = 0.95f;
  params.serialized_python = "never sent";
  params.max_ttft_ms = 36000000;
  params.tool_uris = {"tool://search"};
  params.recursion_depth = 3;
  s.written("request#GenerateParameters", defaults);
  s.written("request#GenerateParameters", params);
  s.written("request#GenerateRequest", GenerateRequest{"hi", "m1", defaults, false, std::nullopt});
  s.written("request#GenerateRequest", GenerateRequest{"hi", "m1", params, true, -1});

  s.written("request#Turn", user_turn("hi"));
  s.written("request#Turn", image_turn());
  s.written("request#Turn", Turn{"tool", {}});
  for (auto flavor : {TurnWeightEnum::LastToken, TurnWeightEnum::PerToken, TurnWeightEnum::Normalized})
    s.written("request#TurnWeight", TurnWeight{flavor, 0.5f});

  s.written("request#TokenizedTurn", assistant_tokenized_turn({1, 300}));
  s.written("request#TokenizedTurn", TokenizedTurn{"user", {5}, {0}, {{0.5f, -1.0f}, {}}});
}

// ---- reply records ----

void reply_record_samples(Samples& s) {
  const codec::Duration ttft{0, 20000000};
  Timings full{codec::Duration{1, 500000000}, ttft, codec::Duration{0, 1}, codec::Duration{0, 999999999}};
  s.read("reply#Timings", Timings{std::nullopt, ttft, std::nullopt, std::nullopt});
  s.read("reply#Timings", full);

  s.read("reply#GenerateResponse",
         GenerateResponse{"text", FinishReason::Stop, Usage{1, 3}, std::nullopt, std::nullopt});
  s.read("reply#GenerateResponse", GenerateResponse{"", FinishReason::Length, std::nullopt, sample_uuid(), full});
  s.read("reply#GenerateResponse", GenerateResponse{"x", FinishReason::Running, std::nullopt, std::nullopt, std::nullopt});
  s.read("reply#TokenCreateResponse",
         TokenCreateResponse{{1, 2, 4294967295u}, full, FinishReason::Timeout, Usage{3, 4}, sample_uuid()});
  s.read("reply#TokenCreateResponse", TokenCreateResponse{{}, Timings{{}, ttft, {}, {}}, FinishReason::Stop, {}, {}});

  s.read("reply#Turn", assistant_turn("done"));
  s.read("reply#Turn", image_turn());
  s.read("reply#TokenizedTurn", TokenizedTurn{"assistant", {1, 300}, {1}, {{0.5f}}});
  s.read("reply#SerializedThread", SerializedThread{{1, 2}, {0.0f, 1.0f}, {}, {}});
  s.read("reply#SerializedThread", SerializedThread{{7}, {0.25f}, {0}, {{1.0f, 2.0f}}});
  s.read("reply#EmbedImageResponse", EmbedImageResponse{{1, 2}, {{0.5f}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
  Samples samples;
  cse_samples(samples);
  sse_samples(samples);
  request_record_samples(samples);
  reply_record_samples(samples);
  return samples.ok() ? 0 : 1;
}
