// Type texts, default texts and class identities of the interface records, composed at
// compile time from small type tags: `type_text<Optional<List<Int>>>` is a producer that
// returns "typing.Optional[builtins.list[builtins.int]]" with the modules "typing" and
// "builtins".
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "python_stubs/registry.hpp"

namespace solvane::stubs {

// The module whose classes the records describe; a class name in a type text needs it.
inline constexpr std::string_view kModuleName = "brevanto_solvane";

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedName {
  char chars[N]{};
  constexpr FixedName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

namespace types {

struct Int {};
struct Float {};
struct Str {};
struct Bool {};
struct NoResult {};
struct Any {};
struct PyDict {};  // a plain Python dict object
template <FixedName Name>
struct Class {};
template <class T>
struct Optional {};
template <class T>
struct SequenceArg {};  // a list taken as an argument
template <class T>
struct List {};  // a list returned or held as an attribute
template <class K, class V>
struct MappingArg {};  // a mapping taken as an argument
template <class K, class V>
struct Dict {};  // a mapping returned
template <class... Ts>
struct Tuple {};

}  // namespace types

template <class T>
struct Describe;

namespace detail {

inline TypeDescription builtin(std::string_view name) {
  return {"builtins." + std::string(name), {"builtins"}};
}

// `prefix[inner, ...]`, importing `module` (if any) and every inner type's modules.
template <class... Inner>
TypeDescription generic(std::string_view prefix, std::string_view module) {
  TypeDescription out{std::string(prefix) + "[", {}};
  if (!module.empty()) out.modules.emplace(module);
  bool first = true;
  auto add = [&](TypeDescription inner) {
    if (!first) out.text += ", ";
    first = false;
    out.text += inner.text;
    out.modules.merge(inner.modules);
  };
  (add(Describe<Inner>::get()), ...);
  out.text += "]";
  return out;
}

}  // namespace detail

template <>
struct Describe<types::Int> {
  static TypeDescription get() { return detail::builtin("int"); }
};
template <>
struct Describe<types::Float> {
  static TypeDescription get() { return detail::builtin("float"); }
};
template <>
struct Describe<types::Str> {
  static TypeDescription get() { return detail::builtin("str"); }
};
template <>
struct Describe<types::Bool> {
  static TypeDescription get() { return detail::builtin("bool"); }
};
template <>
struct Describe<types::NoResult> {
  static TypeDescription get() { return {"None", {}}; }
};
template <>
struct Describe<types::Any> {
  static TypeDescription get() { return {"typing.Any", {"typing"}}; }
};
template <>
struct Describe<types::PyDict> {
  static TypeDescription get() { return {"dict", {}}; }
};
template <FixedName Name>
struct Describe<types::Class<Name>> {
  static TypeDescription get() { return {std::string(Name.view()), {std::string(kModuleName)}}; }
};
template <class T>
struct Describe<types::Optional<T>> {
  static TypeDescription get() { return detail::generic<T>("typing.Optional", "typing"); }
};
template <class T>
struct Describe<types::SequenceArg<T>> {
  static TypeDescription get() { return detail::generic<T>("typing.Sequence", "typing"); }
};
template <class T>
struct Describe<types::List<T>> {
  static TypeDescription get() { return detail::generic<T>("builtins.list", "builtins"); }
};
template <class K, class V>
struct Describe<types::MappingArg<K, V>> {
  static TypeDescription get() { return detail::generic<K, V>("typing.Mapping", "typing"); }
};
template <class K, class V>
struct Describe<types::Dict<K, V>> {
  static TypeDescription get() { return detail::generic<K, V>("builtins.dict", "builtins"); }
};
template <class... Ts>
struct Describe<types::Tuple<Ts...>> {
  static TypeDescription get() { return detail::generic<Ts...>("tuple", ""); }
};

template <class T>
inline constexpr TypeTextProducer type_text = &Describe<T>::get;

// Default texts. A number's default is the text Python's repr gives for it.
inline std::string default_none() { return "None"; }
template <std::int64_t Value>
std::string default_number() {
  return std::to_string(Value);
}

namespace detail {

constexpr std::uint64_t fnv1a(std::string_view text, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace detail

// A class's identity, derived from its name: equal for the records of one class and
// distinct between the module's classes (a unit test checks the latter).
template <FixedName Name>
ClassIdentity class_identity() {
  constexpr ClassIdentity id{detail::fnv1a(Name.view(), 0xcbf29ce484222325ULL),
                             detail::fnv1a(Name.view(), 0x84222325cbf29ce4ULL)};
  return id;
}

}  // namespace solvane::stubs
