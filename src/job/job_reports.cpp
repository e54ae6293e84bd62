/*
 * Builds what the job notifiers report: the stage chain of a registration, the training-form
 * progress record, the console lines and the message for an unregistered stage, plus the raw write
 * to standard output that prints those lines. The functions keep no state between calls, and all
 * their text comes from codec::debug_text and the debug_string forms of artifacts and stage infos.
 */
#include "job/job_reports.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "codec/debug_text.hpp"

namespace solvane::job {

std::vector<protocol::Stage> chain_stages(const std::vector<std::string>& names) {
  std::vector<protocol::Stage> stages;
  stages.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    protocol::Stage s;
    s.stage_key = names[i];
    // Only the first stage has no parent, and names are not checked for repeats, so a, a gives (a,
    // none, 0), (a, a, 1): a stage whose parent has its own name.
    if (i > 0) s.parent = names[i - 1];
    s.stage_id = static_cast<std::uint32_t>(i);
    stages.push_back(std::move(s));
  }
  return stages;
}

protocol::JobStageInfo training_stage_info(ProgressReport report, const std::optional<std::string>& stored_link) {
  protocol::TrainingJobStage stage;
  // The stored link is used only when the report has none; the report's own link is moved into the
  // stage, so the stored one never changes here.
  stage.monitoring_link = report.monitoring_link ? std::move(report.monitoring_link) : stored_link;
  stage.tot_num_samples = report.tot_num_samples;
  stage.processed_num_samples = report.processed_num_samples;
  // Left at the stage's default when the report carries no checkpoints.
  if (report.checkpoints) stage.checkpoints = std::move(*report.checkpoints);
  return {protocol::JobStageInfo::Train{std::move(stage)}};
}

std::string quoted_list(const std::vector<std::string>& names) { return codec::debug_text(names); }

std::string error_line(std::string_view error) {
  std::string line = "Error occured: ";
  line += error;
  line += '\n';
  return line;
}

std::string stages_line(const std::vector<std::string>& names) {
  return "Registering stages: " + quoted_list(names) + "\n";
}

std::string artifact_line(const JobArtifact& artifact) {
  return "Registering job artifact " + debug_string(artifact) + "\n";
}

std::string progress_line(std::string_view stage, const protocol::JobStageInfo& info) {
  std::string line = "Stage '";
  line += stage;
  line += "' -> ";
  line += protocol::debug_string(info);
  line += '\n';
  return line;
}

std::string unregistered_stage_message(std::string_view stage, const std::vector<std::string>& registered) {
  std::string m = "Stage '";
  m += stage;
  m += "' needs to be previously registered with 'register_stages'. Currently registered stages are: ";
  m += quoted_list(registered);
  return m;
}

Result<void, std::string> write_stdout(std::string_view line) {
  while (!line.empty()) {
    // A short write shortens the view and loops; a 10-byte line written as 6 then 4 bytes takes
    // two calls.
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    // With bytes still left, no progress would loop forever, so it is an error.
    if (n == 0) return Err{std::string("failed printing to stdout: failed to write whole buffer")};
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Interrupted before anything was written, so the same bytes are tried again.
    if (errno == EINTR) continue;
    if (errno == EBADF) return {};  // no standard output at all: the line goes nowhere
    char buf[256];
    return Err{std::string("failed printing to stdout: ") + ::strerror_r(errno, buf, sizeof buf)};
  }
  return {};
}

}  // namespace solvane::job
