/*
 * Turns a Python object into a JSON value by trying, in a fixed order, null, booleans, signed then
 * unsigned 64-bit integers, floats, str, dict, list and tuple, and last the object's str() text.
 * convert picks the case and carries the nesting depth; the container walkers call it back for
 * each member with depth plus one, and each failure returns up through them as a PyResult.
 */
#include "python/py_json.hpp"

#include <cmath>
#include <string>

#include "python/args.hpp"

namespace solvane::py {
namespace {

using codec::JsonValue;

// Declared ahead because the container walkers below recurse into it.
PyResult<JsonValue> convert(PyObject* obj, int depth);

std::optional<JsonValue> as_signed(PyObject* obj) {
  const long long v = PyLong_AsLongLong(obj);
  // -1 is also a valid value, hence the PyErr_Occurred test; an int outside the signed range, or a
  // non-integer, is cleared so the next form is tried.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return JsonValue::integer(v);
}

std::optional<JsonValue> as_unsigned(PyObject* obj) {
  // Non-ints go through __index__ first; 2**63, too large for as_signed, lands here, while a
  // negative int too large for as_signed fails here too and goes on to as_double.
  PyRef index = PyLong_Check(obj) ? PyRef::borrow(obj) : PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return JsonValue::unsigned_integer(v);
}

// A double when the object has one; no value (and no error) when it has none.
PyResult<std::optional<JsonValue>> as_double(PyObject* obj) {
  double v = 0;
  if (PyFloat_CheckExact(obj)) {
    v = PyFloat_AS_DOUBLE(obj);
  } else {
    // Also reached by ints beyond 64 bits and by objects with __float__; an int too large for a
    // double, like 10**400, fails here and ends as its str() text.
    v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::optional<JsonValue>();
    }
  }
  if (!std::isfinite(v)) return Err{PyErr::value_error("NaN/Inf not valid in JSON")};
  return std::optional<JsonValue>(JsonValue::number(v));
}

PyResult<std::string> utf8_text(PyObject* str) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 == nullptr) return Err{PyErr::fetch()};
  return std::string(utf8, static_cast<std::size_t>(size));
}

PyResult<std::string> str_text(PyObject* obj) {
  PyRef text = SOLV_TRY(new_ref(PyObject_Str(obj)));
  return utf8_text(text.get());
}

PyResult<JsonValue> from_dict(PyObject* dict, int depth) {
  JsonValue out = JsonValue::object();
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0, seen = 0;
  PyObject *key = nullptr, *value = nullptr;
  for (;;) {
    // A hook run by an earlier item may have changed the dict; never read on through it.
    if (PyDict_GET_SIZE(dict) != size) return Err{PyErr::runtime_error("dictionary changed size during iteration")};
    if (!PyDict_Next(dict, &pos, &key, &value)) break;
    // Counting against the starting size catches keys swapped while the size stays equal, which
    // would otherwise be walked without end.
    if (++seen > size) return Err{PyErr::runtime_error("dictionary keys changed during iteration")};
    // The item must outlive hooks that could drop it from the dict.
    PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
    // Non-str keys take their str() text, so the key 1 becomes "1".
    std::string name = PyUnicode_Check(k.get()) ? SOLV_TRY(utf8_text(k.get())) : SOLV_TRY(str_text(k.get()));
    out.set(std::move(name), SOLV_TRY(convert(v.get(), depth + 1)));
  }
  return out;
}

PyResult<JsonValue> from_list(PyObject* list, int depth) {
  const Py_ssize_t start_len = PyList_GET_SIZE(list);
  JsonValue::Array items;
  items.reserve(static_cast<std::size_t>(start_len));
  // The live size is checked each step, so a list a hook shortens ends the walk early rather than
  // being read past its end.
  for (Py_ssize_t i = 0; i < start_len && i < PyList_GET_SIZE(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    items.push_back(SOLV_TRY(convert(item.get(), depth + 1)));
  }
  return JsonValue::array(std::move(items));
}

PyResult<JsonValue> from_tuple(PyObject* tuple, int depth) {
  const Py_ssize_t len = PyTuple_GET_SIZE(tuple);
  JsonValue::Array items;
  items.reserve(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) items.push_back(SOLV_TRY(convert(PyTuple_GET_ITEM(tuple, i), depth + 1)));
  return JsonValue::array(std::move(items));
}

PyResult<JsonValue> convert(PyObject* obj, int depth) {
  // The top value is depth 0, so a list holding itself fails when convert reaches depth 129.
  if (depth > kMaxJsonNesting) {
    return Err{PyErr::value_error("value nested too deeply to convert to JSON (more than " +
                                  std::to_string(kMaxJsonNesting) + " levels)")};
  }
  if (obj == Py_None) return JsonValue::null();
  // Checked before the integer tries: bool is an int subclass, and True would otherwise become 1.
  if (PyBool_Check(obj)) return JsonValue::boolean(obj == Py_True);
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return Err{PyErr::fetch()};
    return JsonValue::boolean(truth != 0);
  }
  if (auto i = as_signed(obj)) return std::move(*i);
  if (auto u = as_unsigned(obj)) return std::move(*u);
  if (auto d = SOLV_TRY(as_double(obj))) return std::move(*d);
  if (PyUnicode_Check(obj)) return JsonValue::string(SOLV_TRY(utf8_text(obj)));
  if (PyDict_Check(obj)) return from_dict(obj, depth);
  if (PyList_Check(obj)) return from_list(obj, depth);
  if (PyTuple_Check(obj)) return from_tuple(obj, depth);
  return JsonValue::string(SOLV_TRY(str_text(obj)));
}

}  // namespace

PyResult<codec::JsonValue> py_to_json_value(PyObject* obj) { return convert(obj, 0); }

}  // namespace solvane::py
