/*
 * Implements a pull-style JSON reader over the text s_. Callers ask for a value of a given kind,
 * and each call skips whitespace, checks the next character through peek, consumes the value and
 * advances pos_. Objects use begin_object, then next_member per member, and end when done is set
 * or close_object succeeds; arrays use begin_array and next_element in the same way. Every method
 * returns false on failure, after fail has stored the first error with its line and column. first_
 * tells next_item whether a comma is due, depth_ is counted in enter and bounded by kMaxDepth, and
 * finish rejects anything after the top-level value.
 */
#include "codec/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "codec/utf8.hpp"

namespace solvane::codec {

std::string JsonError::display() const {
  // Writing errors have no position in any input (line 0): the message alone.
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Quotes each name in backquotes. None gives "no variants", two give "`a` or `b`", and three or
// more give "one of `a`, `b`, `c`".
std::string expected_one_of(const std::string_view* names, std::size_t count) {
  auto q = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (count == 0) return "no variants";
  if (count == 1) return q(names[0]);
  if (count == 2) return q(names[0]) + " or " + q(names[1]);
  std::string s = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ", ";
    s += q(names[i]);
  }
  return s;
}

bool JsonReader::fail(std::string message) {
  if (error_) return false;
  // Line and column of the last character read (column 0 before any character).
  std::size_t line = 1, line_start = 0;
  // Clamps the position to the input end, so a position past the last byte reports the end.
  const std::size_t end = pos_ < s_.size() ? pos_ : s_.size();
  for (std::size_t i = 0; i < end; ++i)
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  error_ = JsonError{std::move(message), line, end - line_start};
  return false;
}

void JsonReader::skip_ws() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Classifies the next value by its first character without consuming it. 't', 'f' and 'n' are
// checked in full later by expect_literal. '-' or a digit marks a number, whose syntax scan_number
// checks.
JsonReader::Next JsonReader::peek() {
  skip_ws();
  if (pos_ >= s_.size()) return Next::End;
  switch (s_[pos_]) {
    case '{': return Next::Object;
    case '[': return Next::Array;
    case '"': return Next::String;
    case 't': return Next::True;
    case 'f': return Next::False;
    case 'n': return Next::Null;
    case '-': return Next::Number;
    default:
      return (s_[pos_] >= '0' && s_[pos_] <= '9') ? Next::Number : Next::Invalid;
  }
}

bool JsonReader::enter() {
  if (++depth_ > kMaxDepth) {
    // The bracket is consumed before failing, so the error column points at it. The same
    // ++pos_-then-fail pattern runs through this file, so that errors name the offending
    // character.
    ++pos_;
    return fail("recursion limit exceeded");
  }
  ++pos_;
  return true;
}

bool JsonReader::begin_object() {
  auto n = peek();
  if (n != Next::Object) {
    if (n == Next::End) return fail("EOF while parsing a value");
    return fail_invalid_type("a map");
  }
  // Set before entering, because the first member needs no comma.
  first_ = true;
  return enter();
}

// Shared by objects and arrays. On the closing character it consumes it and sets done. Otherwise,
// after the first item it requires a comma, then rejects a closer straight after that comma, as in
// "[1,]". On success with done false, pos_ sits at the start of the next item.
bool JsonReader::next_item(char close, const char* eof_message, const char* separator_message, bool& done) {
  skip_ws();
  if (pos_ >= s_.size()) return fail(eof_message);
  if (s_[pos_] == close) {
    ++pos_;
    leave();
    done = true;
    // first_ is one flag for all levels. Leaving it false after a close means the enclosing
    // container, which has just had this one as an item, now expects a comma.
    first_ = false;
    return true;
  }
  if (!first_) {
    if (s_[pos_] != ',') {
      ++pos_;
      return fail(separator_message);
    }
    ++pos_;
    skip_ws();
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_] == close) {
      ++pos_;
      return fail("trailing comma");
    }
  }
  first_ = false;
  done = false;
  return true;
}

