/*
 * Turns training-side failures into the Python errors scripts receive. Protocol request errors are
 * wrapped as client recipe errors. Loss-input errors map to an empty-thread recipe error or a
 * client error with fixed text, and the image case is thrown instead of returned. A UnitResult
 * holding a worker message becomes a worker request error; any other UnitResult is success.
 */
#include "model/train_errors_py.hpp"

#include <utility>

#include "connection/errors.hpp"
#include "model/loss_targets.hpp"
#include "python/recipe_error.hpp"

namespace solvane::model {

py::PyErr request_error_into_py(connection::RequestError error) {
  return py::recipe_error_into_py_err(py::RecipeError::client(std::move(error)));
}

py::PyErr loss_input_error(LossInputError error) {
  // The switch returns for two of the enum's cases. ImagesNotSupported, or any value outside the
  // enum, falls through to the throw below.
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
  return request_error_into_py(connection::RequestError::client(std::move(text)));
}

py::PyUnit unit_result_into_py(protocol::UnitResult result) {
  // A null pointer means the variant holds something other than Error, which counts as success and
  // yields an empty unit.
  auto* failed = std::get_if<protocol::UnitResult::Error>(&result.value);
  if (failed == nullptr) return {};
  // The workers' message becomes a worker RequestError, then goes through the same conversion as
  // any protocol failure.
  return Err{request_error_into_py(connection::RequestError::worker(std::move(failed->value.msg)))};
}

}  // namespace solvane::model
