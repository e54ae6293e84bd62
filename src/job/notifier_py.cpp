/*
 * Implements the three notifier classes. JobNotifier prints each report as a line on standard
 * output, SolvaneJobNotifier sends each one as a job message on a client session, and
 * StageNotifier reports for one stage through whichever of the two made it. Every method binds its
 * arguments against its signature from method_decls.hpp, borrows the receiver's value (mutably
 * only in the setters and in the service register_stages), extracts the arguments in signature
 * order and then reports. Only the service notifier checks a stage name against its registered
 * stages.
 */
#include "job/notifier_py.hpp"

#include <algorithm>

#include "job/artifact_py.hpp"
#include "job/job_session_py.hpp"
#include "codec/debug_text.hpp"
#include "job/job_reports.hpp"
#include "job/method_decls.hpp"
#include "python/args.hpp"
#include "python/py_values.hpp"
#include "python/recipe_error.hpp"
#include "python/trampoline.hpp"

namespace solvane::job {
namespace {

using solvane::Err;
using py::PyClass;
using py::PyRef;
using py::PyResult;

// Console lines go straight to file descriptor 1; a failed write is a fault of the process's
// set-up, not of the script's call.
PyResult<PyRef> print_line(const std::string& line) {
  // The console methods all print through here, so a failed write raises the same fault whichever
  // method called.
  auto written = write_stdout(line);
  // The write's error text becomes the fault's message.
  if (!written.ok()) throw py::InternalFault(written.error());
  return PyRef::borrow(Py_None);
}

// The progress arguments that follow the stage (if any) in every report_progress signature.
PyResult<ProgressReport> progress_args(const py::Signature& sig, const py::Bound& b, std::size_t first) {
  ProgressReport r;
  // Indices follow the parameter order tot_num_samples, processed_num_samples, monitoring_link,
  // checkpoints. Methods that take a stage pass first = 1 and read 1 to 4, and a stage notifier
  // passes 0 and reads 0 to 3.
  r.tot_num_samples = SOLV_TRY(py::extract<std::optional<std::uint32_t>>(sig, b, first));
  r.processed_num_samples = SOLV_TRY(py::extract<std::optional<std::uint32_t>>(sig, b, first + 1));
  r.monitoring_link = SOLV_TRY(py::extract<std::optional<std::string>>(sig, b, first + 2));
  r.checkpoints = SOLV_TRY(py::extract<std::optional<std::vector<std::string>>>(sig, b, first + 3));
  return r;
}

// --- JobNotifier -------------------------------------------------------------------------

PyResult<PyRef> console_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const py::Signature& sig = py::signature<decl::kConsoleNew>();
  // JobNotifier takes no arguments, so binding only refuses any that are given; the bound result
  // is dropped.
  SOLV_TRY(py::bind(sig, args, kwargs));
  // Built with the given type because this class alone may be subclassed from Python.
  return PyClass<JobNotifierClass>::create_of_type(JobNotifierValue{}, type);
}

PyResult<PyRef> console_set_monitoring_link(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kConsoleSetMonitoringLink>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  // Mutable borrow because the link is written; the link stays until the next set_monitoring_link
  // and is passed to every later report_progress.
  auto me = SOLV_TRY(PyClass<JobNotifierClass>::borrow_mut(self));
  me->monitoring_link = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> console_report_error(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kConsoleReportError>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  // The borrow is unused except as a check: a receiver of the wrong class fails before the error
  // argument is converted.
  auto me = SOLV_TRY(PyClass<JobNotifierClass>::borrow(self));
  std::string error = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  return print_line(error_line(error));
}

PyResult<PyRef> console_register_stages(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kConsoleRegisterStages>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<JobNotifierClass>::borrow(self));
  auto stages = SOLV_TRY(py::extract<std::vector<std::string>>(sig, b, 0));
  return print_line(stages_line(stages));
}

PyResult<PyRef> console_register_artifact(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kConsoleRegisterArtifact>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<JobNotifierClass>::borrow(self));
  // The argument name is passed so a conversion failure names "artifact".
  JobArtifact artifact = SOLV_TRY(extract_job_artifact(b[0], "artifact"));
  return print_line(artifact_line(artifact));
}

PyResult<PyRef> console_report_progress(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kConsoleReportProgress>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<JobNotifierClass>::borrow(self));
  std::string stage = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  ProgressReport report = SOLV_TRY(progress_args(sig, b, 1));
  // The notifier's stored link is used only when the call gives none.
  return print_line(progress_line(stage, training_stage_info(std::move(report), me->monitoring_link)));
}

