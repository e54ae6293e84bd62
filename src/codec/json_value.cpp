/*
 * Holds any JSON value as a kind tag plus the one payload field that kind uses; the factories set
 * both, and objects keep their members sorted by name so set and get can binary-search. read_json
 * drives a JsonReader token by token, recursing into arrays and objects. The compact and pretty
 * writers share write_scalar for non-container values, and write_json passes the compact text to
 * the writer as one raw value. parse_json_value requires the value to fill the whole text,
 * whitespace aside.
 */
#include "codec/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "codec/debug_text.hpp"
#include "codec/float_format.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_writer.hpp"

namespace solvane::codec {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.b_ = b;
  return v;
}

// Non-negative values are stored as UInt, so integer(5) == unsigned_integer(5); NegInt only ever
// holds values below zero, which keeps the kind-first comparison in operator== consistent.
JsonValue JsonValue::integer(std::int64_t i) {
  if (i >= 0) return unsigned_integer(static_cast<std::uint64_t>(i));
  JsonValue v;
  v.kind_ = Kind::NegInt;
  v.i_ = i;
  return v;
}

JsonValue JsonValue::unsigned_integer(std::uint64_t u) {
  JsonValue v;
  v.kind_ = Kind::UInt;
  v.u_ = u;
  return v;
}

JsonValue JsonValue::number(double d) {
  JsonValue v;
  v.kind_ = Kind::Double;
  v.d_ = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.s_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(Array items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.array_ = std::move(items);
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind_ = Kind::Object;
  return v;
}

// lower_bound finds the first member whose name is not less than name. An equal name has its value
// replaced, and any other name is inserted at that spot, which keeps the order: with members a and
// c, set("b") goes between them.
void JsonValue::set(std::string name, JsonValue value) {
  auto it = std::lower_bound(object_.begin(), object_.end(), name,
                             [](const Member& m, const std::string& n) { return m.first < n; });
  if (it != object_.end() && it->first == name)
    it->second = std::move(value);
  else
    object_.emplace(it, std::move(name), std::move(value));
}

// The binary search depends on the sorted order that set maintains; an absent name gives nullptr.
const JsonValue* JsonValue::get(std::string_view name) const {
  auto it = std::lower_bound(object_.begin(), object_.end(), name,
                             [](const Member& m, std::string_view n) { return m.first < n; });
  return it != object_.end() && it->first == name ? &it->second : nullptr;
}

bool JsonValue::operator==(const JsonValue& o) const {
  // Kinds must match first, so UInt 1 and Double 1.0 are unequal; Double uses ==, so a NaN never
  // equals itself.
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return b_ == o.b_;
    case Kind::UInt: return u_ == o.u_;
    case Kind::NegInt: return i_ == o.i_;
    case Kind::Double: return d_ == o.d_;
    case Kind::String: return s_ == o.s_;
    case Kind::Array: return array_ == o.array_;
    case Kind::Object: return object_ == o.object_;
  }
  return false;
}

namespace {
// Arrays and objects fall through to default and write nothing; each caller handles them before
// getting here.
void write_scalar(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case JsonValue::Kind::UInt: out += std::to_string(v.as_uint()); break;
    case JsonValue::Kind::NegInt: out += std::to_string(v.as_negint()); break;
    case JsonValue::Kind::Double:
      // JSON has no form for infinities or NaN, so they are written as null.
      if (std::isfinite(v.as_double()))
        append_json_f64(out, v.as_double());
      else
        out += "null";
      break;
    case JsonValue::Kind::String: append_json_string(out, v.as_string()); break;
    default: break;
  }
}
}  // namespace

void JsonValue::write_compact(std::string& out) const {
  if (kind_ == Kind::Array) {
    out.push_back('[');
    for (std::size_t i = 0; i < array_.size(); ++i) {
      if (i) out.push_back(',');
      array_[i].write_compact(out);
    }
    out.push_back(']');
  } else if (kind_ == Kind::Object) {
    out.push_back('{');
    for (std::size_t i = 0; i < object_.size(); ++i) {
      if (i) out.push_back(',');
      append_json_string(out, object_[i].first);
      out.push_back(':');
      object_[i].second.write_compact(out);
    }
    out.push_back('}');
  } else {
    write_scalar(out, *this);
  }
}

// indent is the column of the value's own closing bracket, and items go two spaces deeper: at
// indent 0, an array of 1 and 2 becomes "[\n  1,\n  2\n]". Empty containers stay on one line.
void JsonValue::write_pretty(std::string& out, int indent) const {
  auto pad = [&](int n) { out.append(static_cast<std::size_t>(n), ' '); };
  if (kind_ == Kind::Array) {
    if (array_.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < array_.size(); ++i) {
      pad(indent + 2);
      array_[i].write_pretty(out, indent + 2);
      out += i + 1 < array_.size() ? ",\n" : "\n";
    }
    pad(indent);
    out.push_back(']');
  } else if (kind_ == Kind::Object) {
    if (object_.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < object_.size(); ++i) {
      pad(indent + 2);
      append_json_string(out, object_[i].first);
      out += ": ";
      object_[i].second.write_pretty(out, indent + 2);
      out += i + 1 < object_.size() ? ",\n" : "\n";
    }
    pad(indent);
    out.push_back('}');
  } else {
    write_scalar(out, *this);
  }
}

