// What the service notifier needs of the session: the session record behind a SolvaneClient
// argument, queuing one job message on the session's connection without waiting, the errors
// scripts see, and the ERROR log event of a failed artifact conversion.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "protocol/job_messages.hpp"
#include "python/py_err.hpp"

namespace solvane::py {
struct ClientShared;
}

namespace solvane::job {

// One more counted reference to the session record of a SolvaneClient argument; the class
// check's TypeError names the argument.
py::PyResult<std::shared_ptr<py::ClientShared>> session_of_client(PyObject* client, const char* arg_name);

// Queues `message` as a client-sent event. Success means only that it was queued; a closed
// connection gives the SolvaneError scripts see for it.
py::PyUnit send_job_message(py::ClientShared& session, protocol::JobMessage message);

// The SolvaneError of a refusal by the client itself: "ClientError: " and the quoted text.
py::PyErr client_error(std::string text);

// Logs at ERROR with the target "solvane::job".
void log_job_error(std::string_view message);

}  // namespace solvane::job
