/*
 * Writes the debug text of strings and durations, and implements DebugWriter, which lays out
 * nested records, tuples, lists and maps in one-line or pretty form. Each begin_* call writes the
 * head and pushes a Level that holds the closing character, whether an item was written, and
 * whether the level is a record. field, element and key go through next_item to place separators,
 * and each end_* pops the level through close_level. Calls must nest: every begin_* needs its
 * matching end_*, and items need an open level, because next_item and close_level use
 * stack_.back(). In pretty form indent_ grows by four for each open level, and newline() writes it
 * again after every line break.
 */
#include "codec/debug_text.hpp"

#include "codec/utf8.hpp"

namespace solvane::codec {

// Walks the text one code point at a time, with next_code_point advancing i. start keeps the byte
// offset, so characters that need no escape are copied as their own bytes.
void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      // The named escapes are checked first, and continue skips the rest of the loop body for
      // them.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (debug_escapes(cp)) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned digit = (cp >> shift) & 15;
        if (digit || started || shift == 0) {
          out.push_back(kHex[digit]);
          started = true;
        }
      }
      out.push_back('}');
    } else {
      // Any other character passes through unchanged as the bytes from start to i.
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
}

namespace {
// Writes value as the fractional part of a unit with width decimal places: it is left-padded with
// zeros to width, then trailing zeros are stripped. Zero writes nothing, not even the point. For
// example, 500000 with width 9 becomes "000500000" and is written as ".0005".
void append_fraction(std::string& out, std::uint32_t value, int width) {
  if (value == 0) return;
  std::string digits = std::to_string(value);
  digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}
}  // namespace

// Any positive secs selects seconds with nine fractional digits. Otherwise nanos alone chooses ms,
// µs or ns by its size. For example, secs 0 and nanos 1250000 gives "1" + ".25" + "ms".
void append_debug_duration(std::string& out, const Duration& d) {
  if (d.secs > 0) {
    out += std::to_string(d.secs);
    append_fraction(out, d.nanos, 9);
    out += "s";
  } else if (d.nanos >= 1'000'000) {
    out += std::to_string(d.nanos / 1'000'000);
    append_fraction(out, d.nanos % 1'000'000, 6);
    out += "ms";
  } else if (d.nanos >= 1'000) {
    out += std::to_string(d.nanos / 1'000);
    append_fraction(out, d.nanos % 1'000, 3);
    // The micro sign written in UTF-8, as in "1µs".
    out += "\xC2\xB5s";
  } else {
    out += std::to_string(d.nanos);
    out += "ns";
  }
}

void DebugWriter::newline() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(indent_), ' ');
}

void DebugWriter::raw(std::string_view text) {
  // In one-line form, or when the text has no line break, the text is appended whole. Otherwise
  // each '\n' goes through newline(), so nested multi-line text stays indented under the current
  // level.
  if (!pretty_ || text.find('\n') == std::string_view::npos) {
    out_ += text;
    return;
  }
  for (char c : text) {
    if (c == '\n')
      newline();
    else
      out_.push_back(c);
  }
}

// Shared by every begin_* call. The indentation grows here, before the first item, so next_item's
// newline lands one level deeper.
void DebugWriter::open(std::string_view head, char close, bool record) {
  out_ += head;
  stack_.push_back(Level{close, false, record});
  if (pretty_) indent_ += 4;
}

// Places the separator before an item. In pretty form it puts a comma after the previous item and
// starts a new indented line. In one-line form it writes ", " between items and a single space
// before a record's first field, giving "Name { a: 1, b: 2 }". top.any is later read by
// close_level.
void DebugWriter::next_item(bool record) {
  Level& top = stack_.back();
  if (pretty_) {
    if (top.any) out_.push_back(',');
    newline();
  } else if (top.any) {
    out_ += ", ";
  } else if (record) {
    out_.push_back(' ');
  }
  top.any = true;
}

void DebugWriter::begin_record(std::string_view name) {
  out_ += name;
  open(" {", '}', true);
}

void DebugWriter::field(std::string_view name) {
  next_item(true);
  out_ += name;
  out_ += ": ";
}

void DebugWriter::end_record() { close_level(); }

void DebugWriter::begin_tuple(std::string_view name) {
  out_ += name;
  open("(", ')', false);
}
void DebugWriter::element() { next_item(false); }
void DebugWriter::begin_list() { open("[", ']', false); }
void DebugWriter::begin_map() { open("{", '}', false); }

void DebugWriter::key(std::string_view quoted_key_text) {
  next_item(false);
  out_ += quoted_key_text;
  out_ += ": ";
}

// Closes the innermost composite: pretty items each end with ",", the closer stands on a line
// of its own; a one-line record keeps a blank before its "}".
void DebugWriter::close_level() {
  // Copied by value, because pop_back ends the life of the stack element.
  const Level top = stack_.back();
  stack_.pop_back();
  if (pretty_) {
    // Indentation drops first, so the closer's line sits at the parent's level. An empty composite
    // closes on the same line, for example "[]".
    indent_ -= 4;
    if (top.any) {
      out_.push_back(',');
      newline();
    }
  } else if (top.record && top.any) {
    out_.push_back(' ');
  }
  out_.push_back(top.close);
}

void DebugWriter::end_tuple() { close_level(); }
// Lists and maps close the same way as tuples, because the closing character is stored in the
// Level.
void DebugWriter::end_list() { end_tuple(); }
void DebugWriter::end_map() { end_tuple(); }

}  // namespace solvane::codec
