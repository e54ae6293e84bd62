// The Python callables of the job notifiers, the artifacts and the evaluation samples, each
// declared once (see python/callable_decl.hpp); the class docstrings, the method tables, the
// argument binding and the type-stub records take their names and parameters from here.
#pragma once

#include "python/callable_decl.hpp"

namespace solvane::job::decl {

using py::constructor;
using py::method;
using py::optional;

// ---- Notifiers: the console notifier, the service notifier (same methods) and a stage's

inline constexpr py::ParamDecl kProgressParams[] = {"stage", optional("tot_num_samples"),
                                                    optional("processed_num_samples"), optional("monitoring_link"),
                                                    optional("checkpoints")};
// A stage notifier reports on its own stage.
inline constexpr py::ParamDecl kStageProgressParams[] = {optional("tot_num_samples"), optional("processed_num_samples"),
                                                         optional("monitoring_link"), optional("checkpoints")};

inline constexpr auto kConsoleNew = constructor("JobNotifier");
inline constexpr auto kConsoleSetMonitoringLink = method("JobNotifier", "set_monitoring_link", {"monitoring_link"});
inline constexpr auto kConsoleReportError = method("JobNotifier", "report_error", {"error"});
inline constexpr auto kConsoleRegisterStages = method("JobNotifier", "register_stages", {"stages"});
inline constexpr auto kConsoleRegisterArtifact = method("JobNotifier", "register_artifact", {"artifact"});
inline constexpr auto kConsoleReportProgress = method("JobNotifier", "report_progress", kProgressParams);
inline constexpr auto kConsoleStageNotifier = method("JobNotifier", "stage_notifier", {"stage"});

inline constexpr auto kServiceNew = constructor("SolvaneJobNotifier", {"client", "job_id"});
inline constexpr auto kServiceSetMonitoringLink =
    method("SolvaneJobNotifier", "set_monitoring_link", {"monitoring_link"});
inline constexpr auto kServiceReportError = method("SolvaneJobNotifier", "report_error", {"error"});
inline constexpr auto kServiceRegisterArtifact = method("SolvaneJobNotifier", "register_artifact", {"artifact"});
inline constexpr auto kServiceRegisterStages = method("SolvaneJobNotifier", "register_stages", {"stages"});
inline constexpr auto kServiceReportProgress = method("SolvaneJobNotifier", "report_progress", kProgressParams);
inline constexpr auto kServiceStageNotifier = method("SolvaneJobNotifier", "stage_notifier", {"stage"});

inline constexpr auto kStageSetMonitoringLink = method("StageNotifier", "set_monitoring_link", {"monitoring_link"});
inline constexpr auto kStageReportProgress = method("StageNotifier", "report_progress", kStageProgressParams);

// ---- Artifacts

inline constexpr auto kJobArtifactNew =
    constructor("JobArtifact", {"id", "name", "kind", optional("uri")}).collecting("py_kwargs");
inline constexpr auto kEvaluationArtifactNew =
    constructor("EvaluationArtifactBase", {"name", "uri", "id"}).collecting("py_kwargs");
inline constexpr auto kSamplesToJson = method("EvaluationArtifactBase", "samples_to_brevanto_json", {"samples"});

// ---- Evaluation samples

inline constexpr auto kGradeNew = constructor("Grade", {"value", "grader_key", optional("reasoning")});
inline constexpr auto kInteractionNew = constructor("EvalSampleInteraction", {"thread", optional("source")});
inline constexpr auto kSampleNew = constructor("EvalSample", {"interaction", "grades", "dataset_key"});

}  // namespace solvane::job::decl