// After next_item, reads the key as a JSON string and consumes the colon. This leaves pos_ before
// the member's value, which the caller must read next.
bool JsonReader::next_member(std::string& key, bool& done) {
  if (!next_item('}', "EOF while parsing an object", "expected `,` or `}`", done)) return false;
  if (done) return true;
  if (s_[pos_] != '"') {
    ++pos_;
    return fail("key must be a string");
  }
  if (!read_string(key)) return false;
  skip_ws();
  if (pos_ >= s_.size()) return fail("EOF while parsing an object");
  if (s_[pos_] != ':') {
    ++pos_;
    return fail("expected `:`");
  }
  ++pos_;
  done = false;
  return true;
}

// Requires '}' as the next non-space character. Any other character, such as the start of another
// member, fails with "expected value".
bool JsonReader::close_object() {
  skip_ws();
  if (pos_ >= s_.size()) return fail("EOF while parsing an object");
  if (s_[pos_] != '}') {
    ++pos_;
    return fail("expected value");
  }
  ++pos_;
  leave();
  first_ = false;
  return true;
}

bool JsonReader::begin_array() {
  auto n = peek();
  if (n != Next::Array) {
    if (n == Next::End) return fail("EOF while parsing a value");
    return fail_invalid_type("a sequence");
  }
  first_ = true;
  return enter();
}

bool JsonReader::next_element(bool& done) {
  return next_item(']', "EOF while parsing a list", "expected `,` or `]`", done);
}

// pos_ advances before the compare, so a mismatch is reported at the mismatched character.
bool JsonReader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a value");
    if (s_[pos_++] != c) return fail("expected ident");
  }
  return true;
}

bool JsonReader::read_null() {
  auto n = peek();
  if (n == Next::Null) return expect_literal("null");
  if (n == Next::End) return fail("EOF while parsing a value");
  return fail_invalid_type("unit");
}

// out is set before the literal is checked, so it holds the value even when expect_literal fails.
bool JsonReader::read_bool(bool& out) {
  auto n = peek();
  if (n == Next::True) {
    out = true;
    return expect_literal("true");
  }
  if (n == Next::False) {
    out = false;
    return expect_literal("false");
  }
  if (n == Next::End) return fail("EOF while parsing a value");
  return fail_invalid_type("a boolean");
}

bool JsonReader::parse_escape(std::string& out) {
  // pos_ is at the character after the reverse solidus.
  if (pos_ >= s_.size()) return fail("EOF while parsing a string");
  char c = s_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  auto hex4 = [&](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      char h = s_[pos_++];
      int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
      if (d < 0) return fail("invalid escape");
      v = v << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  // A low surrogate with no high surrogate before it is rejected.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // The second escape must start at once. The end of input and any other text are told apart in
    // the message.
    if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
      if (pos_ >= s_.size()) return fail("EOF while parsing a string");
      return fail("unexpected end of hex escape");
    }
    pos_ += 2;
    std::uint32_t low;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

// Copies plain text in blocks: run marks the start of the current stretch, which is appended when
// a quote or backslash ends it. Raw bytes 0x00 to 0x1F are rejected. Higher bytes are copied
// unchecked, and the whole decoded result is checked as UTF-8 at the end, so that error is placed
// after the closing quote.
bool JsonReader::read_string(std::string& out) {
  auto n = peek();
  if (n != Next::String) {
    if (n == Next::End) return fail("EOF while parsing a value");
    return fail_invalid_type("a string");
  }
  ++pos_;
  out.clear();
  std::size_t run = pos_;
  for (;;) {
    if (pos_ >= s_.size()) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      out.append(s_.data() + run, pos_ - run);
      ++pos_;
      break;
    }
    if (c == '\\') {
      out.append(s_.data() + run, pos_ - run);
      ++pos_;
      if (!parse_escape(out)) return false;
      run = pos_;
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++pos_;
  }
  if (!is_valid_utf8(out)) return fail("invalid unicode code point");
  return true;
}

// Checks JSON number syntax without converting. It takes an optional '-', then either "0" or a
// digit run, so "01" fails. An optional fraction and exponent follow, each needing at least one
// digit. integral stays true only when neither '.' nor an exponent appears, so "1e3" counts as
// floating point.
bool JsonReader::scan_number(std::string_view& text, bool& integral) {
  const std::size_t start = pos_;
  integral = true;
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (!digit()) return fail(pos_ >= s_.size() ? "EOF while parsing a value" : "invalid number");
  if (s_[pos_] == '0') {
    ++pos_;
    if (digit()) return fail("invalid number");
  } else {
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return fail("invalid number");
    while (digit()) ++pos_;
  }
  text = s_.substr(start, pos_ - start);
  last_number_ = text;
  return true;
}

// max lets one routine serve narrower unsigned types. "-0" is read as 0, while any other minus
// sign is out of range. Text above 2^64-1 makes from_chars fail and gets the same invalid-value
// message.
bool JsonReader::read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  if (peek() != Next::Number) return fail_invalid_type(expected);
  std::string_view t;
  bool integral;
  if (!scan_number(t, integral)) return false;
  if (!integral) return fail("invalid type: floating point `" + std::string(t) + "`, expected " + std::string(expected));
  if (t[0] == '-') {
    if (t == "-0") {
      out = 0;
      return true;
    }
    return fail("invalid value: integer `" + std::string(t) + "`, expected " + std::string(expected));
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || out > max)
    return fail("invalid value: integer `" + std::string(t) + "`, expected " + std::string(expected));
  return true;
}

