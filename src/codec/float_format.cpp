/*
 * Formats floating-point numbers as the shortest decimal that reads back to the same value, for
 * JSON and for debug text. shortest_of asks std::to_chars for the shortest scientific form and
 * splits it into a ShortestDecimal holding the digits, their count, the point position and the
 * sign. append_positional and append_exponent lay those digits out. append_json chooses between
 * the two layouts from the decimal point position, and append_debug chooses from the magnitude.
 * Zero is handled before shortest_of is called, and so are NaN and infinities in debug text.
 */
#include "codec/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace solvane::codec {
namespace {

// Copies the mantissa digits without the point, reads the exponent after 'e', and drops trailing
// zeros. point is the exponent plus one, because one digit stands before the point in scientific
// form. For example, 1500.0 gives "1.5e+03", so digits "15", count 2, exponent 3 and point 4.
template <class F>
ShortestDecimal shortest_of(F value) {
  ShortestDecimal d;
  d.negative = std::signbit(value);
  char buf[64];
  // Scientific form of the shortest round-trip representation: "d.ddde[+-]xx".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const char* p = buf;
  int exp = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  // p[1] == '+' adds one to skip a plus sign, which from_chars does not accept.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp);
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  d.point = exp + 1;
  return d;
}

void append_zeros(std::string& out, int n) { out.append(static_cast<std::size_t>(n > 0 ? n : 0), '0'); }

// d.point - 1 turns the point position back into the scientific exponent. For example, digits "15"
// with point -6 are written as "1.5e-7".
void append_exponent(std::string& out, const ShortestDecimal& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  out += std::to_string(d.point - 1);
}

// Positional form with at least one digit after the point.
void append_positional(std::string& out, const ShortestDecimal& d) {
  // Three cases, by where the point falls. Past the last digit it pads zeros and adds ".0", inside
  // the digits it splits them, and before the digits it writes "0." and -k zeros. For example,
  // digits "1" with point 14 give "10000000000000.0", and with point -2 they give "0.001".
  const int k = d.point, n = d.count;
  if (k >= n) {
    out.append(d.digits, n);
    append_zeros(out, k - n);
    out += ".0";
  } else if (k > 0) {
    out.append(d.digits, k);
    out.push_back('.');
    out.append(d.digits + k, n - k);
  } else {
    out += "0.";
    append_zeros(out, -k);
    out.append(d.digits, n);
  }
}

template <class F>
void append_json(std::string& out, F value, int max_int_digits) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  ShortestDecimal d = shortest_of(value);
  if (d.negative) out.push_back('-');
  const int k = d.point;
  // Positional when the integer part has 1 to max_int_digits digits, or when k is from -5 to 0.
  // For example, 1.5e-6 has point -5 and prints "0.0000015", while an f32 1e13 has point 14, which
  // is above 13, and prints "1e13".
  if ((k >= 1 && k <= max_int_digits) || (k >= -5 && k <= 0))
    append_positional(out, d);
  else
    append_exponent(out, d);
}

template <class F>
void append_debug(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  ShortestDecimal d = shortest_of(value);
  if (d.negative) out.push_back('-');
  const F mag = std::fabs(value);
  // Debug text tests the magnitude instead and stays positional in [1e-4, 1e16). So 0.0001 stays
  // positional, while 1e-5 and 1e16 take the exponent form.
  if (mag >= F(1e-4) && mag < F(1e16))
    append_positional(out, d);
  else
    append_exponent(out, d);
}

}  // namespace

ShortestDecimal shortest_decimal(float value) { return shortest_of(value); }
ShortestDecimal shortest_decimal(double value) { return shortest_of(value); }
void append_json_f32(std::string& out, float value) { append_json(out, value, 13); }
void append_json_f64(std::string& out, double value) { append_json(out, value, 16); }
void append_debug_f32(std::string& out, float value) { append_debug(out, value); }
void append_debug_f64(std::string& out, double value) { append_debug(out, value); }

}  // namespace solvane::codec
