// What the job notifiers report, apart from how it travels: the stage list of a registration,
// the progress record of a stage, the lines the console notifier prints and the refusal of an
// unregistered stage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.hpp"
#include "job/artifact.hpp"
#include "protocol/job_messages.hpp"

namespace solvane::job {

// One stage per name, in order: each names the one before it as parent, and its position is
// its id. So a, b, c give (a, none, 0), (b, a, 1), (c, b, 2).
std::vector<protocol::Stage> chain_stages(const std::vector<std::string>& names);

// The progress of a stage, always reported in the training form. The link given with the
// report wins over the reporter's stored one, and is not stored.
struct ProgressReport {
  std::optional<std::uint32_t> tot_num_samples;
  std::optional<std::uint32_t> processed_num_samples;
  std::optional<std::string> monitoring_link;
  std::optional<std::vector<std::string>> checkpoints;
};
protocol::JobStageInfo training_stage_info(ProgressReport report, const std::optional<std::string>& stored_link);

// The console notifier's lines, each ending in a line feed.
std::string error_line(std::string_view error);
std::string stages_line(const std::vector<std::string>& names);
std::string artifact_line(const JobArtifact& artifact);
std::string progress_line(std::string_view stage, const protocol::JobStageInfo& info);

// The message of asking for a stage notifier of a stage the last registration did not name.
std::string unregistered_stage_message(std::string_view stage, const std::vector<std::string>& registered);

// The list form of names: ["a", "b"], with the debug escapes.
std::string quoted_list(const std::vector<std::string>& names);

// Writes `line` to the process's standard output (file descriptor 1, where the log lines go,
// not through Python's sys.stdout), all of it. A process without standard output drops the
// line; any other failure is "failed printing to stdout: <system error text>".
Result<void, std::string> write_stdout(std::string_view line);

}  // namespace solvane::job
