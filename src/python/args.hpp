// Argument handling shared by every method and by get_client: binding the call's positional
// and keyword arguments to the parameters of the callable's text signature, and converting
// each bound value, with the TypeError messages scripts see.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/callable_decl.hpp"
#include "python/number_sequences.hpp"
#include "python/py_err.hpp"

namespace solvane::py {

// The arguments of a METH_FASTCALL | METH_KEYWORDS call, as the interpreter passes them.
struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;  // tuple of keyword names (their values follow the positional ones), or null
};

struct Signature {
  // The name used in binding messages: "get_client" or "SolvaneClient.model".
  const char* callable;
  std::span<const Param> params;
  // True when the text signature ends with a "**name" parameter collecting surplus keywords.
  bool var_keywords = false;
};

// The outcome of binding: one borrowed value per parameter (null when an optional parameter
// was not given) and, for signatures with var_keywords, the dict of surplus keywords (a new
// dict, empty when none were given).
struct Bound {
  static constexpr std::size_t kMaxParams = 12;
  PyObject* values[kMaxParams] = {};
  PyRef var_keywords;
  PyObject* operator[](std::size_t i) const { return values[i]; }
};

namespace detail {
template <const auto& D>
inline constexpr Signature kSignatureOf{callable_name<D>(), D.params, D.var_keywords != nullptr};
}  // namespace detail

// The binding signature of a declared callable: its parameters are the ones its text
// signature shows.
template <const auto& D>
constexpr const Signature& signature() {
  static_assert(D.params.size() <= Bound::kMaxParams, "more parameters than binding holds");
  return detail::kSignatureOf<D>;
}

PyResult<Bound> bind(const Signature& sig, const FastArgs& call);
// The classic convention: a tuple of positional arguments and a dict of keywords (or null).
PyResult<Bound> bind(const Signature& sig, PyObject* args, PyObject* kwargs);

// --- conversions ---------------------------------------------------------------------------
// Each returns the converted value or the conversion's own error; `extract` adds the
// "argument 'name': " prefix to a TypeError and passes every other error unchanged.

template <class T>
struct FromPy;

template <>
struct FromPy<std::string> {
  static PyResult<std::string> convert(PyObject* obj);
};
template <>
struct FromPy<std::uint64_t> {
  static PyResult<std::uint64_t> convert(PyObject* obj);
};
template <>
struct FromPy<std::int64_t> {
  static PyResult<std::int64_t> convert(PyObject* obj);
};
template <>
struct FromPy<std::uint32_t> {
  static PyResult<std::uint32_t> convert(PyObject* obj);
};
template <>
struct FromPy<double> {
  static PyResult<double> convert(PyObject* obj);
};
// The interpreter's float conversion, then rounded to the nearest single-precision value (a
// magnitude beyond its range becomes an infinity of the same sign; NaN stays NaN).
template <>
struct FromPy<float> {
  static PyResult<float> convert(PyObject* obj);
};
template <>
struct FromPy<bool> {
  static PyResult<bool> convert(PyObject* obj);
};
template <>
struct FromPy<std::map<std::string, std::string>> {
  static PyResult<std::map<std::string, std::string>> convert(PyObject* obj);
};
// Any mapping of str to str: a dict as above, or else any instance of collections.abc.Mapping
// (a MappingProxyType, a user's Mapping class), read through its items(). A key or value that
// is no str fails the same way as in a dict.
struct TextMapping {
  std::map<std::string, std::string> entries;
};
template <>
struct FromPy<TextMapping> {
  static PyResult<TextMapping> convert(PyObject* obj);
};
// An optional parameter: not given, or None, is absent.
template <class T>
struct FromPy<std::optional<T>> {
  static PyResult<std::optional<T>> convert(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::optional<T>();
    auto v = FromPy<T>::convert(obj);
    if (!v.ok()) return Err{std::move(v).error()};
    return std::optional<T>(std::move(v).value());
  }
};

// The two items of a 2-tuple; anything else fails with TypeError.
PyResult<std::pair<PyRef, PyRef>> tuple_pair(PyObject* obj);
// A 2-tuple of two str, converted.
PyResult<std::pair<std::string, std::string>> text_pair(PyObject* obj);

// The checks of every sequence parameter: a str is refused (its characters are never the
// items a parameter means), anything else must pass the interpreter's sequence check.
PyUnit check_sequence(PyObject* obj);

// The items of a sequence parameter (see check_sequence) as a list or tuple: an exact list or
// tuple itself, anything else iterated into a new list. An error of the iteration (an
// __iter__ that raises or is None, a generator failing midway) is returned as it was raised,
// so that its own class and text reach the caller.
PyResult<PyRef> sequence_items(PyObject* obj);

// A sequence parameter (see check_sequence); `item` is called for each item in order and the
// first failure ends the walk.
PyUnit for_each_sequence_item(PyObject* obj, const std::function<PyUnit(PyObject*)>& item);

template <class T>
struct FromPy<std::vector<T>> {
  static PyResult<std::vector<T>> convert(PyObject* obj) {
    std::vector<T> out;
    SOLV_PY_CHECK(for_each_sequence_item(obj, [&](PyObject* x) -> PyUnit {
      out.push_back(SOLV_TRY(FromPy<T>::convert(x)));
      return {};
    }));
    return out;
  }
};

// Sequences of numbers, read from a buffer where they can be (see number_sequences.hpp).
template <>
struct FromPy<std::vector<std::uint32_t>> {
  static PyResult<std::vector<std::uint32_t>> convert(PyObject* obj) {
    return convert_number_sequence<std::uint32_t>(obj);
  }
};
template <>
struct FromPy<std::vector<float>> {
  static PyResult<std::vector<float>> convert(PyObject* obj) { return convert_number_sequence<float>(obj); }
};

// Rewrites a conversion's TypeError as "argument '<name>': <message>"; other errors pass. A
// TypeError raised by Python code (a sequence's __iter__, an item's __index__) becomes the
// rewritten error's cause, so its class and traceback stay in view.
PyErr argument_error(const char* name, PyErr err);

// Converts the value bound to parameter `index` of `sig`.
template <class T>
PyResult<T> extract(const Signature& sig, const Bound& bound, std::size_t index) {
  auto v = FromPy<T>::convert(bound[index]);
  if (!v.ok()) return Err{argument_error(sig.params[index].name, std::move(v).error())};
  return v;
}

// NumPy's boolean scalar, recognised by its type's name so that NumPy need not be imported.
bool is_numpy_bool(PyObject* obj);

// The message of a failed type check: "'<type>' object cannot be converted to '<target>'".
std::string conversion_message(PyObject* obj, const char* target);

}  // namespace solvane::py
