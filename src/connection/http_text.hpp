// Small pieces of HTTP/1.1 text handling shared by the upgrade request and the reading of its
// answer: optional whitespace around values and case-insensitive names and tokens.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace solvane::connection {

// `s` without the spaces and tabs around it (a header value's optional whitespace).
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header names and tokens compare without regard to ASCII case.
inline bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace solvane::connection
