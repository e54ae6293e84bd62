#include "job/job_session_py.hpp"

#include "codec/debug_text.hpp"
#include "python/args.hpp"
#include "runtime/log.hpp"
#include "python/solvane_error.hpp"

namespace solvane::job {

// The session record and its connection are not part of the module yet: no SolvaneClient can
// be given, and nothing can be queued.
py::PyResult<std::shared_ptr<py::ClientShared>> session_of_client(PyObject* client, const char* arg_name) {
  return Err{py::argument_error(arg_name, py::PyErr::type_error(py::conversion_message(client, "SolvaneClient")))};
}

py::PyUnit send_job_message(py::ClientShared&, protocol::JobMessage) {
  return Err{py::PyErr::lazy(py::solvane_error_class_ref, "QuillmarError: SendError { .. }")};
}

py::PyErr client_error(std::string text) {
  std::string display = "ClientError: ";
  codec::append_debug_string(display, text);
  return py::PyErr::lazy(py::solvane_error_class_ref, std::move(display));
}

void log_job_error(std::string_view message) { log::error("solvane::job", message); }

}  // namespace solvane::job
