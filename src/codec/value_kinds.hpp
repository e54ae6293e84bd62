// The plain value kinds that every protocol message is built from, beyond the C++
// built-ins: bool, std::uint8_t/uint32_t/uint64_t, std::int32_t/int64_t, float,
// std::string (always valid UTF-8), std::optional, std::vector, std::tuple/std::pair.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane::codec {

// A list of u8; travels like any other list of u8.
using Bytes = std::vector<std::uint8_t>;

// 16 bytes in the order of the hyphenated text form.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case form, 36 characters.
  std::string to_string() const;
  // Accepts hyphenated, plain (32 digits), braced and "urn:uuid:" forms, either case.
  static std::optional<Uuid> parse(std::string_view text);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A non-negative time span; nanos stays below one second once normalised.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// A map from text keys to values. Keeps insertion order, which is the order it is
// written in; the protocol leaves map order open, so nothing may depend on it.
template <class T>
struct TextMap {
  std::vector<std::pair<std::string, T>> entries;

  TextMap() = default;
  TextMap(std::initializer_list<std::pair<std::string, T>> init) : entries(init) {}

  std::size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }
  auto begin() const { return entries.begin(); }
  auto end() const { return entries.end(); }
  auto begin() { return entries.begin(); }
  auto end() { return entries.end(); }

  const T* find(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  T* find(std::string_view key) {
    for (auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  // Inserts or replaces; a replaced key keeps its original position.
  void set(std::string key, T value) {
    if (T* existing = find(key)) {
      *existing = std::move(value);
      return;
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  // Maps compare as sets of entries: order is not part of a map's value.
  friend bool operator==(const TextMap& a, const TextMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.entries) {
      const T* other = b.find(k);
      if (!other || !(*other == v)) return false;
    }
    return true;
  }
};

}  // namespace solvane::codec
