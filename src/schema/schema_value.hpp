// The JSON value model that schemas are built from. Objects always enumerate their
// members in byte order of the keys, so the printed schema text never depends on the
// order in which a builder happened to insert members.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace solvane::schema {

class SchemaValue;
struct SchemaMember;

// A JSON object: unique text keys, enumerated in ascending order of their UTF-8 bytes
// (compared unsigned; a prefix sorts before the longer key).
class SchemaObject {
 public:
  SchemaObject() = default;
  SchemaObject(std::initializer_list<SchemaMember> members);

  // Inserts the member, replacing the value of a key that is already present.
  void set(std::string key, SchemaValue value);
  bool contains(std::string_view key) const;
  const SchemaValue* find(std::string_view key) const;
  SchemaValue* find(std::string_view key);
  void erase(std::string_view key);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  friend bool operator==(const SchemaObject&, const SchemaObject&);

 private:
  std::vector<SchemaMember>::iterator lower_bound(std::string_view key);
  std::vector<SchemaMember>::const_iterator lower_bound(std::string_view key) const;

  std::vector<SchemaMember> members_;
};

using SchemaArray = std::vector<SchemaValue>;

// A JSON value. Numbers keep their kind: unsigned and negative integers print without
// a fraction, floats always with one.
class SchemaValue {
 public:
  struct Null {
    friend bool operator==(Null, Null) { return true; }
  };
  // A negative integer; non-negative integers are always held unsigned.
  struct Negative {
    std::int64_t value;
    friend bool operator==(Negative, Negative) = default;
  };
  using Variant = std::variant<Null, bool, std::uint64_t, Negative, double, std::string,
                               SchemaArray, SchemaObject>;

  SchemaValue() = default;
  SchemaValue(std::nullptr_t) {}                                   // NOLINT: JSON null
  SchemaValue(bool b) : v_(b) {}                                   // NOLINT
  SchemaValue(std::uint64_t u) : v_(u) {}                          // NOLINT
  SchemaValue(std::uint32_t u) : v_(std::uint64_t{u}) {}           // NOLINT
  SchemaValue(int i);                                              // NOLINT
  SchemaValue(std::int64_t i);                                     // NOLINT
  // A float that is not finite has no JSON form and becomes null.
  SchemaValue(double d);                                           // NOLINT
  SchemaValue(const char* s) : v_(std::string(s)) {}               // NOLINT
  SchemaValue(std::string s) : v_(std::move(s)) {}                 // NOLINT
  SchemaValue(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  SchemaValue(SchemaArray a) : v_(std::move(a)) {}                 // NOLINT
  SchemaValue(SchemaObject o) : v_(std::move(o)) {}                // NOLINT

  // A 32-bit float widened exactly to 64 bits (so 0.1f stays 0.10000000149011612).
  static SchemaValue from_f32(float f) { return SchemaValue(static_cast<double>(f)); }

  const Variant& variant() const { return v_; }

  bool is_null() const { return std::holds_alternative<Null>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<SchemaArray>(v_); }
  bool is_object() const { return std::holds_alternative<SchemaObject>(v_); }

  const bool* as_bool() const { return std::get_if<bool>(&v_); }
  const std::uint64_t* as_unsigned() const { return std::get_if<std::uint64_t>(&v_); }
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const SchemaArray* as_array() const { return std::get_if<SchemaArray>(&v_); }
  SchemaArray* as_array() { return std::get_if<SchemaArray>(&v_); }
  const SchemaObject* as_object() const { return std::get_if<SchemaObject>(&v_); }
  SchemaObject* as_object() { return std::get_if<SchemaObject>(&v_); }

  friend bool operator==(const SchemaValue&, const SchemaValue&) = default;

 private:
  Variant v_;
};

struct SchemaMember {
  std::string key;
  SchemaValue value;
  friend bool operator==(const SchemaMember&, const SchemaMember&) = default;
};

// Where a schema object is needed but a boolean schema is held: true is the schema
// that accepts everything ({}), false the one that accepts nothing ({"not": {}}).
SchemaObject schema_object_of(SchemaValue schema);

}  // namespace solvane::schema
