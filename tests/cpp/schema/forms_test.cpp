/*
 * Checks the schema forms built for each kind of type against expected schema objects, and against
 * printed text where key order or layout matters. Most tests build through a SchemaGenerator,
 * either by asking for a type's schema or reference or by calling a form builder such as
 * object_form or enum_form with a generator. The nullable, map-key and tagged-variant forms are
 * also checked as plain functions of a schema. The generator gathers definitions for referenced
 * types such as Duration and leaves other forms inline.
 */
#include <gtest/gtest.h>

#include "schema/forms.hpp"
#include "schema/generator.hpp"
#include "schema_test_support.hpp"

namespace solvane::schema {
namespace {

using testing::printed;
using testing::text_of_lines;

// A bare reference object holding only "$ref", as the generator and the nullable form produce.
SchemaValue ref(std::string_view text) { return SchemaObject{{"$ref", text}}; }
// The schema that admits only null; make_nullable appends it or swaps it in.
SchemaValue null_schema() { return SchemaObject{{"type", "null"}}; }

// Uses a fresh generator on each call, so no definition made for one type is still there when the
// next type is built; the result is either the inline schema or a "$ref" to a definition.
SchemaValue built(const SchemaType& type) {
  SchemaGenerator gen;
  return gen.schema_or_reference(type);
}

// Unsigned integers gain "minimum": 0, and u8 also gets "maximum": 255. Signed and unsigned
// pointer-sized integers get the formats "int" and "uint". The unit type maps to the null schema.
TEST(PrimitiveForms, EachValueKind) {
  struct Case {
    SchemaType type;
    SchemaObject schema;
  };
  const Case cases[] = {
      {text_type(), {{"type", "string"}}},
      {bool_type(), {{"type", "boolean"}}},
      {f32_type(), {{"type", "number"}, {"format", "float"}}},
      {i32_type(), {{"type", "integer"}, {"format", "int32"}}},
      {isize_type(), {{"type", "integer"}, {"format", "int"}}},
      {u8_type(), {{"type", "integer"}, {"format", "uint8"}, {"maximum", 255}, {"minimum", 0}}},
      {u32_type(), {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}},
      {u64_type(), {{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}}},
      {usize_type(), {{"type", "integer"}, {"format", "uint"}, {"minimum", 0}}},
      {uuid_type(), {{"type", "string"}, {"format", "uuid"}}},
      {unit_type(), {{"type", "null"}}},
  };
  // A failing case is labelled with the type's name.
  for (const auto& c : cases) EXPECT_EQ(built(c.type), SchemaValue(c.schema)) << c.type.name;
  // Equality alone does not pin the key order, so the printed text does: "type" and "format" come
  // before "maximum" and "minimum", with two spaces of indent per level.
  EXPECT_EQ(printed(built(u8_type())), text_of_lines({{0, "{"},
                                                      {2, R"("type": "integer",)"},
                                                      {2, R"("format": "uint8",)"},
                                                      {2, R"("maximum": 255,)"},
                                                      {2, R"("minimum": 0)"},
                                                      {0, "}"}}));
}

// Each row gives a schema and what make_nullable must turn it into, covering every branch: boolean
// schemas, a single type, references and combinators, existing null branches, type arrays, const
// and enum.
TEST(NullableForm, Table) {
  struct Case {
    const char* what;
    SchemaValue in;
    SchemaValue out;
  };
  // true already admits null and stays as it is. false admits nothing, so its nullable form admits
  // only null. A single type becomes a two-element type array that ends in "null", and keys such
  // as format and minimum are kept. A reference or a oneOf is wrapped as the first branch of an
  // anyOf whose second branch is the null schema. An anyOf stays as it is if a branch already
  // admits null, whether as the null schema or through a type array.
  const Case cases[] = {
      {"true stays", true, true},
      {"false becomes null", false, null_schema()},
      {"text", SchemaObject{{"type", "string"}}, SchemaObject{{"type", SchemaArray{"string", "null"}}}},
      {"u64 keeps format and minimum",
       SchemaObject{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}},
       SchemaObject{{"type", SchemaArray{"integer", "null"}}, {"format", "uint64"}, {"minimum", 0}}},
      {"uuid", SchemaObject{{"type", "string"}, {"format", "uuid"}},
       SchemaObject{{"type", SchemaArray{"string", "null"}}, {"format", "uuid"}}},
      {"reference", ref("#/$defs/Usage"), SchemaObject{{"anyOf", SchemaArray{ref("#/$defs/Usage"), null_schema()}}}},
      {"oneOf", SchemaObject{{"oneOf", SchemaArray{}}},
       SchemaObject{{"anyOf", SchemaArray{SchemaObject{{"oneOf", SchemaArray{}}}, null_schema()}}}},
      {"nullable anyOf stays", SchemaObject{{"anyOf", SchemaArray{ref("#/$defs/X"), null_schema()}}},
       SchemaObject{{"anyOf", SchemaArray{ref("#/$defs/X"), null_schema()}}}},
      {"anyOf with null in a type array stays",
       SchemaObject{{"anyOf", SchemaArray{SchemaObject{{"type", SchemaArray{"string", "null"}}}}}},
       SchemaObject{{"anyOf", SchemaArray{SchemaObject{{"type", SchemaArray{"string", "null"}}}}}}},
      {"type array gains null", SchemaObject{{"type", SchemaArray{"string", "integer"}}},
       SchemaObject{{"type", SchemaArray{"string", "integer", "null"}}}},
      {"type array with null stays", SchemaObject{{"type", SchemaArray{"null", "string"}}},
       SchemaObject{{"type", SchemaArray{"null", "string"}}}},
      {"null type stays", null_schema(), null_schema()},
      {"no type stays", SchemaObject{{"minimum", 1}}, SchemaObject{{"minimum", 1}}},
      {"const becomes enum", SchemaObject{{"type", "string"}, {"const", "a"}},
       SchemaObject{{"type", SchemaArray{"string", "null"}}, {"enum", SchemaArray{"a", nullptr}}}},
      // A null constant already admits null: it stays, and no "enum" is added.
      {"null const stays", SchemaObject{{"type", "string"}, {"const", nullptr}},
       SchemaObject{{"type", SchemaArray{"string", "null"}}, {"const", nullptr}}},
      {"enum with null stays", SchemaObject{{"type", "string"}, {"enum", SchemaArray{"a", nullptr}}},
       SchemaObject{{"type", SchemaArray{"string", "null"}}, {"enum", SchemaArray{"a", nullptr}}}},
      {"enum gains null", SchemaObject{{"type", "string"}, {"enum", SchemaArray{"a"}}},
       SchemaObject{{"type", SchemaArray{"string", "null"}}, {"enum", SchemaArray{"a", nullptr}}}},
  };
  // The `what` label names the rule that failed.
  for (const auto& c : cases) EXPECT_EQ(make_nullable(c.in), c.out) << c.what;
}

// Lists nest their item schema under "items", maps put the value schema under
// "additionalProperties", and results become a oneOf of two single-property objects, "Ok" and
// "Err", each of which requires its own key.
TEST(GenericForms, ListTupleMapAndResult) {
  EXPECT_EQ(built(list_of(list_of(f32_type()))),
            (SchemaObject{{"type", "array"},
                          {"items", SchemaObject{{"type", "array"},
                                                 {"items", SchemaObject{{"type", "number"}, {"format", "float"}}}}}}));
  // A pair becomes a fixed-length array: one "prefixItems" entry per element, with "minItems" and
  // "maxItems" both set to 2.
  SchemaValue pair = built(pair_of(u32_type(), text_type()));
  EXPECT_EQ(pair, (SchemaObject{{"type", "array"},
                                {"prefixItems", SchemaArray{SchemaObject{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}},
                                                            SchemaObject{{"type", "string"}}}},
                                {"minItems", 2},
                                {"maxItems", 2}}));
  // The printed order (type, maxItems, minItems, prefixItems) differs from the order the expected
  // object lists its keys in, so this pins the printer's ordering for this form.
  EXPECT_EQ(printed(pair), text_of_lines({{0, "{"},
                                          {2, R"("type": "array",)"},
                                          {2, R"("maxItems": 2,)"},
                                          {2, R"("minItems": 2,)"},
                                          {2, R"("prefixItems": [)"},
                                          {4, "{"},
                                          {6, R"("type": "integer",)"},
                                          {6, R"("format": "uint32",)"},
                                          {6, R"("minimum": 0)"},
                                          {4, "},"},
                                          {4, "{"},
                                          {6, R"("type": "string")"},
                                          {4, "}"},
                                          {2, "]"},
                                          {0, "}"}}));
  EXPECT_EQ(built(map_of(bool_type())), (SchemaObject{{"type", "object"}, {"additionalProperties", SchemaObject{{"type", "boolean"}}}}));
  EXPECT_EQ(built(result_of(bool_type(), text_type())),
            (SchemaObject{{"oneOf", SchemaArray{SchemaObject{{"type", "object"},
                                                             {"properties", SchemaObject{{"Ok", SchemaObject{{"type", "boolean"}}}}},
                                                             {"required", SchemaArray{"Ok"}}},
                                                SchemaObject{{"type", "object"},
                                                             {"properties", SchemaObject{{"Err", SchemaObject{{"type", "string"}}}}},
                                                             {"required", SchemaArray{"Err"}}}}}}));
}

