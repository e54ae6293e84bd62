// Shortest round-trip decimal forms of floating-point numbers, in the layouts the
// JSON writer and the debug text use.
#pragma once

#include <string>

namespace solvane::codec {

// Shortest digit string and decimal exponent that read back as exactly `value`
// (finite, non-zero); value == 0.d1d2d3... x 10^point, i.e. `point` digits stand
// before the decimal point.
struct ShortestDecimal {
  char digits[24];
  int count = 0;  // number of significant digits
  int point = 0;  // position of the decimal point relative to the first digit
  bool negative = false;
};
ShortestDecimal shortest_decimal(float value);
ShortestDecimal shortest_decimal(double value);

// JSON number text of a finite f32 ("1.0", "1e13", "0.001", "1.5e-7"); non-finite
// values have no JSON number and must be written as null by the caller.
void append_json_f32(std::string& out, float value);
// The same layout for f64 with the wider positional range (up to 16 integer digits).
void append_json_f64(std::string& out, double value);
// Debug text of an f32: "NaN", "inf", "1.0", "0.0001", "1e-5", "1e16".
void append_debug_f32(std::string& out, float value);
// Debug text of an f64, same rules.
void append_debug_f64(std::string& out, double value);

}  // namespace solvane::codec
