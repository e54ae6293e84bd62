// JSON reading of protocol values: a pull reader over the text in place, and the
// per-kind rules that drive it from the declarations. Errors carry a message and the
// line and column (from 1) of the last character read.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "codec/reflect.hpp"
#include "codec/result.hpp"
#include "codec/value_kinds.hpp"

namespace solvane::codec {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "<message> at line L column C"; a writing error (line 0) shows its message alone.
  std::string display() const;
  bool operator==(const JsonError&) const = default;
};

class JsonReader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit JsonReader(std::string_view text) : s_(text) {}

  enum class Next { Object, Array, String, Number, True, False, Null, End, Invalid };
  // Skips whitespace and classifies the next token without consuming it.
  Next peek();

  // Containers. next_member/next_element return false on error; `done` is set at the close.
  bool begin_object();
  bool next_member(std::string& key, bool& done);
  // Closes an object whose members the caller has all read (an enumeration's one
  // member): anything but the closing brace is "expected value".
  bool close_object();
  bool begin_array();
  bool next_element(bool& done);

  bool read_null();
  bool read_bool(bool& out);
  bool read_string(std::string& out);
  // Integers: no fraction, no exponent, within [min, max]; `expected` names the kind
  // for the error text ("u32", "i64", ...).
  bool read_u64(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_i64(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // Any number, rounded to the nearest binary64 value; beyond its range an error.
  bool read_f64(double& out, std::string_view expected);
  // Any number, rounded to the nearest binary64 value and then to the nearest binary32
  // value; a magnitude beyond either range becomes an infinity of the number's sign.
  bool read_f32(float& out, std::string_view expected);
  // Reads and discards one value of any kind.
  bool skip_value();
  // After the outermost value only whitespace may follow.
  bool finish();

  // Records the first error at the current position; always returns false.
  bool fail(std::string message);
  // An "invalid type" error naming what was found at the next token.
  bool fail_invalid_type(std::string_view expected);
  // "expected value" at the next character (or the end-of-input error).
  bool fail_expected_value();
  const std::optional<JsonError>& error() const { return error_; }

  std::size_t position() const { return pos_; }
  // Text of the number read last by read_u64/read_i64/read_f64/read_f32.
  std::string_view last_number() const { return last_number_; }

 private:
  void skip_ws();
  // One step through an open container: its close, or the separator before the next item.
  bool next_item(char close, const char* eof_message, const char* separator_message, bool& done);
  bool expect_literal(std::string_view word);
  bool scan_number(std::string_view& text, bool& integral);
  // Any number, rounded to the nearest binary64 value, infinities included.
  bool read_binary64(double& out, std::string_view expected);
  bool parse_escape(std::string& out);
  std::string describe_next();
  bool enter();
  void leave() { --depth_; }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;
  std::string_view last_number_;  // the container just opened has no member yet
  std::optional<JsonError> error_;
};

template <class T>
struct JsonReadRules;

template <class T>
concept HasOwnJsonReader = requires(JsonReader& r, T& m) { T::read_json(r, m); };

template <class T>
bool read_json(JsonReader& r, T& v);

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`"
std::string expected_one_of(const std::string_view* names, std::size_t count);

namespace detail {

template <class T, std::size_t... I>
bool read_field_by_index(JsonReader& r, T& v, std::size_t idx, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fs = T::fields();
  bool ok = false;
  (void)((idx == I ? (ok = read_json(r, v.*(std::get<I>(fs).member)), true) : false) || ...);
  return ok;
}

template <class T>
constexpr auto field_names() {
  return std::apply([](const auto&... fd) { return std::array<std::string_view, sizeof...(fd)>{fd.name...}; },
                    T::fields());
}

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

// Fields that were not present: optionals become absent, defaulted fields keep their
// in-memory value, anything else is "missing field".
template <class T, std::size_t... I>
bool settle_missing(JsonReader& r, T& v, const bool* seen, std::index_sequence<I...>) {
  [[maybe_unused]] constexpr auto fs = T::fields();
  [[maybe_unused]] auto one = [&](const auto& fd, bool was_seen) {
    if (was_seen) return true;
    using M = typename std::decay_t<decltype(fd)>::type;
    if constexpr (is_optional<M>::value) {
      (v.*(fd.member)).reset();
      return true;
    } else {
      if (fd.flags & kJsonDefault) return true;
      return r.fail("missing field `" + std::string(fd.name) + "`");
    }
  };
  return (one(std::get<I>(fs), seen[I]) && ...);
}

// `what` names the record in errors: "struct Name", or "struct variant Enum::Name".
template <class T>
bool read_json_fields(JsonReader& r, T& v, std::string_view what) {
  constexpr auto names = field_names<T>();
  constexpr std::size_t N = names.size();
  using Seq = std::make_index_sequence<N>;
  if (r.peek() == JsonReader::Next::Array) {
    if (!r.begin_array()) return false;
    for (std::size_t i = 0; i < N; ++i) {
      bool done;
      if (!r.next_element(done)) return false;
      if (done)
        return r.fail("invalid length " + std::to_string(i) + ", expected " + std::string(what) + " with " +
                      std::to_string(N) + (N == 1 ? " element" : " elements"));
      if (!read_field_by_index(r, v, i, Seq{})) return false;
    }
    bool done;
    if (!r.next_element(done)) return false;
    if (!done) return r.fail("trailing characters");
    return true;
  }
  if (r.peek() != JsonReader::Next::Object) return r.fail_invalid_type(what);
  if (!r.begin_object()) return false;
  std::array<bool, N + 1> seen{};
  std::string key;
  for (;;) {
    bool done;
    if (!r.next_member(key, done)) return false;
    if (done) break;
    std::size_t idx = N;
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == key) {
        idx = i;
        break;
      }
    if (idx == N) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[idx]) return r.fail("duplicate field `" + key + "`");
    seen[idx] = true;
    if (!read_field_by_index(r, v, idx, Seq{})) return false;
  }
  return settle_missing(r, v, seen.data(), Seq{});
}

template <class E, std::size_t... I>
bool read_variant_payload(JsonReader& r, E& v, std::size_t idx, bool from_string, std::index_sequence<I...>) {
  using V = decltype(v.value);
  bool ok = false;
  auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
    using A = std::variant_alternative_t<K, V>;
    A alt{};
    if constexpr (A::kShape == Shape::UnitVariant) {
      if (!from_string && !r.read_null()) return false;
    } else {
      if (from_string) {
        return r.fail(std::string("invalid type: unit variant, expected ") +
                      (A::kShape == Shape::NewtypeVariant ? "newtype variant" : "struct variant"));
      }
      if constexpr (A::kShape == Shape::NewtypeVariant) {
        if (!read_json(r, alt.value)) return false;
      } else {
        const std::string what = "struct variant " + std::string(E::kName) + "::" + std::string(A::kName);
        if (!read_json_fields(r, alt, what)) return false;
      }
    }
    v.value.template emplace<K>(std::move(alt));
    return true;
  };
  (void)((idx == I ? (ok = one(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
  return ok;
}

// The name of an enumeration's variant as the one member of its object.
inline bool read_variant_key(JsonReader& r, std::string& name) {
  if (r.peek() != JsonReader::Next::String) return r.fail_invalid_type("variant identifier");
  bool done;
  return r.next_member(name, done);
}

// An enumeration is a string naming a unit variant, or an object with exactly one
// member: the variant name and its payload.
template <class E>
bool read_json_enum(JsonReader& r, E& v) {
  constexpr auto names = variant_names<E>();
  auto find = [&](const std::string& name) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return names.size();
  };
  auto unknown = [&](const std::string& name) {
    return r.fail("unknown variant `" + name + "`, expected " + expected_one_of(names.data(), names.size()));
  };
  using Seq = std::make_index_sequence<names.size()>;
  auto next = r.peek();
  if (next == JsonReader::Next::String) {
    std::string name;
    if (!r.read_string(name)) return false;
    std::size_t idx = find(name);
    if (idx == names.size()) return unknown(name);
    return read_variant_payload(r, v, idx, true, Seq{});
  }
  if (next != JsonReader::Next::Object) return r.fail_expected_value();
  if (!r.begin_object()) return false;
  std::string name;
  if (!read_variant_key(r, name)) return false;
  std::size_t idx = find(name);
  if (idx == names.size()) return unknown(name);
  if (!read_variant_payload(r, v, idx, false, Seq{})) return false;
  return r.close_object();
}

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

}  // namespace detail

template <class T>
bool read_json(JsonReader& r, T& v) {
  if constexpr (HasOwnJsonReader<T>) {
    return T::read_json(r, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::uint64_t>) {
    std::uint64_t x;
    if (!r.read_u64(x, std::numeric_limits<T>::max(), detail::int_name<T>())) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    std::int64_t x;
    if (!r.read_i64(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>()))
      return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_f32(v, "f32");
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_f64(v, "f64");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(v);
  } else if constexpr (UnitEnum<T>) {
    constexpr auto names = unit_enum_names<T>();
    std::string name;
    auto lookup = [&]() -> bool {
      for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) {
          v = static_cast<T>(i);
          return true;
        }
      return r.fail("unknown variant `" + name + "`, expected " + expected_one_of(names.data(), names.size()));
    };
    auto next = r.peek();
    if (next == JsonReader::Next::String) return r.read_string(name) && lookup();
    if (next != JsonReader::Next::Object) return r.fail_expected_value();
    return r.begin_object() && detail::read_variant_key(r, name) && lookup() && r.read_null() && r.close_object();
  } else if constexpr (Described<T>) {
    constexpr Shape s = T::kShape;
    if constexpr (s == Shape::Record || s == Shape::RecordVariant) {
      return detail::read_json_fields(r, v, "struct " + std::string(T::kName));
    } else if constexpr (s == Shape::Newtype || s == Shape::NewtypeVariant) {
      return read_json(r, v.value);
    } else if constexpr (s == Shape::UnitVariant) {
      return r.read_null();
    } else {
      return detail::read_json_enum(r, v);
    }
  } else {
    return JsonReadRules<T>::read(r, v);
  }
}

template <class T>
struct JsonReadRules<std::optional<T>> {
  static bool read(JsonReader& r, std::optional<T>& v) {
    if (r.peek() == JsonReader::Next::Null) {
      v.reset();
      return r.read_null();
    }
    T inner{};
    if (!read_json(r, inner)) return false;
    v = std::move(inner);
    return true;
  }
};

template <class T>
struct JsonReadRules<std::vector<T>> {
  static bool read(JsonReader& r, std::vector<T>& v) {
    if (r.peek() != JsonReader::Next::Array) return r.fail_invalid_type("a sequence");
    if (!r.begin_array()) return false;
    v.clear();
    for (;;) {
      bool done;
      if (!r.next_element(done)) return false;
      if (done) return true;
      T x{};
      if (!read_json(r, x)) return false;
      v.push_back(std::move(x));
    }
  }
};

template <class T>
struct JsonReadRules<TextMap<T>> {
  static bool read(JsonReader& r, TextMap<T>& m) {
    if (r.peek() != JsonReader::Next::Object) return r.fail_invalid_type("a map");
    if (!r.begin_object()) return false;
    m.entries.clear();
    std::string key;
    for (;;) {
      bool done;
      if (!r.next_member(key, done)) return false;
      if (done) return true;
      T x{};
      if (!read_json(r, x)) return false;
      m.set(std::move(key), std::move(x));
    }
  }
};

template <class... Ts>
struct JsonReadRules<std::tuple<Ts...>> {
  static bool read(JsonReader& r, std::tuple<Ts...>& t) {
    constexpr std::size_t N = sizeof...(Ts);
    if (r.peek() != JsonReader::Next::Array) return r.fail_invalid_type("a tuple of size " + std::to_string(N));
    if (!r.begin_array()) return false;
    std::size_t i = 0;
    bool ok = std::apply(
        [&](auto&... x) {
          auto one = [&](auto& item) {
            bool done;
            if (!r.next_element(done)) return false;
            if (done)
              return r.fail("invalid length " + std::to_string(i) + ", expected a tuple of size " + std::to_string(N));
            ++i;
            return read_json(r, item);
          };
          return (one(x) && ...);
        },
        t);
    if (!ok) return false;
    bool done;
    if (!r.next_element(done)) return false;
    if (!done) return r.fail("trailing characters");
    return true;
  }
};

template <class A, class B>
struct JsonReadRules<std::pair<A, B>> {
  static bool read(JsonReader& r, std::pair<A, B>& p) {
    std::tuple<A, B> t;
    if (!JsonReadRules<std::tuple<A, B>>::read(r, t)) return false;
    p = {std::move(std::get<0>(t)), std::move(std::get<1>(t))};
    return true;
  }
};

template <>
struct JsonReadRules<Uuid> {
  static bool read(JsonReader& r, Uuid& u);
};

template <>
struct JsonReadRules<Duration> {
  static bool read(JsonReader& r, Duration& d);
};

// Reads one value that must make up the whole text (whitespace aside).
template <class T>
Result<T, JsonError> decode_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  if (!read_json(r, v) || !r.finish()) return Err{*r.error()};
  return v;
}

}  // namespace solvane::codec
