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
#include "python/py_err.hpp"

namespace solvane::py {

struct EmptyThreadError {};
struct NonStringFragmentError {};

struct RecipeError {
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
  std::variant<EmptyThread, NonStringFragment, HttpError, PythonError, JsonError> value;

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

// The head of a plain HTTP answer to the websocket upgrade, as the refusal text shows it.
struct HttpRefusal {
  std::uint16_t status = 0;
  std::string version;                                        // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;   // in order, repeats kept
  std::optional<std::string> body;                            // raw bytes
};

// The multi-line text of a refused upgrade: the head in structured debug form, then
// "\nbody: " and the body (None, or Some("...") after replacing invalid UTF-8).
std::string refusal_text(const HttpRefusal& refusal);

}  // namespace solvane::py