PyResult<PyRef> console_stage_notifier(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kConsoleStageNotifier>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<JobNotifierClass>::borrow(self));
  StageNotifierValue stage;
  // Any name is accepted here; unlike the service notifier, the console one keeps no list of
  // registered stages.
  stage.stage = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  // The stage notifier starts with the link the parent has now; later set_monitoring_link calls on
  // either object do not reach the other.
  stage.monitoring_link = me->monitoring_link;
  stage.parent = me.value();
  // Released only after the parent value has been taken from the borrow.
  me.release();
  return new_stage_notifier_object(std::move(stage));
}

PyResult<PyRef> console_repr(PyObject*) { return py::py_str("JobNotifier"); }

PyMethodDef g_console_methods[] = {
    py::method_def<decl::kConsoleSetMonitoringLink, console_set_monitoring_link>(),
    py::method_def<decl::kConsoleReportError, console_report_error>(),
    py::method_def<decl::kConsoleRegisterStages, console_register_stages>(),
    py::method_def<decl::kConsoleRegisterArtifact, console_register_artifact>(),
    py::method_def<decl::kConsoleReportProgress, console_report_progress>(),
    py::method_def<decl::kConsoleStageNotifier, console_stage_notifier>(),
    py::kMethodsEnd,
};

// --- SolvaneJobNotifier ------------------------------------------------------------------

// Wraps a stage report as a JobUpdate and queues it on the notifier's session.
py::PyUnit send_job_update(const ServiceNotifierValue& notifier, const std::string& stage, protocol::JobStageInfo info) {
  // The job id comes from the notifier, the stage name from the caller.
  protocol::StageUpdate update{notifier.job_id, stage, std::move(info)};
  return send_job_message(*notifier.client, {protocol::JobMessage::JobUpdate{std::move(update)}});
}

// Turns a send result into None or the send's error, for the service methods that end with a send.
PyResult<PyRef> none_or(py::PyUnit sent) {
  if (!sent.ok()) return Err{std::move(sent).error()};
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> service_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const py::Signature& sig = py::signature<decl::kServiceNew>();
  py::Bound b = SOLV_TRY(py::bind(sig, args, kwargs));
  ServiceNotifierValue value;
  // A non-SolvaneClient argument gives a TypeError naming "client".
  value.client = SOLV_TRY(session_of_client(b[0], "client"));
  value.job_id = SOLV_TRY(py::extract<std::string>(sig, b, 1));
  // Built with an empty base JobNotifierValue beside the session and job id.
  return PyClass<SolvaneJobNotifierClass>::create_of_type(JobNotifierValue{}, std::move(value), type);
}

PyResult<PyRef> service_set_monitoring_link(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kServiceSetMonitoringLink>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<SolvaneJobNotifierClass>::borrow_mut(self));
  me->monitoring_link = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> service_report_error(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kServiceReportError>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<SolvaneJobNotifierClass>::borrow(self));
  protocol::ErrorReport report{me->job_id, SOLV_TRY(py::extract<std::string>(sig, b, 0))};
  // Success means only that the message was queued.
  return none_or(send_job_message(*me->client, {protocol::JobMessage::ReportError{std::move(report)}}));
}

PyResult<PyRef> service_register_artifact(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kServiceRegisterArtifact>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<SolvaneJobNotifierClass>::borrow(self));
  JobArtifact artifact = SOLV_TRY(extract_job_artifact(b[0], "artifact"));
  auto record = to_protocol_artifact(std::move(artifact));
  // A conversion failure becomes a ValueError that is logged at ERROR with its debug text and
  // raised as a Python recipe error; nothing is sent.
  if (!record.ok()) {
    py::PyErr err = py::PyErr::value_error(std::move(record).error());
    log_job_error("❌ Error converting artifact to quillmar response: " + py::debug(err));
    return Err{py::recipe_error_into_py_err(py::RecipeError::python(std::move(err)))};
  }
  // Each registration message carries exactly one artifact.
  protocol::RegisterJobArtifacts message{me->job_id, {std::move(record).value()}};
  return none_or(send_job_message(*me->client, {protocol::JobMessage::RegisterJobArtifacts{std::move(message)}}));
}

PyResult<PyRef> service_register_stages(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kServiceRegisterStages>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<SolvaneJobNotifierClass>::borrow_mut(self));
  auto names = SOLV_TRY(py::extract<std::vector<std::string>>(sig, b, 0));
  // The message is built from the names before they are moved into stages.
  protocol::RegisterJobStages message{me->job_id, chain_stages(names)};
  // The names are the registered ones from now on, whether or not the message can be sent.
  me->stages = std::move(names);
  return none_or(send_job_message(*me->client, {protocol::JobMessage::RegisterJobStages{std::move(message)}}));
}