std::string JsonValue::to_compact() const {
  std::string out;
  write_compact(out);
  return out;
}

std::string JsonValue::to_pretty() const {
  std::string out;
  write_pretty(out);
  return out;
}

void JsonValue::write_json(JsonWriter& w, const JsonValue& v) { w.raw_value(v.to_compact()); }

bool JsonValue::read_json(JsonReader& r, JsonValue& v) {
  switch (r.peek()) {
    case JsonReader::Next::Null: v = null(); return r.read_null();
    case JsonReader::Next::True:
    case JsonReader::Next::False: {
      bool b;
      if (!r.read_bool(b)) return false;
      v = boolean(b);
      return true;
    }
    case JsonReader::Next::String: {
      std::string s;
      if (!r.read_string(s)) return false;
      v = string(std::move(s));
      return true;
    }
    case JsonReader::Next::Number: {
      // Integers that fit 64 bits stay integers; anything else becomes a double.
      double d;
      // read_f64 validates the number and rejects magnitudes beyond binary64 range; last_number
      // then gives its exact text for an integer parse.
      if (!r.read_f64(d, "a number")) return false;
      std::string_view text = r.last_number();
      // Only text without a fraction or exponent is tried as an integer. "18446744073709551616"
      // overflows u64, so from_chars reports an error and the value stays the double
      // 1.8446744073709552e19. "-0" parses to 0, which integer stores as UInt 0.
      if (text.find_first_of(".eE") == std::string_view::npos) {
        if (text[0] == '-') {
          std::int64_t i;
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
          if (ec == std::errc() && p == text.data() + text.size()) {
            v = integer(i);
            return true;
          }
        } else {
          std::uint64_t u;
          auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
          if (ec == std::errc() && p == text.data() + text.size()) {
            v = unsigned_integer(u);
            return true;
          }
        }
      }
      v = number(d);
      return true;
    }
    case JsonReader::Next::Array: {
      if (!r.begin_array()) return false;
      v = array();
      for (;;) {
        bool done;
        if (!r.next_element(done)) return false;
        if (done) return true;
        JsonValue item;
        if (!read_json(r, item)) return false;
        // Elements are appended in input order.
        v.array_.push_back(std::move(item));
      }
    }
    case JsonReader::Next::Object: {
      if (!r.begin_object()) return false;
      v = object();
      std::string key;
      for (;;) {
        bool done;
        if (!r.next_member(key, done)) return false;
        if (done) return true;
        JsonValue item;
        if (!read_json(r, item)) return false;
        // A repeated key replaces the earlier value, so the last one wins; members end up in name
        // order, not input order.
        v.set(std::move(key), std::move(item));
      }
    }
    // End and Invalid are left to skip_value, which is expected to fail and record the reader's
    // error.
    default: return r.skip_value();
  }
}

void JsonValue::write_debug(DebugWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case Kind::Null: w.raw("Null"); return;
    case Kind::Bool: w.raw(v.as_bool() ? "Bool(true)" : "Bool(false)"); return;
    case Kind::UInt:
    case Kind::NegInt:
    // All numeric kinds share write_scalar, so a non-finite double shows as Number(null).
    case Kind::Double: {
      std::string s = "Number(";
      write_scalar(s, v);
      s += ")";
      w.raw(s);
      return;
    }
    case Kind::String: {
      std::string s = "String(";
      append_debug_string(s, v.as_string());
      s += ")";
      w.raw(s);
      return;
    }
    case Kind::Array:
      w.raw("Array ");
      w.begin_list();
      for (const auto& item : v.as_array()) {
        w.element();
        write_debug(w, item);
      }
      w.end_list();
      return;
    case Kind::Object:
      w.raw("Object ");
      w.begin_map();
      for (const auto& [k, item] : v.as_object()) {
        std::string quoted;
        append_debug_string(quoted, k);
        w.key(quoted);
        write_debug(w, item);
      }
      w.end_map();
      return;
  }
}

Result<JsonValue, JsonError> parse_json_value(std::string_view text) {
  JsonReader r(text);
  JsonValue v;
  // finish rejects anything but whitespace after the value; on either failure the first error the
  // reader recorded is returned.
  if (!JsonValue::read_json(r, v) || !r.finish()) return Err{*r.error()};
  return v;
}

}  // namespace solvane::codec
