/*
 * Parses URL text into a Url with scheme, userinfo, host, port, path, query and fragment, and href
 * prints it back. parse_url strips surrounding controls and inner tabs and newlines, reads the
 * scheme, splits off the fragment and then the query, and reads an authority for special schemes,
 * for file and for inputs with "//". Hosts go through parse_host, which handles bracketed IPv6,
 * opaque hosts of non-special schemes, and domains that are percent-decoded, mapped to ASCII
 * through libidn2 and reread as IPv4 when the last label is numeric. Paths are split into segments
 * with "." and ".." resolved, each component is percent-encoded with its own byte set, and
 * parse_form_urlencoded turns a query into name/value pairs.
 */
#include "codec/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "codec/utf8.hpp"

namespace solvane::codec {
namespace {

// Special schemes with their default ports. file has none: -1 never equals a parsed port, so a
// port given to a file URL is kept.
constexpr std::array<std::pair<std::string_view, int>, 6> kSpecial{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Exact match, so it needs the lower-cased scheme that parse_url builds.
std::optional<int> special_port(std::string_view scheme) {
  for (auto [s, p] : kSpecial)
    if (s == scheme) return p;
  return std::nullopt;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Only meaningful for hex digits: OR-ing 0x20 folds 'A'..'F' onto 'a'..'f', so 'C' gives 12.
int hex_val(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// ASCII-only lowering; every byte outside 'A'..'Z', UTF-8 bytes included, comes back unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Percent-encode sets, as predicates over one byte.
bool c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
// Each set extends a smaller one: path_set holds all of query_set and userinfo_set all of
// path_set, while special_query_set adds the single quote for special schemes.
bool query_set(unsigned char c) { return c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  // The range '[' to ']' covers '[', '\\' and ']'.
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}
bool component_set(unsigned char c) {
  const char ch = static_cast<char>(c);
  // Everything but letters, digits and "-._~" is encoded; bytes 0x80 and above are negative as
  // char, fail every test and so are encoded too.
  return !(is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~');
}

template <class Pred>
void append_encoded(std::string& out, std::string_view in, Pred in_set) {
  // Upper-case hex: a space in the path set becomes %20 and byte 0xE9 becomes %E9.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' not followed by two hex digits is copied as it is, so "%zz" and a trailing "%4" stay
    // literal while "%41" becomes "A".
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_val(in[i + 1]) * 16 + hex_val(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool forbidden_host_cp(char c) {
  // The explicit length 17 keeps the leading NUL inside the view; without it the literal would end
  // at that NUL.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}
bool forbidden_domain_cp(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Domains also reject every C0 control, '%' and DEL; this runs on the ASCII form after IDNA
  // mapping.
  return forbidden_host_cp(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// --- IPv4 -----------------------------------------------------------------------------
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // A "0x" prefix means hex and a leading 0 means octal, otherwise decimal: "0x7f" is 127, "010"
  // is 8, "10" is 10.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only the prefix was given, as in "0x" or "0x."; it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_val(c);
    else if (radix == 10 && is_digit(c)) d = c - '0';
    else if (radix == 8 && c >= '0' && c <= '7') d = c - '0';
    else return std::nullopt;
    // The cap below keeps v under 2^40 before each multiply by at most 16, so it cannot overflow.
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFull) v = 0xFFFFFFFFFFull;  // saturate: only "too big" matters
  }
  return v;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, and the last label
// counts when it is all digits or parses as an IPv4 number: "a.0x10" and "1.2.3.4." do, "a.b" does
// not.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  if (!parts.empty() && parts.back().empty()) {
    // An empty domain yields a single empty label, which is no number.
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i)
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  // One trailing dot is dropped, as ends_in_number does.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last number may take 8*(5-n) bits: 32 for one part, 24 for two, 16 for three, 8 for four.
  std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t addr = nums.back();
  // Leading part i goes into the byte at shift 8*(3-i), from the top byte down.
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// --- IPv6 -----------------------------------------------------------------------------
std::optional<std::string> parse_ipv6(std::string_view in) {
  // `a` holds the eight 16-bit pieces, `piece` is the next index to fill and `compress` the index
  // where "::" stood, or -1.
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  std::size_t i = 0;
  if (i < in.size() && in[i] == ':') {
    // A leading colon must be part of "::"; a single leading ':' fails.
    if (in.size() < 2 || in[1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[i] == ':') {
      // A second "::" fails.
      if (compress >= 0) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int len = 0;
    // At most four hex digits per piece; a fifth is left in place and the separator check below
    // then fails.
    while (len < 4 && i < in.size() && is_hex(in[i])) {
      value = value * 16 + static_cast<unsigned>(hex_val(in[i]));
      ++i;
      ++len;
    }
    // Dotted IPv4 tail: rewind over the digits just read and reparse them as decimal octets, two
    // octets per piece, so it must start at piece index 6 or lower.
    if (i < in.size() && in[i] == '.') {
      if (len == 0) return std::nullopt;
      i -= static_cast<std::size_t>(len);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (i < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= in.size() || !is_digit(in[i])) return std::nullopt;
        while (i < in.size() && is_digit(in[i])) {
          int n = in[i] - '0';
          // A first digit 0 followed by another digit fails, so "01" fails while "0" is accepted.
          if (v4 == -1) v4 = n;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < in.size() && in[i] == ':') {
      ++i;
      // A ':' ending the input fails.
      if (i >= in.size()) return std::nullopt;
    } else if (i < in.size()) {
      return std::nullopt;
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces written after "::" to the end and leaves zeros in the gap: "1::2" writes 1,
  // 0, 2 with compress 2, and one swap puts 2 at index 7.
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int k = 0; k < 8;) {
    if (a[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && a[j] == 0) ++j;
    if (j - k > best_len) {
      best = k;
      best_len = j - k;
    }
    k = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int k = 0; k < 8; ++k) {
    // Zero pieces inside the compressed run are skipped; the first non-zero piece ends the run.
    if (ignore0 && a[k] == 0) continue;
    ignore0 = false;
    if (best == k) {
      // The ':' printed after the previous piece makes ":" enough; at the start "::" is needed, so
      // 0:0:0:0:0:0:0:1 prints [::1].
      out += k == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (a[k] >> shift) & 15;
      // Lower-case hex without leading zeros; a zero piece still prints "0".
      if (!h.empty() || d || shift == 0) h.push_back(kHex[d]);
    }
    out += h;
    if (k != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Whether a label of `domain` begins with "xn--" in any letter case: such a label must be
// valid Punycode, so it cannot take the plain-ASCII path (and "xn--" inside a label is no
// such prefix).
bool has_punycode_label(std::string_view domain) {
  // The <= bound also checks the final label, which is empty after a trailing dot.
  for (std::size_t start = 0; start <= domain.size();) {
    std::size_t end = std::min(domain.find('.', start), domain.size());
    std::string_view label = domain.substr(start, end - start);
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-')
      return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII without an "xn--" label only needs lowering; anything else goes to libidn2 with NFC
  // normalisation and nontransitional processing, which turns non-ASCII labels into "xn--" labels.
  if (ascii && !has_punycode_label(domain)) {
    std::string out;
    out.reserve(domain.size());
    for (char c : domain) out.push_back(lower(c));
    return out;
  }
  char* result = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &result, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || !result) {
    // A buffer libidn2 handed back is freed even when the call failed.
    if (result) idn2_free(result);
    return std::nullopt;
  }
  std::string out(result);
  idn2_free(result);
  for (char& c : out) c = lower(c);
  return out;
}

// Three forms: "[...]" goes to parse_ipv6 without the brackets; hosts of non-special schemes stay
// opaque after forbidden bytes are rejected, with controls and non-ASCII bytes percent-encoded;
// special hosts are decoded, mapped to ASCII, checked and reread as IPv4 when they end in a
// number.
std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // An opening bracket without a closing one fails, including "[" alone.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input)
      if (forbidden_host_cp(c)) return std::nullopt;
    std::string out;
    append_encoded(out, input, c0_control_set);
    return out;
  }
  std::string domain = percent_decode(input);
  // Decoded bytes must be valid UTF-8, so "%FF" in a host fails.
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (char c : *ascii)
    if (forbidden_domain_cp(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(lower(c));
  // Dot segments may be percent-encoded in either case; the lowering lets ".%2E" match.
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}
bool windows_drive_letter(std::string_view s, bool normalized_only) {
  // With normalized_only only "C:" counts; otherwise "C|" does too.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// Splits and normalises a hierarchical path ("." and ".." segments) into segments.
void parse_path(std::string_view in, bool special, bool file, std::vector<std::string>& segments) {
  std::size_t i = 0;
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) i = 1;
  for (;;) {
    std::size_t j = i;
    while (j < in.size() && !(in[j] == '/' || (special && in[j] == '\\'))) ++j;
    std::string_view seg = in.substr(i, j - i);
    bool last = j >= in.size();
    if (double_dot(seg)) {
      // ".." drops the last segment unless that is a file path's lone drive letter, so file
      // "/C:/.." gives "/C:/".
      if (!segments.empty() && !(file && segments.size() == 1 && windows_drive_letter(segments[0], true)))
        segments.pop_back();
      // A dot segment at the end leaves an empty segment so the path keeps its trailing slash:
      // "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      if (file && segments.empty() && windows_drive_letter(seg, false)) {
        // A first segment "C|" of a file path is normalised to "C:".
        enc = std::string{seg[0], ':'};
      } else {
        append_encoded(enc, seg, path_set);
      }
      segments.push_back(std::move(enc));
    }
    if (last) break;
    i = j + 1;
  }
}

}  // namespace

// Any scheme in kSpecial counts, file included.
bool Url::special() const { return special_port(scheme).has_value(); }

// Rebuilds the text: "//" and userinfo only when a host is set, ':' before the password only when
// there is one, and the port only when stored, which parse_url does not do for a default port.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Encodes every byte except letters, digits and "-._~": "a b/c" becomes "a%20b%2Fc".
std::string percent_encoded_component(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_encoded(out, value, component_set);
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!raw.empty() && c0_or_space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && c0_or_space(raw.back())) raw.remove_suffix(1);
  std::string in;
  in.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

  Url url;
  std::size_t i = 0;
  // The scheme starts with a letter and takes letters, digits, '+', '-' and '.', lowered, so
  // "HTTP:" gives "http".
  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  while (i < in.size() && (std::isalnum(static_cast<unsigned char>(in[i])) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    url.scheme.push_back(lower(in[i++]));
  // Anything but ':' after the scheme characters fails, e.g. "a b:c".
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  ++i;
  const bool special = url.special();
  const bool file = url.scheme == "file";
  std::string_view rest(in);
  rest.remove_prefix(i);

  // The fragment and the query end the URL; split them off first.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    std::string frag;
    append_encoded(frag, rest.substr(h + 1), fragment_set);
    url.fragment = std::move(frag);
    rest = rest.substr(0, h);
  }
  // The query is cut at the first '?' of what remains; special schemes use the set that also
  // encodes the single quote.
  auto split_query = [&](std::string_view& part) {
    if (auto q = part.find('?'); q != std::string_view::npos) {
      std::string query;
      append_encoded(query, part.substr(q + 1), special ? special_query_set : query_set);
      url.query = std::move(query);
      part = part.substr(0, q);
    }
  };

  // A backslash counts as a slash only for special schemes.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  // file takes an authority only after two slashes; otherwise the host is empty, as in "file:/x".
  if (file) {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = "";
    }
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The last '@' splits off userinfo, so "a@b@host" gives user "a%40b"; the first ':' in it
    // starts the password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      auto colon = info.find(':');
      append_encoded(url.username, info.substr(0, colon), userinfo_set);
      if (colon != std::string_view::npos) append_encoded(url.password, info.substr(colon + 1), userinfo_set);
    }
    // The port follows the last ':' outside brackets.
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    // A ':' inside brackets is skipped: "[::1]:8080" gives host "[::1]" and port "8080".
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      else if (authority[k] == ']') in_brackets = false;
      else if (authority[k] == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        break;
      }
    }
    if (file && windows_drive_letter(host_text, false) && !port_text) {
      // file://C:/x: the drive letter belongs to the path.
      url.host = "";
      std::string path_in = std::string(host_text) + std::string(rest);
      rest = {};
      std::string_view p(path_in);
      split_query(p);
      std::vector<std::string> segs;
      parse_path(p, true, true, segs);
      for (auto& s : segs) url.path += "/" + s;
      return url;
    }
    if (host_text.empty()) {
      if (special && !file) return std::nullopt;
      if (port_text || !url.username.empty() || !url.password.empty()) return std::nullopt;
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      if (file && *host == "localhost") host = "";
      url.host = std::move(host);
    }
    if (port_text && !port_text->empty()) {
      if (!std::all_of(port_text->begin(), port_text->end(), is_digit)) return std::nullopt;
      unsigned long v = 0;
      for (char c : *port_text) {
        v = v * 10 + static_cast<unsigned long>(c - '0');
        if (v > 65535) return std::nullopt;
      }
      if (special_port(url.scheme) != static_cast<int>(v)) url.port = static_cast<std::uint16_t>(v);
    }
  }

  split_query(rest);
  // Non-special URLs with no authority and no leading slash, such as "mailto:x@y", keep an opaque
  // path.
  if (!has_authority && !special && !file && (rest.empty() || rest[0] != '/')) {
    // Opaque path: kept as it is, C0 controls percent-encoded.
    append_encoded(url.path, rest, c0_control_set);
    return url;
  }
  if (special || !rest.empty()) {
    std::vector<std::string> segs;
    parse_path(rest, special, file, segs);
    for (auto& s : segs) url.path += "/" + s;
  }
  return url;
}

// Splits on '&', drops empty sequences and splits each at its first '='; a name without '=' gets
// an empty value, so "a=1&&b&c=x=y" gives (a,1), (b,""), (c,"x=y").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view s) {
    std::string plus;
    plus.reserve(s.size());
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+'.
    for (char c : s) plus.push_back(c == '+' ? ' ' : c);
    std::string bytes = percent_decode(plus);
    if (is_valid_utf8(bytes)) return bytes;
    // Invalid sequences become U+FFFD, one per maximal invalid prefix.
    std::string fixed;
    std::string_view rest(bytes);
    while (!rest.empty()) {
      auto bad = first_invalid_utf8(rest);
      if (!bad) {
        fixed.append(rest);
        break;
      }
      fixed.append(rest.substr(0, *bad));
      fixed += "\xEF\xBF\xBD";
      // The byte at the invalid offset goes, along with the continuation bytes after it, and
      // scanning resumes on what follows.
      rest.remove_prefix(*bad + 1);
      while (!rest.empty() && (static_cast<unsigned char>(rest.front()) & 0xC0) == 0x80) rest.remove_prefix(1);
    }
    return fixed;
  };
  std::size_t start = 0;
  // The <= bound runs one empty sequence for an empty query or a trailing '&'; it is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view seq = query.substr(start, end - start);
    if (!seq.empty()) {
      auto eq = seq.find('=');
      std::string_view name = seq.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : seq.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    start = end + 1;
  }
  return out;
}

}  // namespace solvane::codec
