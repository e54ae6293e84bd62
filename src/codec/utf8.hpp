// UTF-8 validation and small text helpers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace solvane::codec {

// Position of the first byte that does not start or continue a valid UTF-8 sequence,
// or nullopt when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

// UTF-8 text from bytes, each invalid sequence (the maximal subpart of a well-formed one, or
// a single byte) replaced by U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t cp);

// Decodes one scalar value from valid UTF-8 starting at `i`, advancing `i`.
char32_t next_code_point(std::string_view valid_utf8, std::size_t& i);

}  // namespace solvane::codec
