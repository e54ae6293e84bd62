// The Python classes of job reporting: JobNotifier (the console notifier, which scripts may
// subclass), SolvaneJobNotifier (the service notifier, a JobNotifier that queues job messages
// on a session's connection) and StageNotifier (bound to one stage, reporting through a
// snapshot of the notifier that made it).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "python/class_support.hpp"

namespace solvane::py {
struct ClientShared;
}

namespace solvane::job {

struct JobNotifierValue {
  std::optional<std::string> monitoring_link;
};

struct ServiceNotifierValue {
  std::string job_id;
  std::vector<std::string> stages;  // the names of the last registration, in order
  std::optional<std::string> monitoring_link;
  // Keeps the session (its connection and runtime) alive as long as the notifier or a stage
  // notifier made from it exists; closing the session still ends the connection.
  std::shared_ptr<py::ClientShared> client;
};

struct StageNotifierValue {
  std::string stage;
  std::optional<std::string> monitoring_link;
  // The notifier that made it, as it was then: the console notifier prints its reports, the
  // service notifier's job and session carry them. The links and names inside are never read.
  std::variant<JobNotifierValue, ServiceNotifierValue> parent;
};

struct JobNotifierClass {
  using Value = JobNotifierValue;
  static constexpr const char* kName = "JobNotifier";
  static py::ClassSpec spec();
};

struct SolvaneJobNotifierClass {
  using Value = ServiceNotifierValue;
  using Base = JobNotifierClass;
  static constexpr const char* kName = "SolvaneJobNotifier";
  static py::ClassSpec spec();
};

struct StageNotifierClass {
  using Value = StageNotifierValue;
  static constexpr const char* kName = "StageNotifier";
  static py::ClassSpec spec();
};

py::PyResult<py::PyRef> new_stage_notifier_object(StageNotifierValue value);

}  // namespace solvane::job
