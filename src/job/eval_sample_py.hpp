// The Python classes of evaluation samples: Grade, EvalSampleInteraction and EvalSample, and
// the export of samples as JSON records (EvaluationArtifactBase.samples_to_brevanto_json).
// None of them accepts Python subclasses.
#pragma once

#include "job/eval_record.hpp"
#include "python/class_support.hpp"

namespace solvane::job {

struct GradeClass {
  using Value = Grade;
  static constexpr const char* kName = "Grade";
  static py::ClassSpec spec();
};

py::PyResult<py::PyRef> new_grade_object(Grade value);

}  // namespace solvane::job
