/*
 * Parses an absolute address into a Uri, checking each part against its own character set and
 * returning at the first part that fails, whose kind names the error. parse_uri checks the scheme,
 * drops the fragment and cuts out the authority. It hands that text and the partly filled Uri to
 * parse_authority, which sets authority, host and port. parse_uri then adds the path and query.
 * The Uri methods rebuild those pieces as the resolver, the Host header and the request target
 * need them.
 */
#include "connection/uri.hpp"

namespace solvane::connection {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Only the characters are checked here; where '[', ']', ':' and '@' may stand is checked by
// parse_authority.
bool is_authority_char(char c) { return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '[' || c == ']' || c == '%'; }

// Path characters: pchar and '/', plus '"', '{' and '}', which clients commonly send
// unescaped and servers accept.
bool is_path_char(char c) {
  return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '%' || c == '"' ||
         c == '{' || c == '}';
}

// Query characters: every visible ASCII character except '#', '"', '<' and '>'.
bool is_query_char(char c) {
  // The unsigned cast puts every non-ASCII byte above 0x7E, so it fails along with blanks and
  // control characters.
  const auto u = static_cast<unsigned char>(c);
  if (u < 0x21 || u > 0x7E) return false;
  return c != '#' && c != '"' && c != '<' && c != '>';
}

Err<UriError> fail(UriError::Kind kind) { return Err{UriError{kind}}; }

// Splits "[userinfo@]host[:port]" and checks each part.
Result<Uri, UriError> parse_authority(std::string_view authority, Uri uri) {
  if (authority.empty()) return fail(UriError::Kind::AuthorityMissing);
  for (char c : authority)
    if (!is_authority_char(c)) return fail(UriError::Kind::InvalidUriChar);
  std::string_view host_port = authority;
  // Userinfo ends at the last '@', and any earlier '@' fails: "a@b@host" is invalid.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (authority.substr(0, at).find('@') != std::string_view::npos) return fail(UriError::Kind::InvalidAuthority);
    host_port = authority.substr(at + 1);
  }
  std::string_view host = host_port, port;
  // "[::1]:8080" gives host "[::1]" with its brackets and port "8080"; anything after ']' other
  // than ':' fails.
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return fail(UriError::Kind::InvalidAuthority);
    host = host_port.substr(0, close + 1);
    auto rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(UriError::Kind::InvalidAuthority);
      port = rest.substr(1);
    }
  } else {
    // An unbracketed host allows one colon at most, so "::1:80" fails here.
    if (host_port.find_first_of("[]") != std::string_view::npos) return fail(UriError::Kind::InvalidAuthority);
    if (auto colon = host_port.find(':'); colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
      if (port.find(':') != std::string_view::npos) return fail(UriError::Kind::InvalidAuthority);
    }
  }
  // "user@:80" leaves an empty host.
  if (host.empty()) return fail(UriError::Kind::InvalidAuthority);
  // "host:" has an empty port, so the port stays unset and the scheme's default applies later.
  if (!port.empty()) {
    unsigned long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail(UriError::Kind::InvalidPort);
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Checked after each digit, so the value never overflows: "65536" fails on its last digit,
      // and "0080" gives 80.
      if (value > 65535) return fail(UriError::Kind::InvalidPort);
    }
    uri.port = static_cast<std::uint16_t>(value);
  }
  uri.authority = std::string(authority);
  uri.host = std::string(host);
  return uri;
}

}  // namespace

std::string UriError::display() const {
  switch (kind) {
    case Kind::Empty: return "empty string";
    case Kind::InvalidUriChar: return "invalid uri character";
    case Kind::InvalidScheme: return "invalid scheme";
    case Kind::InvalidAuthority: return "invalid authority";
    case Kind::InvalidPort: return "invalid port number";
    case Kind::SchemeMissing: return "scheme missing";
    case Kind::AuthorityMissing: return "authority missing";
  }
  // Reached only by a kind value outside the enumerators.
  return "invalid uri";
}

std::string UriError::debug() const {
  switch (kind) {
    case Kind::Empty: return "Empty";
    case Kind::InvalidUriChar: return "InvalidUriChar";
    case Kind::InvalidScheme: return "InvalidScheme";
    case Kind::InvalidAuthority: return "InvalidAuthority";
    case Kind::InvalidPort: return "InvalidPort";
    case Kind::SchemeMissing: return "SchemeMissing";
    case Kind::AuthorityMissing: return "AuthorityMissing";
  }
  return "InvalidUri";
}

std::string Uri::bare_host() const {
  // A bracketed host always ends with ']' after parsing, so removing the first and last characters
  // leaves the bare literal.
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

// The port appears only when the address wrote one; a default port is never added.
std::string Uri::host_header() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Uri::target() const { return query ? path + "?" + *query : path; }

std::string Uri::text() const { return scheme + "://" + authority + target(); }

Result<Uri, UriError> parse_uri(std::string_view input) {
  if (input.empty()) return fail(UriError::Kind::Empty);
  auto sep = input.find("://");
  if (sep == std::string_view::npos) return fail(UriError::Kind::SchemeMissing);
  std::string_view scheme = input.substr(0, sep);
  if (scheme.empty() || !is_alpha(scheme.front())) return fail(UriError::Kind::InvalidScheme);
  for (char c : scheme)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail(UriError::Kind::InvalidScheme);

  Uri uri;
  uri.scheme = std::string(scheme);
  std::string_view rest = input.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The authority ends at the first '/' or '?'; without either, the path is "/" and there is no
  // query.
  const auto authority_end = rest.find_first_of("/?");
  auto parsed = parse_authority(rest.substr(0, authority_end), std::move(uri));
  if (!parsed) return parsed;
  uri = std::move(parsed).value();
  if (authority_end == std::string_view::npos) {
    uri.path = "/";
    return uri;
  }
  rest = rest.substr(authority_end);
  const auto qmark = rest.find('?');
  std::string_view path = rest.substr(0, qmark);
  for (char c : path)
    if (!is_path_char(c)) return fail(UriError::Kind::InvalidUriChar);
  uri.path = path.empty() ? "/" : std::string(path);
  if (qmark != std::string_view::npos) {
    std::string_view query = rest.substr(qmark + 1);
    for (char c : query)
      if (!is_query_char(c)) return fail(UriError::Kind::InvalidUriChar);
    uri.query = std::string(query);
  }
  return uri;
}

}  // namespace solvane::connection
