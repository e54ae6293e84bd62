/*
 * Tests that parse JSON text into a JsonValue and write it back out. A parse fails when a number
 * overflows a double. The compact writer sorts object keys. An integer that does not fit in 64
 * unsigned bits becomes a Double. The test also checks the pretty writer's layout and the
 * debug_text form.
 */
#include <gtest/gtest.h>

#include "codec/debug_text.hpp"
#include "codec/json_reader.hpp"
#include "codec/json_value.hpp"

using solvane::codec::JsonValue;
using solvane::codec::parse_json_value;

TEST(JsonValue, ParseAndWrite) {
  auto v = parse_json_value(R"( {"b":[1,-2,2.5,1e400000,"x\n"],"a":{"z":null,"y":true},"c":18446744073709551615,"d":18446744073709551616} )");
  ASSERT_FALSE(v.ok());  // 1e400000 is out of range
  // With the overflowing element removed, the parse is expected to succeed. Keys come out sorted
  // "a" to "d". 18446744073709551615 is the largest uint64 and stays exact, while one more falls
  // back to a double and prints as 1.8446744073709552e19.
  v = parse_json_value(R"({"b":[1,-2,2.5,"x\n"],"a":{"z":null,"y":true},"c":18446744073709551615,"d":18446744073709551616})");
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(v->to_compact(),
            R"({"a":{"y":true,"z":null},"b":[1,-2,2.5,"x\n"],"c":18446744073709551615,"d":1.8446744073709552e19})");
  EXPECT_EQ(v->get("b")->as_array()[0].kind(), JsonValue::Kind::UInt);
  EXPECT_EQ(v->get("b")->as_array()[1].kind(), JsonValue::Kind::NegInt);
  EXPECT_EQ(v->get("d")->kind(), JsonValue::Kind::Double);
  // A value built as a signed integer is expected to equal the same value built as an unsigned
  // one.
  EXPECT_EQ(JsonValue::integer(5), JsonValue::unsigned_integer(5));
}

TEST(JsonValue, Pretty) {
  JsonValue o = JsonValue::object();
  o.set("list", JsonValue::array({JsonValue::integer(1), JsonValue::string("a")}));
  o.set("empty", JsonValue::array());
  o.set("obj", JsonValue::object());
  o.set("f", JsonValue::number(1.0));
  // Pretty output indents two spaces per level, writes empty containers as [] and {}, and keeps
  // the ".0" of 1.0.
  EXPECT_EQ(o.to_pretty(), "{\n  \"empty\": [],\n  \"f\": 1.0,\n  \"list\": [\n    1,\n    \"a\"\n  ],\n  \"obj\": {}\n}");
  EXPECT_EQ(solvane::codec::debug_text(o),
            R"(Object {"empty": Array [], "f": Number(1.0), "list": Array [Number(1), String("a")], "obj": Object {}})");
}