bool JsonReader::read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (peek() != Next::Number) return fail_invalid_type(expected);
  std::string_view t;
  bool integral;
  if (!scan_number(t, integral)) return false;
  if (!integral) return fail("invalid type: floating point `" + std::string(t) + "`, expected " + std::string(expected));
  // from_chars takes the leading '-' itself, and its overflow is reported like a value outside min
  // and max.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || out < min || out > max)
    return fail("invalid value: integer `" + std::string(t) + "`, expected " + std::string(expected));
  return true;
}

// Accepts integer and fractional text alike. Only text that from_chars cannot convert at all
// fails.
bool JsonReader::read_binary64(double& out, std::string_view expected) {
  if (peek() != Next::Number) return fail_invalid_type(expected);
  std::string_view t;
  bool integral;
  if (!scan_number(t, integral)) return false;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves `out` alone here; strtod gives the rounded value: zero of the
    // number's sign on underflow, an infinity of its sign on overflow.
    std::string copy(t);
    out = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  if (ec != std::errc()) return fail("invalid number");
  return true;
}

bool JsonReader::read_f64(double& out, std::string_view expected) {
  if (!read_binary64(out, expected)) return false;
  // Overflow is out of range for an f64, as in any JSON reader.
  if (std::isinf(out)) return fail("number out of range");
  return true;
}

bool JsonReader::read_f32(float& out, std::string_view expected) {
  double d = 0;
  if (!read_binary64(d, expected)) return false;
  // Rounds twice, first to double and then to float.
  out = static_cast<float>(d);  // an infinite d stays infinite
  return true;
}

// Consumes one whole value of any kind with the same checks as the typed readers. It recurses into
// containers, so the depth limit applies, and it discards keys, strings and numbers.
bool JsonReader::skip_value() {
  switch (peek()) {
    case Next::Object: {
      if (!begin_object()) return false;
      std::string key;
      for (;;) {
        bool done;
        if (!next_member(key, done)) return false;
        if (done) return true;
        if (!skip_value()) return false;
      }
    }
    case Next::Array: {
      if (!begin_array()) return false;
      for (;;) {
        bool done;
        if (!next_element(done)) return false;
        if (done) return true;
        if (!skip_value()) return false;
      }
    }
    case Next::String: {
      std::string ignored;
      return read_string(ignored);
    }
    case Next::Number: {
      std::string_view t;
      bool integral;
      return scan_number(t, integral);
    }
    case Next::True: return expect_literal("true");
    case Next::False: return expect_literal("false");
    case Next::Null: return expect_literal("null");
    case Next::End: return fail("EOF while parsing a value");
    case Next::Invalid: ++pos_; return fail("expected value");
  }
  return false;
}

// Meant to follow the top-level value: only whitespace may come after it.
bool JsonReader::finish() {
  skip_ws();
  if (pos_ < s_.size()) {
    ++pos_;
    return fail("trailing characters");
  }
  return true;
}