// The key schema decides the map form. A plain string key gives "additionalProperties". A string
// key with a pattern gives "patternProperties" under that pattern. Integer keys get a digit
// pattern, and unsigned keys differ from signed ones only in the optional leading minus. Every
// pattern form also sets "additionalProperties": false, so a key that does not match is rejected.
TEST(GenericForms, MapKeysWithPatternOrIntegerUsePatternProperties) {
  SchemaValue value = SchemaObject{{"type", "boolean"}};
  EXPECT_EQ(map_schema(SchemaObject{{"type", "string"}}, value),
            (SchemaObject{{"type", "object"}, {"additionalProperties", value}}));
  EXPECT_EQ(map_schema(SchemaObject{{"type", "string"}, {"pattern", "^a"}}, value),
            (SchemaObject{{"type", "object"}, {"patternProperties", SchemaObject{{"^a", value}}}, {"additionalProperties", false}}));
  EXPECT_EQ(map_schema(SchemaObject{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}, value),
            (SchemaObject{{"type", "object"}, {"patternProperties", SchemaObject{{"^\\d+$", value}}}, {"additionalProperties", false}}));
  EXPECT_EQ(map_schema(SchemaObject{{"type", "integer"}, {"format", "int32"}}, value),
            (SchemaObject{{"type", "object"}, {"patternProperties", SchemaObject{{"^-?\\d+$", value}}}, {"additionalProperties", false}}));
}

