// Compact JSON rendering of protocol values: no whitespace, members in declaration
// order, shortest f32 texts, non-finite floats as null.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/float_format.hpp"
#include "codec/reflect.hpp"
#include "codec/value_kinds.hpp"

namespace solvane::codec {

// Appends `s` as a JSON string literal (quotes included).
void append_json_string(std::string& out, std::string_view s);

// Streams JSON text into a caller's string. The only state is need_comma_, which is set once a
// value has finished, so the next value, key or opening bracket is preceded by ','. For
// {"a":1,"b":[2]} the calls are begin_object, key, u64, key, begin_array, u64, end_array,
// end_object.
class JsonWriter {
 public:
  // Holds a reference, so `out` must outlive the writer; text is appended after whatever `out`
  // already holds, and a non-empty buffer gets no leading comma.
  explicit JsonWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Member name inside an object; the member's value follows.
  void key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_.push_back(':');
    // Cleared so the member's value that follows is not preceded by a comma.
    need_comma_ = false;
  }

  void null() { scalar("null"); }
  void boolean(bool b) { scalar(b ? "true" : "false"); }
  void u64(std::uint64_t v) {
    separate();
    out_ += std::to_string(v);
    need_comma_ = true;
  }
  void i64(std::int64_t v) {
    separate();
    out_ += std::to_string(v);
    need_comma_ = true;
  }
  void f32(float v) {
    separate();
    // Infinities and NaN become null, because JSON has no text for them; the slot still counts as
    // a finished value.
    if (std::isfinite(v))
      append_json_f32(out_, v);
    else
      out_ += "null";
    need_comma_ = true;
  }
  void f64(double v) {
    separate();
    if (std::isfinite(v))
      append_json_f64(out_, v);
    else
      out_ += "null";
    need_comma_ = true;
  }
  void string(std::string_view s) {
    separate();
    append_json_string(out_, s);
    need_comma_ = true;
  }
  // Already-formed JSON text, written as one value.
  void raw_value(std::string_view json) { scalar(json); }

  // See BinaryWriter::fail: a field that could not be prepared.
  void fail(std::string reason) {
    // Only the first reason is kept; writing goes on after it, so callers must check error() once
    // the value is written.
    if (!error_) error_ = std::move(reason);
  }
  const std::optional<std::string>& error() const { return error_; }
  std::string& buffer() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    // Cleared so the first element inside the new container gets no comma.
    need_comma_ = false;
  }
  void close(char c) {
    out_.push_back(c);
    // Set so a sibling after the closed container is preceded by a comma.
    need_comma_ = true;
  }
  void scalar(std::string_view text) {
    separate();
    out_ += text;
    need_comma_ = true;
  }

  std::string& out_;
  bool need_comma_ = false;
  std::optional<std::string> error_;
};

// Rules for library and container types. Only the specialisations below are defined, so a type
// that reaches the last branch of write_json without one fails to compile.
template <class T>
struct JsonWriteRules;

template <class T>
concept HasOwnJsonWriter = requires(JsonWriter& w, const T& c) { T::write_json(w, c); };

template <class T>
void write_json(JsonWriter& w, const T& v);

namespace detail {
template <class T>
void write_json_fields(JsonWriter& w, const T& v) {
  w.begin_object();
  // The comma fold writes each field's name and then its value, in the order fields() lists them.
  std::apply([&](const auto&... fd) { ((w.key(fd.name), write_json(w, v.*(fd.member))), ...); }, T::fields());
  w.end_object();
}
}  // namespace detail

