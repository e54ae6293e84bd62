// Debug text of protocol values, in the normal (one-line) and pretty (multi-line,
// four-space indented) forms that log lines and error texts show.
#pragma once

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

// Appends a text in quotation marks with the debug escapes.
void append_debug_string(std::string& out, std::string_view s);
// Appends a duration ("1.5s", "1.25ms", "1µs", "0ns").
void append_debug_duration(std::string& out, const Duration& d);

class DebugWriter {
 public:
  DebugWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
  bool pretty() const { return pretty_; }

  // Text written as it is, at the current position. In the pretty form every line
  // break inside it is followed by the current indentation.
  void raw(std::string_view text);

  // Builders for composite values, used as:
  //   w.begin_record("Name"); w.field("a"); write_debug(w, a); ...; w.end_record();
  // For a record without fields call w.raw("Name") instead.
  void begin_record(std::string_view name);
  void field(std::string_view name);
  void end_record();
  // "Name(" elements ")" (also tuples with an empty name, and Some)
  void begin_tuple(std::string_view name);
  void element();
  void end_tuple();
  void begin_list();  // elements with element()
  void end_list();
  void begin_map();
  void key(std::string_view quoted_key_text);  // writes the key's own debug text, then ": "
  void end_map();

 private:
  struct Level {
    char close;
    bool any = false;
    bool record = false;
  };
  void open(std::string_view head, char close, bool record);
  void next_item(bool record);
  void close_level();
  void newline();

  std::string& out_;
  bool pretty_;
  int indent_ = 0;
  std::vector<Level> stack_;
};

template <class T>
struct DebugRules;

template <class T>
concept HasOwnDebug = requires(DebugWriter& w, const T& c) { T::write_debug(w, c); };

template <class T>
void write_debug(DebugWriter& w, const T& v);

namespace detail {
template <class T>
void write_debug_fields(DebugWriter& w, const T& v, std::string_view name) {
  if constexpr (std::tuple_size_v<decltype(T::fields())> == 0) {
    w.raw(name);
  } else {
    w.begin_record(name);
    std::apply([&](const auto&... fd) { ((w.field(fd.name), write_debug(w, v.*(fd.member))), ...); }, T::fields());
    w.end_record();
  }
}
}  // namespace detail

template <class T>
void write_debug(DebugWriter& w, const T& v) {
  if constexpr (HasOwnDebug<T>) {
    T::write_debug(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.raw(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    w.raw(std::to_string(v));
  } else if constexpr (std::is_same_v<T, float>) {
    std::string s;
    append_debug_f32(s, v);
    w.raw(s);
  } else if constexpr (std::is_same_v<T, double>) {
    std::string s;
    append_debug_f64(s, v);
    w.raw(s);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string s;
    append_debug_string(s, v);
    w.raw(s);
  } else if constexpr (UnitEnum<T>) {
    w.raw(unit_enum_debug_names<T>()[static_cast<std::size_t>(v)]);
  } else if constexpr (Described<T>) {
    constexpr Shape s = T::kShape;
    if constexpr (s == Shape::Record || s == Shape::RecordVariant) {
      detail::write_debug_fields(w, v, T::kName);
    } else if constexpr (s == Shape::Newtype || s == Shape::NewtypeVariant) {
      w.begin_tuple(T::kName);
      w.element();
      write_debug(w, v.value);
      w.end_tuple();
    } else if constexpr (s == Shape::UnitVariant) {
      w.raw(T::kName);
    } else {
      std::visit([&](const auto& alt) { write_debug(w, alt); }, v.value);
    }
  } else {
    DebugRules<T>::write(w, v);
  }
}

template <class T>
struct DebugRules<std::optional<T>> {
  static void write(DebugWriter& w, const std::optional<T>& v) {
    if (!v) {
      w.raw("None");
      return;
    }
    w.begin_tuple("Some");
    w.element();
    write_debug(w, *v);
    w.end_tuple();
  }
};

template <class T>
struct DebugRules<std::vector<T>> {
  static void write(DebugWriter& w, const std::vector<T>& v) {
    w.begin_list();
    for (const auto& x : v) {
      w.element();
      write_debug(w, x);
    }
    w.end_list();
  }
};

template <class T>
struct DebugRules<TextMap<T>> {
  static void write(DebugWriter& w, const TextMap<T>& m) {
    w.begin_map();
    for (const auto& [k, x] : m.entries) {
      std::string quoted;
      append_debug_string(quoted, k);
      w.key(quoted);
      write_debug(w, x);
    }
    w.end_map();
  }
};

template <class... Ts>
struct DebugRules<std::tuple<Ts...>> {
  static void write(DebugWriter& w, const std::tuple<Ts...>& t) {
    w.begin_tuple("");
    std::apply([&](const auto&... x) { ((w.element(), write_debug(w, x)), ...); }, t);
    w.end_tuple();
  }
};

template <class A, class B>
struct DebugRules<std::pair<A, B>> {
  static void write(DebugWriter& w, const std::pair<A, B>& p) {
    w.begin_tuple("");
    w.element();
    write_debug(w, p.first);
    w.element();
    write_debug(w, p.second);
    w.end_tuple();
  }
};

template <>
struct DebugRules<Uuid> {
  static void write(DebugWriter& w, const Uuid& u) { w.raw(u.to_string()); }
};

template <>
struct DebugRules<Duration> {
  static void write(DebugWriter& w, const Duration& d) {
    std::string s;
    append_debug_duration(s, d);
    w.raw(s);
  }
};

template <class T>
std::string debug_text(const T& v, bool pretty = false) {
  std::string out;
  DebugWriter w(out, pretty);
  write_debug(w, v);
  return out;
}

// Whether the debug text escapes this character as \u{X}: general categories Cc, Cf,
// Cs, Co, Cn, Zl, Zp, Zs (but the ordinary space) and Grapheme_Extend.
bool debug_escapes(char32_t cp);

}  // namespace solvane::codec