// Each name is built from its items' names with a fixed prefix and joiner, for example a pair of
// string and int32 gives "Tuple_of_string_and_int32". Keys differ across forms even when the item
// type is the same.
TEST(GenericForms, NamesAndKeysComposeFromTheirItems) {
  EXPECT_EQ(list_of(u8_type()).name, "Array_of_uint8");
  EXPECT_EQ(optional_of(duration_type()).name, "Nullable_Duration");
  EXPECT_EQ(pair_of(text_type(), i32_type()).name, "Tuple_of_string_and_int32");
  EXPECT_EQ(map_of(usize_type()).name, "Map_of_uint");
  EXPECT_EQ(result_of(uuid_type(), bool_type()).name, "Result_of_Uuid_or_boolean");
  EXPECT_NE(list_of(text_type()).key, optional_of(text_type()).key);
  EXPECT_NE(list_of(text_type()).key, map_of(text_type()).key);
  // A list is marked to be always inlined, while Duration itself is not; DurationForm below shows
  // Duration being referenced.
  EXPECT_TRUE(list_of(duration_type()).always_inline);
  EXPECT_FALSE(duration_type().always_inline);
}

// "required" lists only the non-optional fields, in the order they were declared (zeta before
// alpha). The optional field's schema is made nullable, keeping its format and minimum.
TEST(ObjectForm, RequiredKeepsDeclarationOrderPropertiesSort) {
  SchemaGenerator gen;
  SchemaValue schema = object_form(gen, {field("zeta", text_type()), optional_field("mid", u32_type()),
                                         field("alpha", bool_type())});
  EXPECT_EQ(schema, (SchemaObject{{"type", "object"},
                                  {"properties", SchemaObject{{"zeta", SchemaObject{{"type", "string"}}},
                                                              {"mid", SchemaObject{{"type", SchemaArray{"integer", "null"}},
                                                                                   {"format", "uint32"},
                                                                                   {"minimum", 0}}},
                                                              {"alpha", SchemaObject{{"type", "boolean"}}}}},
                                  {"required", SchemaArray{"zeta", "alpha"}}}));
}

// With no fields the form is just "type": "object". With only optional fields it gets "properties"
// but no "required" key at all, rather than an empty array.
TEST(ObjectForm, NoFieldsOrOnlyOptionalFieldsHaveNoRequired) {
  SchemaGenerator gen;
  EXPECT_EQ(printed(object_form(gen, {})), text_of_lines({{0, "{"}, {2, R"("type": "object")"}, {0, "}"}}));
  SchemaValue optional_only = object_form(gen, {optional_field("a", text_type())});
  EXPECT_TRUE(optional_only.as_object()->contains("properties"));
  EXPECT_FALSE(optional_only.as_object()->contains("required"));
}

