/*
 * Binds Python call arguments to a C++ Signature and converts Python objects to C++ values,
 * raising errors worded like the interpreter's own. Both bind overloads fill one Bound slot per
 * parameter, positionals first and then keywords. Unknown keywords go to a var-keywords dict when
 * the signature has one. At the end, every missing required parameter is reported at once. The
 * converters return a PyResult holding the value or the fetched Python error, and argument_error
 * prefixes a TypeError with the argument's name.
 */
#include "python/args.hpp"

#include <limits>
#include <string_view>
#include <vector>

namespace solvane::py {
namespace {

std::string callable_name(const Signature& sig) { return std::string(sig.callable) + "()"; }

std::size_t required_count(const Signature& sig) {
  std::size_t n = 0;
  for (const Param& p : sig.params) n += p.required ? 1 : 0;
  return n;
}

PyErr too_many_positional(const Signature& sig, std::size_t given) {
  std::string m = callable_name(sig);
  const std::size_t required = required_count(sig);
  // Example: 3 parameters, 1 required, 4 given reads "f() takes from 1 to 3 positional arguments
  // but 4 were given". With all 3 required it reads "takes 3".
  if (required == sig.params.size()) {
    m += " takes " + std::to_string(sig.params.size());
  } else {
    m += " takes from " + std::to_string(required) + " to " + std::to_string(sig.params.size());
  }
  m += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  return PyErr::type_error(std::move(m));
}

PyErr missing_required(const Signature& sig, const std::vector<const char*>& names) {
  std::string m = callable_name(sig) + " missing " + std::to_string(names.size()) + " required positional " +
                  (names.size() == 1 ? "argument" : "arguments") + ": ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Two names join as "'a' and 'b'"; three as "'a', 'b', and 'c'".
    if (i > 0) m += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    m += "'";
    m += names[i];
    m += "'";
  }
  return PyErr::type_error(std::move(m));
}

std::optional<std::size_t> param_index(const Signature& sig, PyObject* keyword) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    // Only str keywords can match. Any other keyword falls through to the var-keywords dict or the
    // unexpected-keyword error.
    if (PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, sig.params[i].name) == 0) return i;
  }
  return std::nullopt;
}

// Binds one keyword argument; surplus keywords go to the var-keywords dict when there is one.
PyUnit bind_keyword(const Signature& sig, Bound& bound, PyObject* keyword, PyObject* value) {
  if (auto i = param_index(sig, keyword)) {
    // A slot already filled, by a positional or an earlier keyword, makes a second value an error.
    if (bound.values[*i] != nullptr) {
      return Err{PyErr::type_error(callable_name(sig) + " got multiple values for argument '" +
                                   sig.params[*i].name + "'")};
    }
    bound.values[*i] = value;
    return {};
  }
  // Surplus keywords go into the dict made in start_binding and are not matched against parameters
  // again.
  if (sig.var_keywords) return status(PyDict_SetItem(bound.var_keywords.get(), keyword, value));
  std::string name;
  if (!str_of(keyword, name)) name = "<unprintable>";
  return Err{PyErr::type_error(callable_name(sig) + " got an unexpected keyword argument '" + name + "'")};
}

PyResult<Bound> start_binding(const Signature& sig, PyObject* const* positional, std::size_t nargs) {
  // A signature larger than Bound's capacity is a programming error, so it is thrown rather than
  // returned as a Python error.
  if (sig.params.size() > Bound::kMaxParams) throw InternalFault("too many parameters in a signature");
  // Checked before any slot is filled; the positionals then take the first nargs slots in order.
  if (nargs > sig.params.size()) return Err{too_many_positional(sig, nargs)};
  Bound bound;
  for (std::size_t i = 0; i < nargs; ++i) bound.values[i] = positional[i];
  if (sig.var_keywords) {
    // The dict is made before any keyword is bound, because bind_keyword inserts surplus keywords
    // into it.
    bound.var_keywords = PyRef::steal(PyDict_New());
    if (!bound.var_keywords) return Err{PyErr::fetch()};
  }
  return bound;
}

PyResult<Bound> finish_binding(const Signature& sig, Bound bound) {
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].required && bound.values[i] == nullptr) missing.push_back(sig.params[i].name);
  }
  if (!missing.empty()) return Err{missing_required(sig, missing)};
  return bound;
}

}  // namespace

PyResult<Bound> bind(const Signature& sig, const FastArgs& call) {
  Bound bound = SOLV_TRY(start_binding(sig, call.args, static_cast<std::size_t>(call.nargs)));
  // In the vectorcall layout the keyword values follow the positionals in args, in kwnames order,
  // so value k sits at args[nargs + k].
  const Py_ssize_t nkw = call.kwnames != nullptr ? PyTuple_GET_SIZE(call.kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    auto r = bind_keyword(sig, bound, PyTuple_GET_ITEM(call.kwnames, k), call.args[call.nargs + k]);
    if (!r.ok()) return Err{std::move(r).error()};
  }
  return finish_binding(sig, std::move(bound));
}