PyResult<PyRef> service_report_progress(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kServiceReportProgress>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<SolvaneJobNotifierClass>::borrow(self));
  std::string stage = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  ProgressReport report = SOLV_TRY(progress_args(sig, b, 1));
  // The update carries this notifier's job id and goes out on its session.
  return none_or(send_job_update(me.value(), stage, training_stage_info(std::move(report), me->monitoring_link)));
}

PyResult<PyRef> service_stage_notifier(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kServiceStageNotifier>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<SolvaneJobNotifierClass>::borrow(self));
  std::string stage = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  // Only names from this notifier's latest register_stages call count. With ["a", "b"] registered,
  // asking for "c" fails with a ClientError whose message lists ["a", "b"].
  if (std::find(me->stages.begin(), me->stages.end(), stage) == me->stages.end()) {
    return Err{client_error(unregistered_stage_message(stage, me->stages))};
  }
  StageNotifierValue value;
  value.stage = std::move(stage);
  value.monitoring_link = me->monitoring_link;
  value.parent = me.value();
  me.release();
  return new_stage_notifier_object(std::move(value));
}

PyResult<PyRef> service_repr(PyObject* self) {
  auto me = SOLV_TRY(PyClass<SolvaneJobNotifierClass>::borrow(self));
  // The text says JobNotifier, not SolvaneJobNotifier, and shows the job id bare.
  return py::py_str("JobNotifier(job_id=" + me->job_id + ")");
}

PyMethodDef g_service_methods[] = {
    py::method_def<decl::kServiceSetMonitoringLink, service_set_monitoring_link>(),
    py::method_def<decl::kServiceReportError, service_report_error>(),
    py::method_def<decl::kServiceRegisterArtifact, service_register_artifact>(),
    py::method_def<decl::kServiceRegisterStages, service_register_stages>(),
    py::method_def<decl::kServiceReportProgress, service_report_progress>(),
    py::method_def<decl::kServiceStageNotifier, service_stage_notifier>(),
    py::kMethodsEnd,
};

// --- StageNotifier -----------------------------------------------------------------------

PyResult<PyRef> stage_set_monitoring_link(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kStageSetMonitoringLink>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<StageNotifierClass>::borrow_mut(self));
  me->monitoring_link = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> stage_report_progress(PyObject* self, const py::FastArgs& args) {
  constexpr const py::Signature& sig = py::signature<decl::kStageReportProgress>();
  py::Bound b = SOLV_TRY(py::bind(sig, args));
  auto me = SOLV_TRY(PyClass<StageNotifierClass>::borrow(self));
  ProgressReport report = SOLV_TRY(progress_args(sig, b, 0));
  protocol::JobStageInfo info = training_stage_info(std::move(report), me->monitoring_link);
  // The parent that made the stage notifier chooses the path: a service parent sends a JobUpdate
  // for this stage, and any other parent prints a progress line instead.
  if (const auto* service = std::get_if<ServiceNotifierValue>(&me->parent)) {
    return none_or(send_job_update(*service, me->stage, std::move(info)));
  }
  return print_line(progress_line(me->stage, info));
}

PyResult<PyRef> stage_repr(PyObject* self) {
  auto me = SOLV_TRY(PyClass<StageNotifierClass>::borrow(self));
  // The link goes through codec::debug_text, while the stage name is shown bare.
  return py::py_str("StageNotifier(stage=" + me->stage + ", monitoring_link=" + codec::debug_text(me->monitoring_link) +
                    ")");
}

PyMethodDef g_stage_methods[] = {
    py::method_def<decl::kStageSetMonitoringLink, stage_set_monitoring_link>(),
    py::method_def<decl::kStageReportProgress, stage_report_progress>(),
    py::kMethodsEnd,
};

}  // namespace

// Only this class sets subclassable; the other two refuse Python subclasses.
py::ClassSpec JobNotifierClass::spec() {
  return {
      .doc = py::text_signature<decl::kConsoleNew>(),
      .methods = g_console_methods,
      .constructor = py::new_entry<console_new>,
      .repr = py::unary_entry<console_repr>,
      .subclassable = true,
  };
}

py::ClassSpec SolvaneJobNotifierClass::spec() {
  return {
      .doc = py::text_signature<decl::kServiceNew>(),
      .methods = g_service_methods,
      .constructor = py::new_entry<service_new>,
      .repr = py::unary_entry<service_repr>,
  };
}

// No constructor is set, so StageNotifier objects come only from new_stage_notifier_object, which
// both stage_notifier methods call.
py::ClassSpec StageNotifierClass::spec() {
  return {
      .methods = g_stage_methods,
      .repr = py::unary_entry<stage_repr>,
  };
}

PyResult<PyRef> new_stage_notifier_object(StageNotifierValue value) {
  // Created with the class's own type, never a subclass.
  return PyClass<StageNotifierClass>::create(std::move(value));
}

}  // namespace solvane::job
