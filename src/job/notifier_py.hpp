// The Python classes of job reporting: JobNotifier (the console notifier, which scripts may
// subclass) and StageNotifier (bound to one stage, reporting through a snapshot of the notifier
// that made it).
#pragma once

#include <optional>
#include <string>

#include "python/class_support.hpp"

namespace solvane::job {

struct JobNotifierValue {
  std::optional<std::string> monitoring_link;
};

struct StageNotifierValue {
  std::string stage;
  std::optional<std::string> monitoring_link;
  // The notifier that made it, as it was then; its link is carried, never read.
  JobNotifierValue console;
};

struct JobNotifierClass {
  using Value = JobNotifierValue;
  static constexpr const char* kName = "JobNotifier";
  static py::ClassSpec spec();
};

struct StageNotifierClass {
  using Value = StageNotifierValue;
  static constexpr const char* kName = "StageNotifier";
  static py::ClassSpec spec();
};

py::PyResult<py::PyRef> new_stage_notifier_object(StageNotifierValue value);

}  // namespace solvane::job
