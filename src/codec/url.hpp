// A URL parser following the WHATWG URL rules for absolute URLs (no base URL): what
// model paths need (scheme, host, query) and what a websocket address needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace solvane::codec {

struct Url {
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised host; absent for hostless URLs
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  std::string path;  // serialised path ("/a/b", or the opaque path)
  std::optional<std::string> query;  // without '?'
  std::optional<std::string> fragment;  // without '#'

  bool special() const;
  // The URL's serialisation ("href").
  std::string href() const;
};

std::optional<Url> parse_url(std::string_view input);

// application/x-www-form-urlencoded parsing: '&'-separated pairs, '+' as space,
// percent escapes decoded, invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// A value to put into a query pair: RFC 3986's unreserved characters (letters, digits and
// "-._~") as they are, every other byte as "%XX" in upper-case hex, so that no value can end
// the query, start another pair or be read back as a blank.
std::string percent_encoded_component(std::string_view value);

}  // namespace solvane::codec
