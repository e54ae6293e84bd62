/*
 * Renders RecipeError values as text for Python: display gives the short message a SolvaneError is
 * raised with, debug a structured form naming each variant and its contents. Helpers format a
 * refused HTTP answer (status, version, headers grouped by name, body decoded lossily) and map
 * connection and worker errors into the recipe and request error types.
 */
#include "python/recipe_error.hpp"

#include <algorithm>

#include "codec/debug_text.hpp"
#include "codec/utf8.hpp"
#include "python/solvane_error.hpp"

namespace solvane::py {
namespace {

std::string repr_of(PyObject* obj) {
  // A null object prints as None, so an absent traceback still reads as a value; a failing repr()
  // is cleared and named instead.
  if (obj == nullptr) return "None";
  PyRef r = PyRef::steal(PyObject_Repr(obj));
  const char* utf8 = r ? PyUnicode_AsUTF8(r.get()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<repr() failed>";
  }
  return utf8;
}

std::string python_error_debug(PyErr& err) {
  PyRef exc = err.value();
  // value() builds a lazy error on the spot; an exception without a traceback shows None there.
  PyRef tb = exc ? PyRef::steal(PyException_GetTraceback(exc.get())) : PyRef();
  return "PyErr { type: " + repr_of(exc ? reinterpret_cast<PyObject*>(Py_TYPE(exc.get())) : nullptr) +
         ", value: " + repr_of(exc.get()) + ", traceback: " + repr_of(tb.get()) + " }";
}

std::string json_error_debug(const codec::JsonError& e) {
  std::string out = "Error(";
  codec::append_debug_string(out, e.message);
  out += ", line: " + std::to_string(e.line) + ", column: " + std::to_string(e.column) + ")";
  return out;
}

// A header value in its own quoted form: printable ASCII and tab as they are (a double
// quote escaped), every other byte as \x and its lower-case hex digits.
void append_header_value(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\t' || (c >= 0x20 && c <= 0x7E)) {
      out += ch;
    } else {
      out += "\\x";
      // No leading zero is written: byte 0x07 prints as \x7, byte 0xc3 as \xc3.
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // ASCII letters only; every other byte passes through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header lines grouped by name: names in order of first occurrence, values in order.
void append_headers(std::string& out, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (headers.empty()) {
    out += "    headers: {},\n";
    return;
  }
  out += "    headers: {\n";
  std::vector<std::string> names;
  for (const auto& [name, value] : headers) {
    const std::string n = lower(name);
    // Names compare after lower-casing, so "Host" and "host" form one group.
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  }
  // Each group rescans all headers: [(A,1),(b,2),(a,3)] prints a: 1, a: 3, then b: 2.
  for (const std::string& n : names) {
    for (const auto& [name, value] : headers) {
      if (lower(name) != n) continue;
      out += "        ";
      codec::append_debug_string(out, n);
      out += ": ";
      append_header_value(out, value);
      out += ",\n";
    }
  }
  out += "    },\n";
}

}  // namespace

std::string refusal_text(const HttpRefusal& refusal) {
  std::string out = "Parts {\n    status: " + std::to_string(refusal.status) + ",\n    version: " + refusal.version + ",\n";
  append_headers(out, refusal.headers);
  out += "}\nbody: ";
  if (!refusal.body) {
    out += "None";
  } else {
    out += "Some(";
    // Body bytes that are not valid UTF-8 are replaced rather than failing the text.
    codec::append_debug_string(out, codec::utf8_lossy(*refusal.body));
    out += ")";
  }
  // An answer kept only in part says so on a line of its own after the body.
  if (!refusal.cut.empty()) out += "\n" + refusal.cut;
  return out;
}

RecipeError recipe_error_from_connect_error(connection::ConnectError err) {
  // Only a WebSocket handshake refused over HTTP with its answer kept becomes an HttpError holding
  // the refusal text; every other connect error is wrapped whole.
  if (auto* ws = std::get_if<connection::ConnectError::WebSocketClientError>(&err.value)) {
    if (auto* sock = std::get_if<connection::SocketError::WebSocketError>(&ws->error.value)) {
      if (sock->error.kind == connection::WsError::Kind::Http && sock->error.refusal) {
        return RecipeError::http(refusal_text(*sock->error.refusal));
      }
    }
  }
  return {RecipeError::BuildClientError{std::move(err)}};
}

Result<void, connection::RequestError> unit_result_from_worker_error(std::optional<protocol::WorkerError> err) {
  // No worker error means success.
  if (!err) return {};
  return Err{connection::RequestError{connection::RequestError::WorkerError{std::move(err->msg)}}};
}

std::string display(RecipeError& err) {
  struct Visitor {
    std::string operator()(RecipeError::ClientError& e) { return e.error.display(); }
    std::string operator()(RecipeError::BuildClientError& e) { return e.error.display(); }
    std::string operator()(RecipeError::EmptyThread&) { return "Empty thread error"; }
    std::string operator()(RecipeError::NonStringFragment&) { return "Non-string fragment error"; }
    std::string operator()(RecipeError::HttpError& e) { return e.text; }
    std::string operator()(RecipeError::PythonError& e) { return "Python error: " + e.error.display(); }
    std::string operator()(RecipeError::JsonError& e) { return "JSON error: " + e.error.display(); }
  };
  // For a PythonError, PyErr::display goes through value(), so a lazy exception is built here.
  return std::visit(Visitor{}, err.value);
}

std::string debug(RecipeError& err) {
  struct Visitor {
    std::string operator()(RecipeError::ClientError& e) { return "ClientError(" + e.error.debug() + ")"; }
    std::string operator()(RecipeError::BuildClientError& e) { return "BuildClientError(" + e.error.debug() + ")"; }
    std::string operator()(RecipeError::EmptyThread&) { return "EmptyThread(EmptyThreadError)"; }
    std::string operator()(RecipeError::NonStringFragment&) { return "NonStringFragment(NonStringFragmentError)"; }
    std::string operator()(RecipeError::HttpError& e) {
      std::string out = "HttpError(";
      codec::append_debug_string(out, e.text);
      return out + ")";
    }
    std::string operator()(RecipeError::PythonError& e) { return "PythonError(" + python_error_debug(e.error) + ")"; }
    std::string operator()(RecipeError::JsonError& e) { return "JsonError(" + json_error_debug(e.error) + ")"; }
  };
  return std::visit(Visitor{}, err.value);
}

PyErr recipe_error_into_py_err(RecipeError err) {
  // The message is fixed now; the SolvaneError instance itself is built only when the error is
  // raised.
  std::string text = display(err);
  return PyErr::lazy(solvane_error_class_ref, std::move(text));
}

// The same form that debug shows inside PythonError(...).
std::string debug(PyErr& err) { return python_error_debug(err); }

}  // namespace solvane::py
