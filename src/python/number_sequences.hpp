// Sequence arguments of numbers (token lists, weights, advantages, log-probabilities) are
// the largest arguments scripts pass: a training batch carries millions of items. Their
// conversion gives exactly the results and errors of converting item by item, without its
// per-item cost where the items are plain:
//  - an object that exports a one-dimensional buffer of numbers (array.array, a NumPy array,
//    a memoryview, strided or not) is read straight from the buffer. Any item that would not
//    convert as it stands (a float where an integer is wanted, an integer out of range, a
//    half-precision NaN, a boolean) sends the whole argument through the item-by-item path,
//    whose result or error for the Python objects the items become is then the answer;
//  - a list or tuple is walked in place, exact ints and floats converted without touching
//    their reference counts; any other item is held while its own conversion runs, since
//    that may run Python code.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "python/py_err.hpp"

namespace solvane::py {

// A 64-bit float rounded to the nearest single-precision value: a magnitude beyond its
// range becomes an infinity of the same sign; NaN stays NaN.
inline float f32_from_double(double v) {
  // Halfway between the largest float and the next power of two: from there on, rounding to
  // nearest gives an infinity (the plain conversion would be undefined behaviour).
  constexpr double kOverflow = 0x1.ffffffp127;
  if (v >= kOverflow) return std::numeric_limits<float>::infinity();
  if (v <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// The items of a one-dimensional numeric buffer as T (std::uint32_t or float); nothing when
// `obj` exports no such buffer or an item does not convert as it stands (see above).
template <class T>
std::optional<std::vector<T>> read_number_buffer(PyObject* obj);

// A sequence of numbers as T (std::uint32_t or float), with the sequence checks of every
// sequence argument: a str is refused, anything else must pass the sequence check.
template <class T>
PyResult<std::vector<T>> convert_number_sequence(PyObject* obj);

}  // namespace solvane::py