// The default is added as a sibling key next to the field's "$ref", and a description is added
// into the field's own schema; an empty description adds nothing.
TEST(ObjectForm, DescriptionAndDefaultSitBesideTheFieldSchema) {
  SchemaGenerator gen;
  SchemaValue schema = object_form(
      gen, {with_default(field("d", duration_type()), SchemaObject{{"secs", 1}, {"nanos", 0}}),
            with_description(field("n", u32_type()), "count"), with_description(field("e", text_type()), "")});
  // Each find result is dereferenced directly, since the expectations below need "properties" to
  // be present.
  const SchemaObject* props = schema.as_object()->find("properties")->as_object();
  EXPECT_EQ(*props->find("d"), (SchemaObject{{"$ref", "#/$defs/Duration"}, {"default", SchemaObject{{"secs", 1}, {"nanos", 0}}}}));
  EXPECT_EQ(*props->find("n"), (SchemaObject{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}, {"description", "count"}}));
  EXPECT_EQ(*props->find("e"), (SchemaObject{{"type", "string"}}));
  // Defaulted fields are optional when read; a described one is not.
  EXPECT_EQ(*schema.as_object()->find("required"), (SchemaArray{"n", "e"}));
}

// A unit-only enum is a string enum in declaration order (B before A, not sorted). An enum with
// only payload variants is a oneOf of tagged variants. In a mixed enum, the payload variants
// follow the leading unit-variant entry in their declared order, and a record variant's payload is
// built as an object form.
TEST(EnumForms, UnitOnlyPayloadOnlyAndMixed) {
  SchemaGenerator gen;
  EXPECT_EQ(enum_form(gen, {unit_variant("B"), unit_variant("A")}),
            (SchemaObject{{"type", "string"}, {"enum", SchemaArray{"B", "A"}}}));
  SchemaValue payload_only = enum_form(gen, {newtype_variant("T", text_type())});
  EXPECT_EQ(payload_only, (SchemaObject{{"oneOf", SchemaArray{tagged_variant_schema("T", SchemaObject{{"type", "string"}})}}}));
  // Unit variants are gathered into one leading entry, whatever their positions.
  SchemaValue mixed = enum_form(gen, {newtype_variant("P", bool_type()), unit_variant("U1"),
                                      record_variant("R", {field("f", text_type())}), unit_variant("U2")});
  EXPECT_EQ(mixed, (SchemaObject{{"oneOf", SchemaArray{
                                               SchemaObject{{"type", "string"}, {"enum", SchemaArray{"U1", "U2"}}},
                                               tagged_variant_schema("P", SchemaObject{{"type", "boolean"}}),
                                               tagged_variant_schema("R", SchemaObject{{"type", "object"},
                                                                                       {"properties", SchemaObject{{"f", SchemaObject{{"type", "string"}}}}},
                                                                                       {"required", SchemaArray{"f"}}}),
                                           }}}));
  // None of these payload types is referenced, so building the enums leaves the generator with no
  // definitions.
  EXPECT_TRUE(gen.definitions().empty());
}

// The payload is wrapped in an object with a single property named after the variant, which is
// required; "additionalProperties": false rejects any other key. The printed order here (type,
// properties, additionalProperties, required) is also pinned.
TEST(EnumForms, TaggedVariantPrintsTypePropertiesAdditionalRequired) {
  EXPECT_EQ(printed(tagged_variant_schema("Forward", ref("#/$defs/Forward"))),
            text_of_lines({{0, "{"},
                           {2, R"("type": "object",)"},
                           {2, R"("properties": {)"},
                           {4, R"("Forward": {)"},
                           {6, R"("$ref": "#/$defs/Forward")"},
                           {4, "}"},
                           {2, "},"},
                           {2, R"("additionalProperties": false,)"},
                           {2, R"("required": [)"},
                           {4, R"("Forward")"},
                           {2, "]"},
                           {0, "}"}}));
}

// Duration is placed in the definitions under "Duration", and the caller gets the reference
// "#/$defs/Duration".
TEST(DurationForm, ReferencedWithSecsBeforeNanosInRequired) {
  SchemaGenerator gen;
  EXPECT_EQ(gen.schema_or_reference(duration_type()), ref("#/$defs/Duration"));
  // In the printed definition, "properties" lists nanos before secs, while "required" keeps secs
  // before nanos, the order the fields are declared in.
  EXPECT_EQ(printed(*gen.definitions().find("Duration")), text_of_lines({{0, "{"},
                                                                       {2, R"("type": "object",)"},
                                                                       {2, R"("properties": {)"},
                                                                       {4, R"("nanos": {)"},
                                                                       {6, R"("type": "integer",)"},
                                                                       {6, R"("format": "uint32",)"},
                                                                       {6, R"("minimum": 0)"},
                                                                       {4, "},"},
                                                                       {4, R"("secs": {)"},
                                                                       {6, R"("type": "integer",)"},
                                                                       {6, R"("format": "uint64",)"},
                                                                       {6, R"("minimum": 0)"},
                                                                       {4, "}"},
                                                                       {2, "},"},
                                                                       {2, R"("required": [)"},
                                                                       {4, R"("secs",)"},
                                                                       {4, R"("nanos")"},
                                                                       {2, "]"},
                                                                       {0, "}"}}));
}

}  // namespace
}  // namespace solvane::schema
