// Finding, before anything is encoded, an image field that cannot be written.
//
// Encoding a message fails only when one of its images cannot become QOI, and whether
// it can depends on the image's layout and size alone. Walking a value's image fields
// and checking those is cheap, so a request can be refused where it is made, before it
// is queued, and the connection never meets a message it cannot send.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/reflect.hpp"
#include "codec/value_kinds.hpp"
#include "protocol/image.hpp"

namespace solvane::protocol {

// Why QOI cannot carry this image, if it cannot.
std::optional<std::string> qoi_unencodable_reason(const SharedImage& image);

namespace image_check_detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_text_map : std::false_type {};
template <class T>
struct is_text_map<codec::TextMap<T>> : std::true_type {};
template <class T>
struct is_tuple_like : std::false_type {};
template <class... Ts>
struct is_tuple_like<std::tuple<Ts...>> : std::true_type {};
template <class A, class B>
struct is_tuple_like<std::pair<A, B>> : std::true_type {};

// Calls `f` on every SharedImage inside `v` until it returns false.
template <class T, class F>
bool each_image(const T& v, F& f) {
  if constexpr (std::is_same_v<T, SharedImage>) {
    return f(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>) {
    return true;
  } else if constexpr (is_vector<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_arithmetic_v<E> || std::is_same_v<E, std::string>) {
      return true;
    } else {
      for (const auto& x : v)
        if (!each_image(x, f)) return false;
      return true;
    }
  } else if constexpr (is_optional<T>::value) {
    return !v || each_image(*v, f);
  } else if constexpr (is_text_map<T>::value) {
    for (const auto& entry : v.entries)
      if (!each_image(entry.second, f)) return false;
    return true;
  } else if constexpr (is_tuple_like<T>::value) {
    return std::apply([&](const auto&... x) { return (each_image(x, f) && ...); }, v);
  } else if constexpr (codec::Described<T>) {
    constexpr codec::Shape s = T::kShape;
    if constexpr (s == codec::Shape::Record || s == codec::Shape::RecordVariant) {
      return std::apply([&](const auto&... fd) { return (each_image(v.*(fd.member), f) && ...); }, T::fields());
    } else if constexpr (s == codec::Shape::Newtype || s == codec::Shape::NewtypeVariant) {
      return each_image(v.value, f);
    } else if constexpr (s == codec::Shape::Enum) {
      return std::visit([&](const auto& alt) { return each_image(alt, f); }, v.value);
    } else {
      return true;
    }
  } else {
    // Kinds that hold no images (UUIDs, durations, in-memory-only records).
    return true;
  }
}

}  // namespace image_check_detail

// The pixel bytes of every image inside `v`: what encoding them as QOI has to read.
template <class T>
std::size_t image_pixel_bytes(const T& v) {
  std::size_t n = 0;
  auto add = [&](const SharedImage& image) {
    n += image.pixels().size();
    return true;
  };
  image_check_detail::each_image(v, add);
  return n;
}

// The reason the first image field of `v` cannot be encoded, in encoding order.
template <class T>
std::optional<std::string> first_unencodable_image(const T& v) {
  std::optional<std::string> reason;
  auto check = [&](const SharedImage& image) {
    reason = qoi_unencodable_reason(image);
    return !reason;
  };
  image_check_detail::each_image(v, check);
  return reason;
}

}  // namespace solvane::protocol
