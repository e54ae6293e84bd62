// Helpers shared by the schema tests: printed text of a value, text from a table of
// (indentation, line) rows, and the golden files of the printed roots.
#pragma once

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "schema/printer.hpp"
#include "schema/schema_value.hpp"

namespace solvane::schema::testing {

inline std::string printed(const SchemaValue& value) {
  std::string out;
  print_schema_text(value, out);
  return out;
}

using Line = std::pair<int, std::string_view>;

// Lines separated by single line feeds, none after the last.
inline std::string text_of_lines(std::initializer_list<Line> lines) {
  std::string out;
  bool first = true;
  for (const auto& [indent, text] : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(static_cast<std::size_t>(indent), ' ');
    out += text;
  }
  return out;
}

inline std::string golden_path(std::string_view name) {
  return std::string(SOLVANE_TEST_DATA_DIR) + "/schema/" + std::string(name);
}

inline std::string read_golden(std::string_view name) {
  std::ifstream in(golden_path(name), std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace solvane::schema::testing
