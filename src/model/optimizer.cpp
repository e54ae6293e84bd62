#include "model/optimizer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "codec/json_reader.hpp"

namespace solvane::model {

std::uint64_t take_step_number(std::atomic<std::uint64_t>& counter) {
  return counter.fetch_add(1, std::memory_order_relaxed);
}

protocol::OptimStep optim_step_request(std::string model_tag, float lr, float wd, float max_grad_norm,
                                       std::uint64_t step) {
  protocol::OptimStep r;
  r.lr = lr;
  r.wd = wd;
  r.max_grad_norm = max_grad_norm;
  r.step = step;
  r.model_tag = std::move(model_tag);
  return r;
}

StepOutcome judge_step(const protocol::UnitResult& result, bool skip_nan_gradients) {
  const auto* error = std::get_if<protocol::UnitResult::Error>(&result.value);
  if (error == nullptr) return {StepOutcome::Kind::Applied, {}};
  if (skip_nan_gradients) return {StepOutcome::Kind::Skipped, {}};
  std::string joined;
  const auto& msgs = error->value.msg;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += msgs[i];
  }
  return {StepOutcome::Kind::Failed, std::move(joined)};
}

protocol::SerializedPythonRequest get_logs_request() { return {std::string(kGetLogsBody)}; }

namespace {

// The nearest 32-bit float to a JSON number's text, read directly (not through a double,
// which could round twice); beyond the 32-bit range an infinity of the number's sign.
// `rounded` is the reader's value of the same number, which has the right sign and
// magnitude class whenever the direct reading cannot give a value.
float nearest_f32(std::string_view text, float rounded) {
  float out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    if (std::fabs(rounded) >= 1.0f) return std::copysign(std::numeric_limits<float>::infinity(), rounded);
    return std::copysign(0.0f, rounded);  // below the smallest subnormal
  }
  if (ec != std::errc()) return rounded;
  return out;
}

bool read_logs(codec::JsonReader& r, Logs& out) {
  if (r.peek() != codec::JsonReader::Next::Object) return r.fail_invalid_type("a map");
  if (!r.begin_object()) return false;
  std::string key;
  for (;;) {
    bool done;
    if (!r.next_member(key, done)) return false;
    if (done) break;
    float f = 0;
    if (!r.read_f32(f, "f32")) return false;
    out[key] = nearest_f32(r.last_number(), f);
  }
  return r.finish();
}

}  // namespace

Result<Logs, std::string> parse_logs(std::string_view text) {
  codec::JsonReader reader(text);
  Logs logs;
  if (!read_logs(reader, logs))
    return Err{"Failed to parse Logs into HashMap<String, f32>. JSON string ... Probably there's a nan?'" +
               std::string(text) + "'"};
  return logs;
}

protocol::Save save_request(std::string model_tag, std::string_view model_name) {
  protocol::Save r;
  r.save_path = "model_name://" + std::string(model_name);
  r.model_tag = std::move(model_tag);
  r.inference_only = true;
  return r;
}

std::string clone_name(std::string_view model_tag) { return std::string(model_tag) + "_clone"; }

}  // namespace solvane::model
