/*
 * Joins the job notifiers to the client session: it takes the shared session record out of a
 * SolvaneClient argument, sends job messages as client-sent events, turns failures into the
 * SolvaneError scripts see and logs conversion errors.
 */
#include "job/job_session_py.hpp"

#include "python/client_shared.hpp"
#include "python/recipe_error.hpp"
#include "python/solvane_client.hpp"
#include "runtime/log.hpp"

namespace solvane::job {

py::PyResult<std::shared_ptr<py::ClientShared>> session_of_client(PyObject* client, const char* arg_name) {
  return py::extract_copy<py::SolvaneClientClass>(client, arg_name);
}

py::PyUnit send_job_message(py::ClientShared& session, protocol::JobMessage message) {
  // Checked before the event is built, so a session that is not usable here sends nothing.
  SOLV_PY_CHECK(py::usable_here(session));
  auto sent = session.protocol().send_event(protocol::CSE{protocol::CSE::JobMessage{std::move(message)}});
  // The connection's error is wrapped as a client recipe error before it becomes a Python error.
  if (!sent.ok()) return Err{py::recipe_error_into_py_err(py::RecipeError::client(std::move(sent).error()))};
  return {};
}

py::PyErr client_error(std::string text) {
  return py::recipe_error_into_py_err(py::RecipeError::client(connection::RequestError::client(std::move(text))));
}

void log_job_error(std::string_view message) { log::error("solvane::job", message); }

}  // namespace solvane::job
