/*
 * Implements the sorted-key JSON object and the numeric constructors of the schema value model.
 * Every lookup, insertion and removal goes through one binary search over the member vector, which
 * stays sorted by key at all times. The constructors pick the stored kind from the sign and
 * finiteness of the number.
 */
#include "schema/schema_value.hpp"

#include <algorithm>
#include <cmath>

namespace solvane::schema {

namespace {
// std::string_view compares through char_traits<char>, which orders like memcmp
// (unsigned bytes, a prefix first): exactly the key order objects must keep.
bool key_less(const SchemaMember& member, std::string_view key) { return std::string_view(member.key) < key; }
}  // namespace

// Goes through set, so unsorted input ends up sorted, and for a duplicate key the last value wins.
SchemaObject::SchemaObject(std::initializer_list<SchemaMember> members) {
  for (const auto& member : members) set(member.key, member.value);
}

std::vector<SchemaMember>::iterator SchemaObject::lower_bound(std::string_view key) {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

std::vector<SchemaMember>::const_iterator SchemaObject::lower_bound(std::string_view key) const {
  return std::lower_bound(members_.begin(), members_.end(), key, key_less);
}

// Inserts at the lower bound, which keeps the vector sorted: with keys "a" and "c", setting "b"
// lands between them.
void SchemaObject::set(std::string key, SchemaValue value) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  members_.insert(it, SchemaMember{std::move(key), std::move(value)});
}

bool SchemaObject::contains(std::string_view key) const { return find(key) != nullptr; }

const SchemaValue* SchemaObject::find(std::string_view key) const {
  auto it = lower_bound(key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

SchemaValue* SchemaObject::find(std::string_view key) {
  auto it = lower_bound(key);
  return it != members_.end() && it->key == key ? &it->value : nullptr;
}

// Erasing a key that is absent does nothing.
void SchemaObject::erase(std::string_view key) {
  auto it = lower_bound(key);
  if (it != members_.end() && it->key == key) members_.erase(it);
}

// Both vectors are sorted, so objects built in different orders compare equal.
bool operator==(const SchemaObject& a, const SchemaObject& b) { return a.members_ == b.members_; }

// Zero goes to the unsigned branch, so SchemaValue(0) equals SchemaValue(std::uint64_t{0}).
SchemaValue::SchemaValue(int i) {
  if (i < 0)
    v_ = Negative{i};
  else
    v_ = static_cast<std::uint64_t>(i);
}

SchemaValue::SchemaValue(std::int64_t i) {
  if (i < 0)
    v_ = Negative{i};
  else
    v_ = static_cast<std::uint64_t>(i);
}

// For NaN or an infinity, v_ keeps its default Null.
SchemaValue::SchemaValue(double d) {
  if (std::isfinite(d)) v_ = d;
}

// True, null, numbers, text and arrays all map to the empty object; only false maps to {"not":
// {}}.
SchemaObject schema_object_of(SchemaValue schema) {
  if (auto* object = schema.as_object()) return std::move(*object);
  if (const bool* b = schema.as_bool(); b && !*b) return SchemaObject{{"not", SchemaObject{}}};
  return SchemaObject{};
}

}  // namespace solvane::schema
