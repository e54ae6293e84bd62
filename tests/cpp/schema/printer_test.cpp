/*
 * Checks the schema value model and its text printer: how floats, integers and strings are
 * rendered, and how SchemaObject orders, replaces and erases members. Objects enumerate members in
 * key byte order. The printer reorders schema keywords into a fixed sequence, while name maps such
 * as properties and plain data under default keep byte order. Output uses two-space indentation,
 * keeps empty containers on one line and ends without a line break. printed and text_of_lines come
 * from the shared test support and build the compared texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "schema/printer.hpp"
#include "schema_test_support.hpp"

namespace solvane::schema {
namespace {

using testing::printed;
using testing::text_of_lines;

// format_schema_float gives the shortest digits that read back as the same double, always with a
// fraction or an exponent so the text stays a float. Plain notation is kept for decimal exponents
// from -5 to 15: 1e15 prints as 1000000000000000.0 while 1e16 switches to 1e16, and 1e-5 stays
// 0.00001 while 1e-6 becomes 1e-6. Exponents have no plus sign and no padding.
TEST(SchemaFloat, ShortestFormWithFractionOrExponent) {
  struct Case {
    double value;
    const char* text;
  };
  // 1234567890123456.7 shows the shortest round-trip rule picking ...8, the nearest representable
  // tail. A float widened to double prints the double's shortest form: 0.1f gives
  // 0.10000000149011612, while the exact 1.0f gives 1.0. The smallest denormal and the largest
  // double both use exponent form.
  const Case cases[] = {
      {1.0, "1.0"},
      {60000.0, "60000.0"},
      {12.5, "12.5"},
      {0.001234, "0.001234"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1.25e-7, "1.25e-7"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {static_cast<double>(1.0f), "1.0"},
  };
  // Streaming c.text after the assertion labels a failing case with its expected text.
  for (const auto& c : cases) EXPECT_EQ(format_schema_float(c.value), c.text) << c.text;
}

// Integers print without a fraction across the full uint64 and int64 ranges. Floats, including one
// built with from_f32, go through the float rule. NaN and infinity have no JSON form, so they
// print as null, the same as nullptr.
TEST(SchemaValueModel, NumbersKeepTheirKindAndNonFiniteFloatsBecomeNull) {
  EXPECT_EQ(printed(SchemaValue(0)), "0");
  EXPECT_EQ(printed(SchemaValue(std::uint64_t{60000})), "60000");
  EXPECT_EQ(printed(SchemaValue(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(printed(SchemaValue(-3)), "-3");
  EXPECT_EQ(printed(SchemaValue(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(printed(SchemaValue::from_f32(1.0f)), "1.0");
  EXPECT_EQ(printed(SchemaValue(std::nan(""))), "null");
  EXPECT_EQ(printed(SchemaValue::from_f32(std::numeric_limits<float>::infinity())), "null");
  EXPECT_EQ(printed(SchemaValue(true)), "true");
  EXPECT_EQ(printed(SchemaValue(nullptr)), "null");
}

TEST(SchemaText, EscapesOnlyQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string text;
    const char* printed;
  };
  // The control-byte strings are built with explicit lengths so that the embedded NUL is kept; a
  // plain literal would end at it.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"/ \x7f", "\"/ \x7f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac\""},
      {"if `true` the response", "\"if `true` the response\""},
  };
  for (const auto& c : cases) EXPECT_EQ(printed(SchemaValue(c.text)), c.printed);
  // Keys follow the same rule.
  EXPECT_EQ(printed(SchemaObject{{"a\nb", 1}}), "{\n  \"a\\nb\": 1\n}");
}

// Iteration order is plain byte comparison: "$" comes before upper case, upper case before lower
// case, a prefix before its extensions ("a" before "ab"), and bytes above 0x7f come last. set on
// an existing key replaces the value in place, so "Ok" appears once with 2, and erase removes the
// member entirely.
TEST(SchemaObjectModel, MembersEnumerateInKeyByteOrderAndSetReplaces) {
  SchemaObject o;
  for (const char* key : {"secs", "nanos", "model_tag", "Ok", "Err", "$ref", "anyOf", "default", "\xc3\xa9", "ab", "a"})
    o.set(key, 1);
  o.set("Ok", 2);
  std::vector<std::string> keys;
  for (const auto& m : o) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"$ref", "Err", "Ok", "a", "ab", "anyOf", "default", "model_tag", "nanos",
                                            "secs", "\xc3\xa9"}));
  EXPECT_EQ(*o.find("Ok"), SchemaValue(2));
  o.erase("Ok");
  EXPECT_FALSE(o.contains("Ok"));
}

// Schema objects print keywords in a fixed sequence, not byte order. Identifiers and annotations
// come first, then type and format, properties, $ref and additionalProperties. Bounds follow with
// maximum before minimum, then required, and the two definition maps come last. Every member
// except the final one gets a trailing comma.
TEST(SchemaPrinter, KeywordOrderInSchemaObjects) {
  // Every keyword that has a fixed place, inserted in an arbitrary order.
  SchemaObject schema{{"$defs", SchemaObject{}},      {"required", SchemaArray{}}, {"definitions", SchemaObject{}},
                      {"properties", SchemaObject{}}, {"minimum", 0},              {"format", "uint8"},
                      {"type", "integer"},            {"maximum", 255},            {"description", "d"},
                      {"title", "T"},                 {"$schema", "S"},            {"$id", "I"},
                      {"$ref", "#"},                  {"additionalProperties", false}};
  EXPECT_EQ(printed(schema), text_of_lines({{0, "{"},
                                            {2, R"("$id": "I",)"},
                                            {2, R"("$schema": "S",)"},
                                            {2, R"("title": "T",)"},
                                            {2, R"("description": "d",)"},
                                            {2, R"("type": "integer",)"},
                                            {2, R"("format": "uint8",)"},
                                            {2, R"("properties": {},)"},
                                            {2, R"("$ref": "#",)"},
                                            {2, R"("additionalProperties": false,)"},
                                            {2, R"("maximum": 255,)"},
                                            {2, R"("minimum": 0,)"},
                                            {2, R"("required": [],)"},
                                            {2, R"("$defs": {},)"},
                                            {2, R"("definitions": {})"},
                                            {0, "}"}}));
}

TEST(SchemaPrinter, NameMapsSortByNameAndDefaultsPrintPlainly) {
  // Properties named like keywords keep their byte-order place; their values are
  // schemas again. A "default" value is plain data at every depth.
  SchemaObject schema{
      {"type", "object"},
      {"properties",
       SchemaObject{{"type", SchemaObject{{"type", "string"}, {"format", "x"}, {"default", "t"}}},
                    {"title", SchemaObject{{"type", "string"}}},
                    {"Zeta", SchemaObject{{"enum", SchemaArray{"b", "a"}}, {"type", "string"}}},
                    {"format", SchemaObject{{"default", SchemaObject{{"type", 1},
                                                                     {"properties", SchemaObject{{"type", 2}, {"b", 3}}},
                                                                     {"b", SchemaArray{SchemaObject{{"type", 4}, {"a", 5}}}}}},
                                            {"$ref", "#/$defs/F"}}}}},
  };
  // properties members sort by bytes (Zeta before format, title and type) even when they are named
  // like keywords, yet each member's own schema uses keyword order again: type before enum, $ref
  // before default. Inside default, every nested object prints in byte order, even ones holding
  // type or properties keys. Arrays keep their element order, as the enum b, a shows.
  EXPECT_EQ(printed(schema), text_of_lines({{0, "{"},
                                            {2, R"("type": "object",)"},
                                            {2, R"("properties": {)"},
                                            {4, R"("Zeta": {)"},
                                            {6, R"("type": "string",)"},
                                            {6, R"("enum": [)"},
                                            {8, R"("b",)"},
                                            {8, R"("a")"},
                                            {6, "]"},
                                            {4, "},"},
                                            {4, R"("format": {)"},
                                            {6, R"("$ref": "#/$defs/F",)"},
                                            {6, R"("default": {)"},
                                            {8, R"("b": [)"},
                                            {10, "{"},
                                            {12, R"("a": 5,)"},
                                            {12, R"("type": 4)"},
                                            {10, "}"},
                                            {8, "],"},
                                            {8, R"("properties": {)"},
                                            {10, R"("b": 3,)"},
                                            {10, R"("type": 2)"},
                                            {8, "},"},
                                            {8, R"("type": 1)"},
                                            {6, "}"},
                                            {4, "},"},
                                            {4, R"("title": {)"},
                                            {6, R"("type": "string")"},
                                            {4, "},"},
                                            {4, R"("type": {)"},
                                            {6, R"("type": "string",)"},
                                            {6, R"("format": "x",)"},
                                            {6, R"("default": "t")"},
                                            {4, "}"},
                                            {2, "}"},
                                            {0, "}"}}));
}

// anyOf elements are schemas and take keyword order, type before minimum. The default object and
// the unknown member x-extra print in byte order. The examples elements also print a before type,
// so examples is treated as plain data, unlike anyOf. Empty containers stay on one line, as "{}"
// and "stop": [] do.
TEST(SchemaPrinter, ArrayElementsAreSchemasAndEmptyContainersStayOnTheirLine) {
  SchemaObject schema{{"anyOf", SchemaArray{SchemaObject{{"minimum", 0}, {"type", "integer"}}, SchemaObject{}}},
                      {"default", SchemaObject{{"stop", SchemaArray{}}, {"max", nullptr}}},
                      {"x-extra", SchemaObject{{"type", 1}, {"a", 2}}},
                      {"examples", SchemaArray{SchemaObject{{"type", 1}, {"a", 2}}}}};
  EXPECT_EQ(printed(schema), text_of_lines({{0, "{"},
                                            {2, R"("anyOf": [)"},
                                            {4, "{"},
                                            {6, R"("type": "integer",)"},
                                            {6, R"("minimum": 0)"},
                                            {4, "},"},
                                            {4, "{}"},
                                            {2, "],"},
                                            {2, R"("default": {)"},
                                            {4, R"("max": null,)"},
                                            {4, R"("stop": [])"},
                                            {2, "},"},
                                            {2, R"("examples": [)"},
                                            {4, "{"},
                                            {6, R"("a": 2,)"},
                                            {6, R"("type": 1)"},
                                            {4, "}"},
                                            {2, "],"},
                                            {2, R"("x-extra": {)"},
                                            {4, R"("a": 2,)"},
                                            {4, R"("type": 1)"},
                                            {2, "}"},
                                            {0, "}"}}));
  // Empty containers print as two characters at the top level too.
  EXPECT_EQ(printed(SchemaObject{}), "{}");
  EXPECT_EQ(printed(SchemaArray{}), "[]");
}

// print_schema_text appends to the string it is given, keeping what was there, and writes no
// newline after the closing brace.
TEST(SchemaPrinter, AppendsWithoutFinalLineBreak) {
  std::string out = "prefix";
  print_schema_text(SchemaObject{{"type", "null"}}, out);
  EXPECT_EQ(out, "prefix{\n  \"type\": \"null\"\n}");
}

}  // namespace
}  // namespace solvane::schema