PyResult<Bound> bind(const Signature& sig, PyObject* args, PyObject* kwargs) {
  PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
  Bound bound = SOLV_TRY(start_binding(sig, items, static_cast<std::size_t>(PyTuple_GET_SIZE(args))));
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
    auto r = bind_keyword(sig, bound, key, value);
    if (!r.ok()) return Err{std::move(r).error()};
  }
  return finish_binding(sig, std::move(bound));
}

PyErr argument_error(const char* name, PyErr err) {
  PyRef exc = err.value();
  // A non-TypeError, or an error with no exception instance, passes through unchanged.
  if (!exc || !PyErr_GivenExceptionMatches(exc.get(), PyExc_TypeError)) return err;
  std::string message;
  if (!str_of(exc.get(), message)) message = "<exception str() failed>";
  // An exception raised without a text (a bare `raise TypeError`) is named by its class, as
  // the interpreter's own report does: the reason is never empty.
  if (message.empty()) message = type_qualname(exc.get());
  // Example: a TypeError "expected str" for argument "path" becomes "argument 'path': expected
  // str".
  PyErr named = PyErr::type_error(std::string("argument '") + name + "': " + message);
  // Only an exception that passed through Python frames has a traceback; one the glue or the
  // interpreter's C code made says nothing more than its text, which the message carries.
  PyRef traceback = PyRef::steal(PyException_GetTraceback(exc.get()));
  if (!traceback) return named;
  PyRef rewritten = named.value();
  // The original becomes the cause of the renamed exception, which keeps its traceback reachable.
  // release hands over the reference, since PyException_SetCause steals it.
  if (PyExceptionInstance_Check(rewritten.get())) PyException_SetCause(rewritten.get(), exc.release());
  return PyErr::from_instance(std::move(rewritten));
}

std::string conversion_message(PyObject* obj, const char* target) {
  return "'" + type_qualname(obj) + "' object cannot be converted to '" + target + "'";
}

PyUnit check_sequence(PyObject* obj) {
  // Python treats a str as a sequence, but it is refused here so a string is never read as its
  // characters.
  if (PyUnicode_Check(obj)) return Err{PyErr::type_error("'str' object cannot be read as a sequence of items")};
  if (!PySequence_Check(obj)) return Err{PyErr::type_error(conversion_message(obj, "Sequence"))};
  return {};
}

PyResult<PyRef> sequence_items(PyObject* obj) {
  // Exact lists and tuples are used as they are. Anything else, including their subclasses, is
  // copied into a new list.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return PyRef::borrow(obj);
  // Not PySequence_Fast: it replaces a TypeError of the iteration with its own message.
  return new_ref(PySequence_List(obj));
}

PyUnit for_each_sequence_item(PyObject* obj, const std::function<PyUnit(PyObject*)>& item) {
  SOLV_PY_CHECK(check_sequence(obj));
  PyRef fast = SOLV_TRY(sequence_items(obj));
  // The length is read at each step: converting an item may run Python code, which could
  // shrink a list that is its own fast form.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    // Holding the item keeps it alive if the callback's Python code removes it from the list.
    PyRef x = PyRef::borrow(PySequence_Fast_GET_ITEM(fast.get(), i));
    SOLV_PY_CHECK(item(x.get()));
  }
  return {};
}

PyResult<std::string> FromPy<std::string>::convert(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return Err{PyErr::type_error(conversion_message(obj, "str"))};
  Py_ssize_t size = 0;
  // The UTF-8 copy uses the explicit size, so embedded NUL characters survive. A str that cannot
  // be encoded returns the fetched error.
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return Err{PyErr::fetch()};
  return std::string(utf8, static_cast<std::size_t>(size));
}

namespace {
// An int, or the result of the object's index conversion (which raises TypeError without it).
PyResult<PyRef> as_int(PyObject* obj) {
  // An int or int subclass is used directly; other objects need an index conversion, so a float is
  // refused.
  if (PyLong_Check(obj)) return PyRef::borrow(obj);
  return new_ref(PyNumber_Index(obj));
}
}  // namespace

PyResult<std::uint64_t> FromPy<std::uint64_t>::convert(PyObject* obj) {
  PyRef i = SOLV_TRY(as_int(obj));
  const unsigned long long v = PyLong_AsUnsignedLongLong(i.get());
  // -1 converted to unsigned is both the error sentinel and the largest value, so only a set error
  // decides. A negative int fails here with OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Err{PyErr::fetch()};
  return static_cast<std::uint64_t>(v);
}

