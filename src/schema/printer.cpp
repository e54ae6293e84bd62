#include "schema/printer.hpp"

#include "codec/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace solvane::schema {

namespace {

// How the members of an object are ordered and how its values are printed.
enum class Mode {
  Schema,   // keyword order; each member's value read by its key
  NameMap,  // "properties", "$defs" and the like: byte order, every value a schema
  Plain,    // "default", "examples", "x-…": byte order all the way down
};

constexpr std::array<std::string_view, 7> kLeadingKeywords = {
    "$id", "$schema", "title", "description", "type", "format", "properties"};
constexpr std::array<std::string_view, 2> kTrailingKeywords = {"$defs", "definitions"};

bool is_leading_keyword(std::string_view key) {
  for (auto k : kLeadingKeywords)
    if (k == key) return true;
  return false;
}

bool is_trailing_keyword(std::string_view key) { return key == "$defs" || key == "definitions"; }

Mode mode_of_member(Mode parent, std::string_view key) {
  if (parent == Mode::Plain) return Mode::Plain;
  if (parent == Mode::NameMap) return Mode::Schema;
  if (key == "default" || key == "examples" || key.starts_with("x-")) return Mode::Plain;
  if (key == "$defs" || key == "definitions" || key == "properties" || key == "patternProperties" ||
      key == "dependentSchemas")
    return Mode::NameMap;
  return Mode::Schema;
}

// The members of an object in printed order.
std::vector<const SchemaMember*> ordered_members(const SchemaObject& object, Mode mode) {
  std::vector<const SchemaMember*> order;
  order.reserve(object.size());
  if (mode != Mode::Schema) {
    for (const auto& member : object) order.push_back(&member);
    return order;
  }
  for (auto keyword : kLeadingKeywords)
    for (const auto& member : object)
      if (member.key == keyword) order.push_back(&member);
  for (const auto& member : object)
    if (!is_leading_keyword(member.key) && !is_trailing_keyword(member.key)) order.push_back(&member);
  for (auto keyword : kTrailingKeywords)
    for (const auto& member : object)
      if (member.key == keyword) order.push_back(&member);
  return order;
}

// Texts and keys escape exactly as in message JSON: the quote, the backslash and
// control characters only; everything else, "/" and non-ASCII included, as it is.
void append_text(std::string_view text, std::string& out) { codec::append_json_string(out, text); }

void append_indent(int depth, std::string& out) { out.append(static_cast<std::size_t>(2 * depth), ' '); }

class Printer {
 public:
  explicit Printer(std::string& out) : out_(out) {}

  void value(const SchemaValue& v, int depth, Mode mode) {
    std::visit([&](const auto& x) { this->print(x, depth, mode); }, v.variant());
  }

 private:
  void print(SchemaValue::Null, int, Mode) { out_ += "null"; }
  void print(bool b, int, Mode) { out_ += b ? "true" : "false"; }
  void print(std::uint64_t u, int, Mode) { out_ += std::to_string(u); }
  void print(SchemaValue::Negative n, int, Mode) { out_ += std::to_string(n.value); }
  void print(double d, int, Mode) { out_ += format_schema_float(d); }
  void print(const std::string& s, int, Mode) { append_text(s, out_); }

  void print(const SchemaArray& array, int depth, Mode mode) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    // Elements of a name map (never met in practice) are read as schemas.
    Mode element = mode == Mode::Plain ? Mode::Plain : Mode::Schema;
    out_.push_back('[');
    bool first = true;
    for (const auto& item : array) {
      out_ += first ? "\n" : ",\n";
      first = false;
      append_indent(depth + 1, out_);
      value(item, depth + 1, element);
    }
    out_.push_back('\n');
    append_indent(depth, out_);
    out_.push_back(']');
  }

  void print(const SchemaObject& object, int depth, Mode mode) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    bool first = true;
    for (const SchemaMember* member : ordered_members(object, mode)) {
      out_ += first ? "\n" : ",\n";
      first = false;
      append_indent(depth + 1, out_);
      append_text(member->key, out_);
      out_ += ": ";
      value(member->value, depth + 1, mode_of_member(mode, member->key));
    }
    out_.push_back('\n');
    append_indent(depth, out_);
    out_.push_back('}');
  }

  std::string& out_;
};

}  // namespace

std::string format_schema_float(double value) {
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) return out + "0.0";

  // Shortest round-trip digits in scientific form: "d[.ddd]e±x".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  // The value is 0.d1…dn × 10^k.
  const int k = exponent + 1;
  const int n = static_cast<int>(digits.size());
  if (k > 0 && k <= 16) {
    if (n <= k) return out + digits + std::string(static_cast<std::size_t>(k - n), '0') + ".0";
    return out + digits.substr(0, static_cast<std::size_t>(k)) + "." + digits.substr(static_cast<std::size_t>(k));
  }
  if (k > -5 && k <= 0) return out + "0." + std::string(static_cast<std::size_t>(-k), '0') + digits;
  out.push_back(digits[0]);
  if (n > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(k - 1);
}

void print_schema_text(const SchemaValue& schema, std::string& out) {
  Printer(out).value(schema, 0, Mode::Schema);
}

}  // namespace solvane::schema