// Consumes the next value to name it in an error, for example "integer `42`" or a string shown
// with its decoded contents in quotation marks. Objects and arrays are named without being read.
// An empty result means reading failed, and error_ then holds that failure.
std::string JsonReader::describe_next() {
  switch (peek()) {
    case Next::Object: return "map";
    case Next::Array: return "sequence";
    case Next::True: return expect_literal("true") ? "boolean `true`" : "";
    case Next::False: return expect_literal("false") ? "boolean `false`" : "";
    case Next::Null: return expect_literal("null") ? "null" : "";
    case Next::String: {
      std::string s;
      if (!read_string(s)) return {};
      std::string q;
      q.push_back('"');
      q += s;
      q.push_back('"');
      return "string " + q;
    }
    case Next::Number: {
      std::string_view t;
      bool integral;
      if (!scan_number(t, integral)) return {};
      if (!integral) return "floating point `" + std::string(t) + "`";
      return "integer `" + std::string(t) + "`";
    }
    default: return {};
  }
}

// Reports what was found against what was expected. For example, 17 where a string is wanted gives
// "invalid type: integer `17`, expected a string". The column is placed after the number, because
// describe_next consumes it. If describe_next itself fails, its own error is kept.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  auto n = peek();
  if (n == Next::End) return fail("EOF while parsing a value");
  if (n == Next::Invalid) {
    ++pos_;
    return fail("expected value");
  }
  if (n == Next::Object || n == Next::Array) {
    // Containers are reported at their opening character, as nothing of them was read.
    ++pos_;
    return fail("invalid type: " + std::string(n == Next::Object ? "map" : "sequence") + ", expected " +
                std::string(expected));
  }
  std::string what = describe_next();
  if (error_) return false;
  return fail("invalid type: " + what + ", expected " + std::string(expected));
}

// Points at the character that cannot start a value, or reports the end of input.
bool JsonReader::fail_expected_value() {
  if (peek() == Next::End) return fail("EOF while parsing a value");
  ++pos_;
  return fail("expected value");
}

// The value must be a JSON string that Uuid::parse accepts. A parse failure quotes the text and is
// placed after the closing quote.
bool JsonReadRules<Uuid>::read(JsonReader& r, Uuid& u) {
  std::string text;
  if (!r.read_string(text)) return false;
  auto parsed = Uuid::parse(text);
  if (!parsed) return r.fail("UUID parsing failed: invalid UUID text `" + text + "`");
  u = *parsed;
  return true;
}

// Accepts either an array read as a (secs, nanos) tuple, or an object with exactly the fields secs
// and nanos, each once, in any order. Unknown, repeated or missing fields fail.
bool JsonReadRules<Duration>::read(JsonReader& r, Duration& d) {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  if (r.peek() == JsonReader::Next::Array) {
    std::tuple<std::uint64_t, std::uint32_t> t;
    if (!read_json(r, t)) return false;
    secs = std::get<0>(t);
    nanos = std::get<1>(t);
  } else {
    if (r.peek() != JsonReader::Next::Object) return r.fail_invalid_type("struct Duration");
    if (!r.begin_object()) return false;
    bool have_secs = false, have_nanos = false;
    std::string key;
    for (;;) {
      bool done;
      if (!r.next_member(key, done)) return false;
      if (done) break;
      if (key == "secs") {
        if (have_secs) return r.fail("duplicate field `secs`");
        have_secs = true;
        if (!read_json(r, secs)) return false;
      } else if (key == "nanos") {
        if (have_nanos) return r.fail("duplicate field `nanos`");
        have_nanos = true;
        if (!read_json(r, nanos)) return false;
      } else {
        return r.fail("unknown field `" + key + "`, expected `secs` or `nanos`");
      }
    }
    if (!have_secs) return r.fail("missing field `secs`");
    if (!have_nanos) return r.fail("missing field `nanos`");
  }
  // nanos of a billion or more carries into secs. For example, [1, 2500000000] gives secs 3 and
  // nanos 500000000. A carry that would push secs past UINT64_MAX is rejected.
  std::uint64_t carry = nanos / 1'000'000'000u;
  if (secs > UINT64_MAX - carry) return r.fail("overflow deserializing Duration");
  d.secs = secs + carry;
  d.nanos = nanos % 1'000'000'000u;
  return true;
}

}  // namespace solvane::codec
