// The Python classes JobArtifact and EvaluationArtifactBase. Both hold one artifact value;
// they are unrelated by inheritance and neither accepts Python subclasses.
#pragma once

#include "job/artifact.hpp"
#include "python/class_support.hpp"

namespace solvane::job {

struct JobArtifactClass {
  using Value = JobArtifact;
  static constexpr const char* kName = "JobArtifact";
  static py::ClassSpec spec();
};

struct EvaluationArtifactBaseClass {
  using Value = JobArtifact;
  static constexpr const char* kName = "EvaluationArtifactBase";
  static py::ClassSpec spec();
};

// A copy of the artifact held by a JobArtifact argument (an EvaluationArtifactBase is refused);
// the class check's TypeError names the argument.
py::PyResult<JobArtifact> extract_job_artifact(PyObject* obj, const char* arg_name);

// New objects owning the value.
py::PyResult<py::PyRef> new_job_artifact_object(JobArtifact value);
py::PyResult<py::PyRef> new_job_artifact_object_of_type(JobArtifact value, PyTypeObject* type);

}  // namespace solvane::job