template <class T>
void write_json(JsonWriter& w, const T& v) {
  // Order matters: a type's own write_json wins over every built-in rule, then come scalars, unit
  // enums and described shapes, and JsonWriteRules comes last.
  if constexpr (HasOwnJsonWriter<T>) {
    T::write_json(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    // uint8_t is written as a number, not as a character.
    w.u64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    w.i64(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (UnitEnum<T>) {
    // The enumerator's value indexes the name array, so enumerators must count from 0 in wire
    // order.
    w.string(unit_enum_names<T>()[static_cast<std::size_t>(v)]);
  } else if constexpr (Described<T>) {
    constexpr Shape s = T::kShape;
    if constexpr (s == Shape::Record) {
      // A record becomes an object of its fields.
      detail::write_json_fields(w, v);
    } else if constexpr (s == Shape::Newtype) {
      // A newtype is written as its wrapped value alone, with no object around it.
      write_json(w, v.value);
    } else if constexpr (s == Shape::UnitVariant) {
      // A unit variant is only its name as a string, e.g. "Finish".
      w.string(T::kName);
    } else if constexpr (s == Shape::NewtypeVariant) {
      // A newtype variant is an object with one member named after the variant, e.g. {"Item":...}.
      w.begin_object();
      w.key(T::kName);
      write_json(w, v.value);
      w.end_object();
    } else if constexpr (s == Shape::RecordVariant) {
      // A record variant nests its fields under its name, e.g. {"Spawn":{"path":"..."}}.
      w.begin_object();
      w.key(T::kName);
      detail::write_json_fields(w, v);
      w.end_object();
    } else {
      // The remaining shape, Enum, writes the alternative its variant holds; that alternative
      // supplies its own name.
      std::visit([&](const auto& alt) { write_json(w, alt); }, v.value);
    }
  } else {
    JsonWriteRules<T>::write(w, v);
  }
}

template <class T>
struct JsonWriteRules<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    // An empty optional is null, so for optional<optional<T>> an empty outer value and an empty
    // inner value print the same.
    if (v)
      write_json(w, *v);
    else
      w.null();
  }
};

template <class T>
struct JsonWriteRules<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) write_json(w, x);
    w.end_array();
  }
};

template <class T>
struct JsonWriteRules<TextMap<T>> {
  static void write(JsonWriter& w, const TextMap<T>& m) {
    w.begin_object();
    // Entries are written in the order `entries` holds them, each name as an object key.
    for (const auto& [k, x] : m.entries) {
      w.key(k);
      write_json(w, x);
    }
    w.end_object();
  }
};

template <class... Ts>
struct JsonWriteRules<std::tuple<Ts...>> {
  static void write(JsonWriter& w, const std::tuple<Ts...>& t) {
    w.begin_array();
    // Tuples and pairs become fixed-length arrays, e.g. (1, "a") is written as [1,"a"].
    std::apply([&](const auto&... x) { (write_json(w, x), ...); }, t);
    w.end_array();
  }
};

template <class A, class B>
struct JsonWriteRules<std::pair<A, B>> {
  static void write(JsonWriter& w, const std::pair<A, B>& p) {
    w.begin_array();
    write_json(w, p.first);
    write_json(w, p.second);
    w.end_array();
  }
};

template <>
struct JsonWriteRules<Uuid> {
  // A Uuid is written as the string its to_string returns.
  static void write(JsonWriter& w, const Uuid& u) { w.string(u.to_string()); }
};

template <>
struct JsonWriteRules<Duration> {
  // A Duration becomes {"secs":S,"nanos":N} rather than a single number.
  static void write(JsonWriter& w, const Duration& d) {
    w.begin_object();
    w.key("secs");
    w.u64(d.secs);
    w.key("nanos");
    w.u64(d.nanos);
    w.end_object();
  }
};

// Appends the compact JSON text of `v`; returns the reason when a field could not be prepared.
template <class T>
std::optional<std::string> encode_json(const T& v, std::string& out) {
  // Returns nullopt on success; the text is appended to `out` either way.
  JsonWriter w(out);
  write_json(w, v);
  return w.error();
}

template <class T>
std::string to_json_text(const T& v) {
  // The failure reason is dropped here; encode_json returns it.
  std::string out;
  (void)encode_json(v, out);
  return out;
}

}  // namespace solvane::codec
