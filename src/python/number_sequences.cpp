#include "python/number_sequences.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "python/args.hpp"

namespace solvane::py {
namespace {

// --- reading a buffer --------------------------------------------------------------------

// A half-precision float's bits; read only to be widened exactly to double.
struct Half {
  std::uint16_t bits;
};

double widen(Half h) {
  const bool negative = (h.bits & 0x8000) != 0;
  const int exponent = (h.bits >> 10) & 0x1F;
  const int mantissa = h.bits & 0x3FF;
  double magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(mantissa, -24);  // zero or subnormal
  } else if (exponent == 0x1F) {
    magnitude = mantissa == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    magnitude = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return negative ? -magnitude : magnitude;
}

// What one buffer item becomes as T, or false when the item-by-item path must decide (it
// fails there, or the Python object the item becomes is not one this table can mirror).
template <class T>
struct FromItem;

template <>
struct FromItem<std::uint32_t> {
  static bool convert(std::int64_t v, std::uint32_t& out) {
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  static bool convert(std::uint64_t v, std::uint32_t& out) {
    if (v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }
  // A float is no integer: a TypeError item by item.
  template <class F>
  static bool convert(F, std::uint32_t&) {
    return false;
  }
};

template <>
struct FromItem<float> {
  // Through double, as the interpreter's float conversion goes.
  static bool convert(std::int64_t v, float& out) {
    out = f32_from_double(static_cast<double>(v));
    return true;
  }
  static bool convert(std::uint64_t v, float& out) {
    out = f32_from_double(static_cast<double>(v));
    return true;
  }
  static bool convert(double v, float& out) {
    out = f32_from_double(v);
    return true;
  }
  // Widened to double and back, a float keeps its value; a NaN comes back quiet, as the
  // hardware's conversions leave it, which the compiler may not do for a round trip it
  // folds away.
  static bool convert(float v, float& out) {
    if (v != v) v = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) | 0x00400000u);
    out = v;
    return true;
  }
  // A half-precision NaN's payload depends on who widens it: left to the item's own type.
  static bool convert(Half v, float& out) {
    const double d = widen(v);
    if (d != d) return false;
    out = f32_from_double(d);
    return true;
  }
};

// Items of storage type S (as the buffer holds them) widened to W, then converted to T.
template <class T, class S, class W>
bool read_items(const char* data, Py_ssize_t count, Py_ssize_t stride, std::vector<T>& out) {
  out.resize(static_cast<std::size_t>(count));
  T* dst = out.data();
  // Split so that the contiguous case is a plain loop the compiler can vectorise.
  auto one = [&](Py_ssize_t i, const char* at) {
    S raw;
    std::memcpy(&raw, at, sizeof raw);  // the buffer's items need not be aligned
    return FromItem<T>::convert(static_cast<W>(raw), dst[i]);
  };
  bool ok = true;
  if (stride == static_cast<Py_ssize_t>(sizeof(S))) {
    for (Py_ssize_t i = 0; i < count; ++i) ok &= one(i, data + i * static_cast<Py_ssize_t>(sizeof(S)));
  } else {
    for (Py_ssize_t i = 0; i < count && ok; ++i) ok = one(i, data + i * stride);
  }
  return ok;
}

enum class Kind { Signed, Unsigned, Float, Other };

// The kind of a struct-module format of one item in native byte order ('@', '=' or, on a
// little-endian machine, '<' in front); Other for every other format.
Kind kind_of(const char* format) {
  if (format == nullptr) return Kind::Unsigned;  // plain bytes
  const char* code = format;
  if (*code == '@' || *code == '=' || (*code == '<' && std::endian::native == std::endian::little) ||
      ((*code == '>' || *code == '!') && std::endian::native == std::endian::big))
    ++code;
  if (code[0] == '\0' || code[1] != '\0') return Kind::Other;
  switch (code[0]) {
    case 'b': case 'h': case 'i': case 'l': case 'q': case 'n': return Kind::Signed;
    case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N': return Kind::Unsigned;
    case 'e': case 'f': case 'd': return Kind::Float;
    default: return Kind::Other;  // '?' included: a NumPy boolean is no integer
  }
}

template <class T>
bool read_view(const Py_buffer& view, std::vector<T>& out) {
  const auto* data = static_cast<const char*>(view.buf);
  const Py_ssize_t n = view.shape[0], stride = view.strides[0];
  switch (kind_of(view.format)) {
    case Kind::Signed:
      switch (view.itemsize) {
        case 1: return read_items<T, std::int8_t, std::int64_t>(data, n, stride, out);
        case 2: return read_items<T, std::int16_t, std::int64_t>(data, n, stride, out);
        case 4: return read_items<T, std::int32_t, std::int64_t>(data, n, stride, out);
        case 8: return read_items<T, std::int64_t, std::int64_t>(data, n, stride, out);
      }
      return false;
    case Kind::Unsigned:
      switch (view.itemsize) {
        case 1: return read_items<T, std::uint8_t, std::uint64_t>(data, n, stride, out);
        case 2: return read_items<T, std::uint16_t, std::uint64_t>(data, n, stride, out);
        case 4: return read_items<T, std::uint32_t, std::uint64_t>(data, n, stride, out);
        case 8: return read_items<T, std::uint64_t, std::uint64_t>(data, n, stride, out);
      }
      return false;
    case Kind::Float:
      switch (view.itemsize) {
        case 2: return read_items<T, Half, Half>(data, n, stride, out);
        case 4: return read_items<T, float, float>(data, n, stride, out);
        case 8: return read_items<T, double, double>(data, n, stride, out);
      }
      return false;
    case Kind::Other: return false;
  }
  return false;
}

// Releases a buffer view when it goes.
class BufferView {
 public:
  explicit BufferView(PyObject* obj) : ok_(PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) == 0) {
    // An exporter that cannot give this view (an object array, say) leaves the item-by-item
    // path to decide; its refusal is no error of the argument's.
    if (!ok_) PyErr_Clear();
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (ok_) PyBuffer_Release(&view_);
  }
  const Py_buffer* get() const { return ok_ ? &view_ : nullptr; }

