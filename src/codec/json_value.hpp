// An in-memory JSON value: what Python data becomes when it has to travel as JSON
// (builder extra parameters, artifact and sample metadata) and what tool schemas hold.
// Objects keep their members in ascending byte order of the names, so equal values
// always print the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/result.hpp"

namespace solvane::codec {

class JsonWriter;
class JsonReader;
class DebugWriter;
struct JsonError;

class JsonValue {
 public:
  enum class Kind { Null, Bool, UInt, NegInt, Double, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;  // sorted by name, names unique

  JsonValue() = default;
  static JsonValue null() { return {}; }
  static JsonValue boolean(bool b);
  // Non-negative integers always take the unsigned form, so one integer has one form.
  static JsonValue integer(std::int64_t v);
  static JsonValue unsigned_integer(std::uint64_t v);
  // `v` must be finite.
  static JsonValue number(double v);
  static JsonValue string(std::string s);
  static JsonValue array(Array items = {});
  static JsonValue object();

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool as_bool() const { return b_; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_negint() const { return i_; }
  double as_double() const { return d_; }
  const std::string& as_string() const { return s_; }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Object& as_object() const { return object_; }

  // Object members: insert or replace, keeping the byte order of names.
  void set(std::string name, JsonValue value);
  const JsonValue* get(std::string_view name) const;

  bool operator==(const JsonValue& other) const;

  // Compact text (no whitespace) and pretty text (two-space indentation).
  std::string to_compact() const;
  std::string to_pretty() const;
  void write_compact(std::string& out) const;
  void write_pretty(std::string& out, int indent = 0) const;

  // Codec hooks: a JsonValue field is written as itself in JSON messages.
  static void write_json(JsonWriter& w, const JsonValue& v);
  static bool read_json(JsonReader& r, JsonValue& v);
  static void write_debug(DebugWriter& w, const JsonValue& v);

 private:
  Kind kind_ = Kind::Null;
  bool b_ = false;
  std::uint64_t u_ = 0;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
  Array array_;
  Object object_;
};

// Reads one JSON document (whitespace around it allowed, nothing else after it).
Result<JsonValue, JsonError> parse_json_value(std::string_view text);

}  // namespace solvane::codec
