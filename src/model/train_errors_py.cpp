#include "model/train_errors_py.hpp"

#include <utility>

#include "codec/debug_text.hpp"
#include "model/loss_targets.hpp"
#include "python/recipe_error.hpp"
#include "python/solvane_error.hpp"

namespace solvane::model {

namespace {

// PENDING the connection layer's RequestError: the same display texts, built here.
py::PyErr solvane_error(std::string text) { return py::PyErr::lazy(py::solvane_error_class_ref, std::move(text)); }

}  // namespace

py::PyErr loss_input_error(LossInputError error) {
  switch (error) {
    case LossInputError::EmptyThread:
      return py::recipe_error_into_py_err(py::RecipeError::empty_thread());
    case LossInputError::MaskMismatch:
      return client_error(std::string(kMaskMismatchText));
    case LossInputError::ImagesNotSupported:
      break;
  }
  // The service serialized images that the pairwise losses cannot carry yet; not the
  // script's mistake, and not a protocol failure either.
  throw py::InternalFault(std::string(kImagesNotSupportedText));
}

py::PyErr client_error(std::string text) {
  std::string out = "ClientError: ";
  codec::append_debug_string(out, text);
  return solvane_error(std::move(out));
}

py::PyUnit unit_result_into_py(protocol::UnitResult result) {
  auto* failed = std::get_if<protocol::UnitResult::Error>(&result.value);
  if (failed == nullptr) return {};
  std::string out = "WorkerError: [";
  for (const auto& msg : failed->value.msg) {
    out += "\n    ";
    codec::append_debug_string(out, msg);
    out += ",";
  }
  out += failed->value.msg.empty() ? "]" : "\n]";
  return Err{solvane_error(std::move(out))};
}

}  // namespace solvane::model