 private:
  Py_buffer view_{};
  bool ok_;
};

// --- walking a list or tuple -------------------------------------------------------------

// One item of a list or tuple as T. Exact ints and floats are converted in place: no Python
// code runs for them, so the sequence cannot change under the borrowed pointer; any other
// item is held during its conversion. Every path gives the error FromPy<T> gives.
template <class T>
PyResult<T> convert_item(PyObject* x);

template <>
PyResult<std::uint32_t> convert_item<std::uint32_t>(PyObject* x) {
  if (PyLong_CheckExact(x)) {
    const unsigned long long v = PyLong_AsUnsignedLongLong(x);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return Err{PyErr::fetch()};
    if (v <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(v);
  }
  PyRef held = PyRef::borrow(x);
  return FromPy<std::uint32_t>::convert(held.get());
}

template <>
PyResult<float> convert_item<float>(PyObject* x) {
  if (PyFloat_CheckExact(x)) return f32_from_double(PyFloat_AS_DOUBLE(x));
  if (PyLong_CheckExact(x)) {
    // What the float conversion does with an int, without the float object it makes.
    const double v = PyLong_AsDouble(x);
    if (v == -1.0 && PyErr_Occurred()) return Err{PyErr::fetch()};
    return f32_from_double(v);
  }
  PyRef held = PyRef::borrow(x);
  return FromPy<float>::convert(held.get());
}

// The commonest items, converted without a call or a result to wrap: a float for a float, an
// int that fits for an integer. False leaves the item to convert_item.
bool plain_item(PyObject* x, float& out) {
  if (!PyFloat_CheckExact(x)) return false;
  out = f32_from_double(PyFloat_AS_DOUBLE(x));
  return true;
}
bool plain_item(PyObject* x, std::uint32_t& out) {
  if (!PyLong_CheckExact(x)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
  if (overflow != 0 || v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// How many items ahead the walk asks for an item's memory: far enough to cover a fetch from
// main memory, where a large list's items usually are.
constexpr std::size_t kAhead = 64;

template <class T>
PyResult<std::vector<T>> convert_items(PyObject* obj) {
  PyRef fast = SOLV_TRY(sequence_items(obj));
  std::vector<T> out(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get())));
  std::size_t done = 0;
  // The items and their number are read again after every item that is not plain: its
  // conversion may run Python code, which could change a list that is its own fast form.
  while (done < static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get()))) {
    PyObject* const* items = PySequence_Fast_ITEMS(fast.get());
    const auto n = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.get()));
    if (out.size() < n) out.resize(n);  // grown by an item's conversion: its new items count too
    // Plain items run no Python code: a tight loop over them, fetching ahead of the reads.
    while (done < n) {
      if (done + kAhead < n) __builtin_prefetch(items[done + kAhead]);
      if (!plain_item(items[done], out[done])) break;
      ++done;
    }
    if (done == n) break;
    out[done] = SOLV_TRY(convert_item<T>(items[done]));
    ++done;
  }
  out.resize(done);
  return out;
}

}  // namespace

template <class T>
std::optional<std::vector<T>> read_number_buffer(PyObject* obj) {
  if (!PyObject_CheckBuffer(obj)) return std::nullopt;
  BufferView view(obj);
  const Py_buffer* v = view.get();
  if (v == nullptr || v->ndim != 1 || v->suboffsets != nullptr) return std::nullopt;
  std::vector<T> out;
  if (!read_view(*v, out)) return std::nullopt;
  return out;
}

template <class T>
PyResult<std::vector<T>> convert_number_sequence(PyObject* obj) {
  SOLV_PY_CHECK(check_sequence(obj));
  if (!PyList_CheckExact(obj) && !PyTuple_CheckExact(obj)) {
    if (auto read = read_number_buffer<T>(obj)) return std::move(*read);
  }
  return convert_items<T>(obj);
}

template std::optional<std::vector<std::uint32_t>> read_number_buffer(PyObject*);
template std::optional<std::vector<float>> read_number_buffer(PyObject*);
template PyResult<std::vector<std::uint32_t>> convert_number_sequence(PyObject*);
template PyResult<std::vector<float>> convert_number_sequence(PyObject*);

}  // namespace solvane::py