PyResult<std::uint32_t> FromPy<std::uint32_t>::convert(PyObject* obj) {
  std::uint64_t v = SOLV_TRY(FromPy<std::uint64_t>::convert(obj));
  // Example: 2**32 passes the 64-bit conversion and is refused here with OverflowError, while
  // 2**32 - 1 is kept.
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    return Err{PyErr::lazy(std_exception_class<&PyExc_OverflowError>, "out of range integral type conversion attempted")};
  }
  return static_cast<std::uint32_t>(v);
}

PyResult<std::int64_t> FromPy<std::int64_t>::convert(PyObject* obj) {
  PyRef i = SOLV_TRY(as_int(obj));
  const long long v = PyLong_AsLongLong(i.get());
  if (v == -1 && PyErr_Occurred()) return Err{PyErr::fetch()};
  return static_cast<std::int64_t>(v);
}

PyResult<double> FromPy<double>::convert(PyObject* obj) {
  // An int is accepted too, through its float conversion.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return Err{PyErr::fetch()};
  return v;
}

PyResult<float> FromPy<float>::convert(PyObject* obj) {
  return f32_from_double(SOLV_TRY(FromPy<double>::convert(obj)));
}

bool is_numpy_bool(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  // Matched by type name, so NumPy is not imported, and either name of its boolean type is
  // accepted.
  return name != nullptr && (std::string_view(name) == "numpy.bool_" || std::string_view(name) == "numpy.bool");
}

// A bool, or NumPy's boolean scalar through its truth value; never an int.
PyResult<bool> FromPy<bool>::convert(PyObject* obj) {
  // An int, even 0 or 1, is refused, since only bool and NumPy's boolean scalar get through.
  if (PyBool_Check(obj)) return obj == Py_True;
  if (!is_numpy_bool(obj)) return Err{PyErr::type_error(conversion_message(obj, "bool"))};
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return Err{PyErr::fetch()};
  return truth == 1;
}

PyResult<std::map<std::string, std::string>> FromPy<std::map<std::string, std::string>>::convert(PyObject* obj) {
  if (!PyDict_Check(obj)) return Err{PyErr::type_error(conversion_message(obj, "dict"))};
  std::map<std::string, std::string> out;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // The dict may run Python code (a str subclass's hooks) only through conversion, which
    // touches the items alone; hold them anyway so a mutation cannot free them under us.
    PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
    std::string ks = SOLV_TRY(FromPy<std::string>::convert(k.get()));
    std::string vs = SOLV_TRY(FromPy<std::string>::convert(v.get()));
    // The std::map keeps entries sorted by key, not in the dict's order.
    out.insert_or_assign(std::move(ks), std::move(vs));
  }
  return out;
}

PyResult<std::pair<PyRef, PyRef>> tuple_pair(PyObject* obj) {
  if (!PyTuple_Check(obj)) return Err{PyErr::type_error(conversion_message(obj, "tuple"))};
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 2) {
    return Err{PyErr::type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n))};
  }
  return std::pair{PyRef::borrow(PyTuple_GET_ITEM(obj, 0)), PyRef::borrow(PyTuple_GET_ITEM(obj, 1))};
}

PyResult<std::pair<std::string, std::string>> text_pair(PyObject* obj) {
  auto [first, second] = SOLV_TRY(tuple_pair(obj));
  std::string a = SOLV_TRY(FromPy<std::string>::convert(first.get()));
  std::string b = SOLV_TRY(FromPy<std::string>::convert(second.get()));
  return std::pair{std::move(a), std::move(b)};
}

namespace {

PyResult<bool> is_abc_mapping(PyObject* obj) {
  // Imported only on this path, which is reached just by objects that are not dicts.
  PyRef abc = SOLV_TRY(new_ref(PyImport_ImportModule("collections.abc")));
  PyRef mapping = SOLV_TRY(new_ref(PyObject_GetAttrString(abc.get(), "Mapping")));
  const int is = PyObject_IsInstance(obj, mapping.get());
  if (is < 0) return Err{PyErr::fetch()};
  return is == 1;
}

}  // namespace

PyResult<TextMapping> FromPy<TextMapping>::convert(PyObject* obj) {
  using Dict = std::map<std::string, std::string>;
  if (PyDict_Check(obj)) return TextMapping{SOLV_TRY(FromPy<Dict>::convert(obj))};
  if (!SOLV_TRY(is_abc_mapping(obj))) return Err{PyErr::type_error(conversion_message(obj, "Mapping"))};
  // A new list of the pairs items() gives; the list holds each pair while it is converted.
  PyRef items = SOLV_TRY(new_ref(PyMapping_Items(obj)));
  TextMapping out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    auto [key, value] = SOLV_TRY(text_pair(PyList_GET_ITEM(items.get(), i)));
    // Pairs whose keys are equal strings keep the last value.
    out.entries.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace solvane::py
