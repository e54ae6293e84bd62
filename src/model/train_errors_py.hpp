// How the training model's calls fail for scripts: the errors of building a loss's inputs,
// a worker failure reported for a training or optimizer step, and the client-side failures
// of a protocol call.
#pragma once

#include <string>

#include "connection/errors.hpp"
#include "model/losses.hpp"
#include "protocol/responses.hpp"
#include "python/py_err.hpp"

namespace solvane::model {

// EmptyThread as "Empty thread error"; a short list as the client error "Vector doesn't
// match mask". Image tokens in a pairwise loss are an internal fault ("not yet
// implemented"), thrown.
py::PyErr loss_input_error(LossInputError error);

// A protocol call's failure as scripts see it: SolvaneError with the error's display text.
py::PyErr request_error_into_py(connection::RequestError error);

// A protocol call's client-side failure: "ClientError: " and the quoted text.
py::PyErr client_error(std::string text);

// A training step's outcome: nothing, or the workers' failure ("WorkerError: " and their
// messages, one per line).
py::PyUnit unit_result_into_py(protocol::UnitResult result);

}  // namespace solvane::model
