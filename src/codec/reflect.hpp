// How a protocol type describes itself once, so that the binary, JSON and debug
// renderings (and tests) are all driven from the same declaration.
//
//   struct AcceptanceResult {                       // record
//     std::uint64_t accepted = 0;
//     std::uint64_t rejected = 0;
//     SOLV_RECORD(AcceptanceResult, accepted, rejected)
//   };
//   struct ModelTag { std::string value; SOLV_NEWTYPE(ModelTag) };   // newtype record
//   struct StreamItem {                             // enumeration with payloads
//     struct Item { ResponseResult value; SOLV_NEWTYPE_VARIANT(Item) };
//     struct Finish { SOLV_UNIT_VARIANT(Finish) };
//     struct Spawn { std::string path; SOLV_RECORD_VARIANT(Spawn, path) };
//     std::variant<Item, Finish, Spawn> value;     // index == wire tag
//     SOLV_ENUM(StreamItem)
//   };
//   enum class Role { System, User };               // enumeration of unit variants only
//   SOLV_UNIT_ENUM(Role, "System", "User")          // at namespace scope
//   SOLV_UNIT_ENUM_DEBUG_NAMES(Role, "Sys", "Usr")  // optional: debug text differs from wire names
//
// Field names that are not C++ identifiers, or fields that take their in-memory default
// when a JSON object lacks them, use the long form:
//   static constexpr std::string_view kName = "X";
//   static constexpr auto fields() {
//     return std::make_tuple(codec::field("class", &X::klass),
//                            codec::field("n", &X::n, codec::kJsonDefault));
//   }
//   bool operator==(const X&) const = default;
//
// A type may take over any rendering by declaring static members (all optional):
//   static void write_binary(codec::BinaryWriter&, const T&);
//   static bool read_binary(codec::BinaryReader&, T&);      // false after reader.fail(...)
//   static void write_json(codec::JsonWriter&, const T&);
//   static bool read_json(codec::JsonReader&, T&);          // false after reader.fail(...)
//   static void write_debug(codec::DebugWriter&, const T&);
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "codec/pp_for_each.hpp"

namespace solvane::codec {

class BinaryWriter;
class BinaryReader;
class JsonWriter;
class JsonReader;
class DebugWriter;

enum FieldFlags : unsigned {
  kNoFlags = 0,
  // When the JSON object lacks this member, keep the in-memory default instead of failing.
  kJsonDefault = 1u << 0,
};

template <class Owner, class M>
struct Field {
  std::string_view name;
  M Owner::*member;
  unsigned flags = kNoFlags;
  using type = M;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view name, M Owner::*member, unsigned flags = kNoFlags) {
  return {name, member, flags};
}

enum class Shape { Record, Newtype, Enum, UnitVariant, NewtypeVariant, RecordVariant };

// --- concepts used by the renderers --------------------------------------------------

template <class T>
concept RecordLike = requires { T::fields(); T::kName; };

template <class T>
concept Described = requires { T::kShape; T::kName; };

template <class T>
concept EnumType = Described<T> && T::kShape == Shape::Enum;

template <class T>
concept NewtypeType = Described<T> && (T::kShape == Shape::Newtype || T::kShape == Shape::NewtypeVariant);

// Names of the variants of an enumeration type, by index.
template <class E>
constexpr auto variant_names() {
  using V = decltype(E::value);
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, V>::kName...};
  }(std::make_index_sequence<std::variant_size_v<V>>{});
}

// Enumerations whose variants are all units may be plain C++ enums whose enumerators
// count from 0 in wire order; SOLV_UNIT_ENUM declares their names, found by ADL.
template <class E>
concept UnitEnum = std::is_enum_v<E> && requires(E e) { solv_unit_enum_names(e); };

template <UnitEnum E>
constexpr auto unit_enum_names() {
  return solv_unit_enum_names(E{});
}

// Names the debug text prints. A unit enumeration whose debug names differ from its
// wire names declares them with SOLV_UNIT_ENUM_DEBUG_NAMES; otherwise they are the same.
template <UnitEnum E>
constexpr auto unit_enum_debug_names() {
  if constexpr (requires(E e) { solv_unit_enum_debug_names(e); }) {
    static_assert(solv_unit_enum_debug_names(E{}).size() == solv_unit_enum_names(E{}).size(),
                  "one debug name per variant");
    return solv_unit_enum_debug_names(E{});
  } else {
    return solv_unit_enum_names(E{});
  }
}

}  // namespace solvane::codec

#define SOLV_PP_FIELD_(T, f) ::solvane::codec::field(#f, &T::f)

#define SOLV_RECORD(T, ...)                                                                   \
  static constexpr ::solvane::codec::Shape kShape = ::solvane::codec::Shape::Record;        \
  static constexpr std::string_view kName = #T;                                              \
  static constexpr auto fields() { return std::make_tuple(SOLV_PP_FOR_EACH(SOLV_PP_FIELD_, T, __VA_ARGS__)); } \
  bool operator==(const T&) const = default;

// A record without fields.
#define SOLV_EMPTY_RECORD(T)                                                                  \
  static constexpr ::solvane::codec::Shape kShape = ::solvane::codec::Shape::Record;        \
  static constexpr std::string_view kName = #T;                                              \
  static constexpr auto fields() { return std::tuple<>{}; }                                   \
  bool operator==(const T&) const = default;

#define SOLV_NEWTYPE(T)                                                                       \
  static constexpr ::solvane::codec::Shape kShape = ::solvane::codec::Shape::Newtype;       \
  static constexpr std::string_view kName = #T;                                              \
  bool operator==(const T&) const = default;

#define SOLV_ENUM(T)                                                                          \
  static constexpr ::solvane::codec::Shape kShape = ::solvane::codec::Shape::Enum;          \
  static constexpr std::string_view kName = #T;                                              \
  bool operator==(const T&) const = default;

#define SOLV_UNIT_VARIANT(V)                                                                  \
  static constexpr ::solvane::codec::Shape kShape = ::solvane::codec::Shape::UnitVariant;   \
  static constexpr std::string_view kName = #V;                                              \
  bool operator==(const V&) const = default;

#define SOLV_NEWTYPE_VARIANT(V)                                                               \
  static constexpr ::solvane::codec::Shape kShape = ::solvane::codec::Shape::NewtypeVariant; \
  static constexpr std::string_view kName = #V;                                              \
  bool operator==(const V&) const = default;

#define SOLV_RECORD_VARIANT(V, ...)                                                           \
  static constexpr ::solvane::codec::Shape kShape = ::solvane::codec::Shape::RecordVariant; \
  static constexpr std::string_view kName = #V;                                              \
  static constexpr auto fields() { return std::make_tuple(SOLV_PP_FOR_EACH(SOLV_PP_FIELD_, V, __VA_ARGS__)); } \
  bool operator==(const V&) const = default;

#define SOLV_UNIT_ENUM(E, ...)                                                                \
  [[maybe_unused]] constexpr auto solv_unit_enum_names(E) {                                   \
    return std::array<std::string_view, SOLV_PP_NARGS(__VA_ARGS__)>{__VA_ARGS__};            \
  }

// Debug-text names of a unit enumeration, in the same order as its wire names.
#define SOLV_UNIT_ENUM_DEBUG_NAMES(E, ...)                                                    \
  [[maybe_unused]] constexpr auto solv_unit_enum_debug_names(E) {                             \
    return std::array<std::string_view, SOLV_PP_NARGS(__VA_ARGS__)>{__VA_ARGS__};            \
  }
