// The websocket address as an HTTP request target: scheme, authority, path and query
// over the characters RFC 3986 allows. Nothing is escaped or repaired: a character that
// may not appear (a blank, say) makes the whole address invalid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/result.hpp"

namespace solvane::connection {

struct UriError {
  enum class Kind { Empty, InvalidUriChar, InvalidScheme, InvalidAuthority, InvalidPort, SchemeMissing, AuthorityMissing };
  Kind kind;

  // "invalid uri character", "invalid port number", ...
  std::string display() const;
  // The kind's name: "InvalidUriChar", ...
  std::string debug() const;
  bool operator==(const UriError&) const = default;
};

struct Uri {
  std::string scheme;     // as written
  std::string authority;  // as written: [userinfo@]host[:port]
  std::string host;       // as written; an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;       // "/" when the address has none
  std::optional<std::string> query;  // without '?'

  // The host to resolve and to verify a certificate against: brackets removed.
  std::string bare_host() const;
  // host[:port] as the Host header carries it.
  std::string host_header() const;
  // path[?query]: the target of the upgrade request.
  std::string target() const;
  // scheme://authority/path?query
  std::string text() const;
};

// Parses an absolute address "scheme://authority[/path][?query][#fragment]"; the
// fragment, never sent, is dropped.
Result<Uri, UriError> parse_uri(std::string_view input);

}  // namespace solvane::connection
