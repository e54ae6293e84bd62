// The Python classes of evaluation samples: Grade, EvalSampleInteraction and EvalSample, and
// the export of samples as JSON records (EvaluationArtifactBase.samples_to_brevanto_json).
// None of them accepts Python subclasses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "job/eval_record.hpp"
#include "python/args.hpp"
#include "python/class_support.hpp"
#include "threads/thread_objects_py.hpp"

namespace solvane::job {

// The evaluated conversation: turns and uuid copied, the metadata object shared with the
// StringThread it came from (so the collector must see it).
struct EvalSampleInteraction {
  threads::StringThreadWithMetadata thread;
  std::optional<std::string> source;  // the key of the model that produced it

  int traverse(visitproc visit, void* arg) const { return thread.traverse(visit, arg); }
  void clear() { thread.clear(); }
};

struct EvalSample {
  EvalSampleInteraction interaction;
  std::vector<Grade> grades;
  std::string dataset_key;
  std::string id;

  int traverse(visitproc visit, void* arg) const { return interaction.traverse(visit, arg); }
  void clear() { interaction.clear(); }
};

struct GradeClass {
  using Value = Grade;
  static constexpr const char* kName = "Grade";
  static py::ClassSpec spec();
};

struct EvalSampleInteractionClass {
  using Value = EvalSampleInteraction;
  static constexpr const char* kName = "EvalSampleInteraction";
  static py::ClassSpec spec();
};

struct EvalSampleClass {
  using Value = EvalSample;
  static constexpr const char* kName = "EvalSample";
  static py::ClassSpec spec();
};

py::PyResult<py::PyRef> new_grade_object(Grade value);
py::PyResult<py::PyRef> new_eval_sample_interaction_object(EvalSampleInteraction value);

// The record of one sample; the metadata becomes null when it is None or cannot be converted.
EvalSampleRecord eval_sample_to_record(EvalSample sample);

// EvaluationArtifactBase.samples_to_brevanto_json(samples): one compact JSON text per sample.
// Holds the receiver for exclusive use; does not read it.
py::PyResult<py::PyRef> samples_to_brevanto_json(PyObject* self, const py::FastArgs& args);

}  // namespace solvane::job
