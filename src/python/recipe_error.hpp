// RecipeError: the one error of every Python-facing operation, and its conversions. At the
// boundary it becomes brevanto_solvane.SolvaneError with the error's display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec/json_reader.hpp"
#include "connection/errors.hpp"
#include "protocol/responses.hpp"
#include "python/py_err.hpp"

namespace solvane::py {

struct EmptyThreadError {};
struct NonStringFragmentError {};

struct RecipeError {
  struct ClientError {
    connection::RequestError error;
  };
  struct BuildClientError {
    connection::ConnectError error;
  };
  struct EmptyThread {
    EmptyThreadError error;
  };
  struct NonStringFragment {
    NonStringFragmentError error;
  };
  struct HttpError {
    std::string text;
  };
  // A Python exception raised inside an operation. Holds a Python object: made, displayed
  // and released under the interpreter lock only.
  struct PythonError {
    PyErr error;
  };
  struct JsonError {
    codec::JsonError error;
  };
  std::variant<ClientError, BuildClientError, EmptyThread, NonStringFragment, HttpError, PythonError, JsonError> value;

  // Every protocol call's error becomes ClientError.
  static RecipeError client(connection::RequestError err) { return {ClientError{std::move(err)}}; }
  static RecipeError empty_thread() { return {EmptyThread{}}; }
  static RecipeError non_string_fragment() { return {NonStringFragment{}}; }
  static RecipeError http(std::string text) { return {HttpError{std::move(text)}}; }
  static RecipeError python(PyErr err) { return {PythonError{std::move(err)}}; }
  static RecipeError json(codec::JsonError err) { return {JsonError{std::move(err)}}; }
};

// The display text: what str() of the SolvaneError shows.
std::string display(RecipeError& err);
// The debug form: "<Variant>(<payload debug>)", as other subsystems' messages embed it.
std::string debug(RecipeError& err);

// The debug form of a Python error: "PyErr { type: <class ...>, value: ..., traceback: ... }".
std::string debug(PyErr& err);

// The one conversion to a Python exception: a SolvaneError whose single argument is the
// display text, built only when raised.
PyErr recipe_error_into_py_err(RecipeError err);

// A refused websocket upgrade (a plain HTTP answer) becomes HttpError with the refusal
// text; every other ConnectError becomes BuildClientError, unchanged.
RecipeError recipe_error_from_connect_error(connection::ConnectError err);

// The payload of a UnitResult reply: absent is success, a WorkerError fails with
// RequestError::WorkerError holding its messages (status and rank are dropped).
Result<void, connection::RequestError> unit_result_from_worker_error(std::optional<protocol::WorkerError> err);

using connection::HttpRefusal;

// The multi-line text of a refused upgrade: the head in structured debug form, then
// "\nbody: " and the body (None, or Some("...") after replacing invalid UTF-8); an
// answer kept only in part ends with a line that says what was cut.
std::string refusal_text(const HttpRefusal& refusal);

}  // namespace solvane::py
