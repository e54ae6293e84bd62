// The training model's operations that are not losses, without their Python side: the
// optimizer step with its step number and the training logs it fetches afterwards, saving,
// and the name an inference clone is spawned under.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.hpp"
#include "protocol/requests.hpp"
#include "protocol/responses.hpp"

namespace solvane::model {

// --- optimizer step ----------------------------------------------------------------------

// Takes the next step number: the counter's value, which is advanced in the same atomic
// step. Copies of a handle share the counter, so every call gets its own number.
std::uint64_t take_step_number(std::atomic<std::uint64_t>& counter);

// No adapter, no request id.
protocol::OptimStep optim_step_request(std::string model_tag, float lr, float wd, float max_grad_norm,
                                       std::uint64_t step);

// What the optimizer step's outcome means for the call.
struct StepOutcome {
  enum class Kind {
    Applied,  // the service took the step
    Skipped,  // a worker failed and the caller tolerates that: log it, fetch the logs anyway
    Failed,   // a worker failed: the call ends with `failure`
  };
  Kind kind = Kind::Applied;
  std::string failure;  // the workers' messages joined by ", "
};
StepOutcome judge_step(const protocol::UnitResult& result, bool skip_nan_gradients);

inline constexpr std::string_view kSkippedStepMessage = "Skipping optimizer step due to NaN gradients";

// --- training logs -------------------------------------------------------------------------

// The service's training logs are asked for with a Python-side command, by name.
inline constexpr std::string_view kGetLogsBody = R"({"type":"GetLogs"})";
protocol::SerializedPythonRequest get_logs_request();

// The logs reply is not a text.
inline constexpr std::string_view kCouldNotParseResponse = "Could not parse response";

// Named numbers, each narrowed to the nearest 32-bit float. A repeated name keeps its last
// value.
using Logs = std::map<std::string, float>;

// Reads a logs text: one JSON object whose values are all numbers, whitespace around it.
// The error is the whole message the call fails with, quoting the text as received.
Result<Logs, std::string> parse_logs(std::string_view text);

// --- save and clone ----------------------------------------------------------------------

// Saved for inference under "model_name://<name>"; no key, no request id.
protocol::Save save_request(std::string model_tag, std::string_view model_name);

// The tag an inference clone of a training model is spawned under.
std::string clone_name(std::string_view model_tag);

}  // namespace solvane::model
