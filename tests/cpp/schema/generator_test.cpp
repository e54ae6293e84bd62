/*
 * Checks how SchemaGenerator turns schema types into either an inline schema or a "$ref" to an
 * entry in its definitions map. Each test drives schema_or_reference on one generator, so state
 * builds up across calls: the first use of a named type adds a definition, and later uses only
 * return the reference. Names that clash across modules get numeric suffixes, and self-referencing
 * types get their reference while still being built. The tests also cover the root form, where the
 * whole document is "#", reference_text escaping, and the settings that reshape reference text,
 * inline every type or require every field.
 */
#include <gtest/gtest.h>

#include "schema/forms.hpp"
#include "schema/generator.hpp"
#include "schema/request_types.hpp"
#include "schema/shared_types.hpp"
#include "schema/version_hash.hpp"

namespace solvane::schema {
namespace {

// Builds the one-member {"$ref": text} object that schema_or_reference is expected to return for a
// referenced type.
SchemaValue ref(std::string_view text) { return SchemaObject{{"$ref", text}}; }

// Collects definition keys in the generator's iteration order, so assertions compare them as
// ordered vectors.
std::vector<std::string> definition_names(const SchemaGenerator& gen) {
  std::vector<std::string> names;
  for (const auto& m : gen.definitions()) names.push_back(m.key);
  return names;
}

// A record with one text field, under a module path of the test's choosing.
SchemaType text_record(std::string_view module, std::string_view name) {
  // The fields come from a callable rather than a built vector; node_type below calls itself
  // inside such a lambda, so the lambda must not run while the type value itself is being made or
  // construction would never end.
  return record_type(module, name, [] { return std::vector<Field>{field("x", text_type())}; });
}

// The first call both returns the reference and records "Spawn". The snapshot in before shows that
// a second call leaves the definitions untouched, and the stored entry is a full object schema,
// not another reference.
TEST(ReferenceStep, FirstUseDefinesLaterUsesOnlyRefer) {
  SchemaGenerator gen;
  EXPECT_EQ(gen.schema_or_reference(spawn_type()), ref("#/$defs/Spawn"));
  ASSERT_EQ(definition_names(gen), std::vector<std::string>{"Spawn"});
  SchemaObject before = gen.definitions();
  EXPECT_EQ(gen.schema_or_reference(spawn_type()), ref("#/$defs/Spawn"));
  EXPECT_EQ(gen.definitions(), before);
  EXPECT_TRUE(gen.definitions().find("Spawn")->is_object());
}

// Three records share the name Thing but sit in modules a, b and c. Each distinct module and name
// pair gets Thing, Thing2 and Thing3 in first-use order, and repeating a or b returns the suffix
// already given to that pair rather than a new one.
TEST(ReferenceStep, ClashingNamesAreNumberedAndKeptPerKey) {
  SchemaGenerator gen;
  EXPECT_EQ(gen.schema_or_reference(text_record("a", "Thing")), ref("#/$defs/Thing"));
  EXPECT_EQ(gen.schema_or_reference(text_record("b", "Thing")), ref("#/$defs/Thing2"));
  EXPECT_EQ(gen.schema_or_reference(text_record("c", "Thing")), ref("#/$defs/Thing3"));
  EXPECT_EQ(gen.schema_or_reference(text_record("a", "Thing")), ref("#/$defs/Thing"));
  EXPECT_EQ(gen.schema_or_reference(text_record("b", "Thing")), ref("#/$defs/Thing2"));
  EXPECT_EQ(definition_names(gen), (std::vector<std::string>{"Thing", "Thing2", "Thing3"}));
}

// Module a takes the literal name Thing2 first, then b's Thing takes Thing. c's Thing would be
// numbered 2, but that name is in use, so the expected result is Thing3.
TEST(ReferenceStep, NumberingSkipsNamesAlreadyGivenOut) {
  SchemaGenerator gen;
  (void)gen.schema_or_reference(text_record("a", "Thing2"));
  (void)gen.schema_or_reference(text_record("b", "Thing"));
  EXPECT_EQ(gen.schema_or_reference(text_record("c", "Thing")), ref("#/$defs/Thing3"));
}

// A list node that holds itself: its own schema is finite and defined once.
SchemaType node_type() {
  // Both fields lead back to Node, once as a list element and once as an optional, so building
  // Node meets Node again before its definition is finished.
  return record_type("test", "Node", [] {
    return std::vector<Field>{field("children", list_of(node_type())), optional_field("next", node_type())};
  });
}

// The inner uses must become "#/$defs/Node" while the definition is still pending, or expansion
// would recurse forever. The list form wraps the reference in items, and the optional form puts it
// in anyOf beside a null schema.
TEST(ReferenceStep, TypeMetWhileBeingBuiltGetsItsReferenceAtOnce) {
  SchemaGenerator gen;
  EXPECT_EQ(gen.schema_or_reference(node_type()), ref("#/$defs/Node"));
  ASSERT_EQ(definition_names(gen), std::vector<std::string>{"Node"});
  const SchemaObject* node = gen.definitions().find("Node")->as_object();
  const SchemaObject* props = node->find("properties")->as_object();
  EXPECT_EQ(*props->find("children"), (SchemaObject{{"type", "array"}, {"items", ref("#/$defs/Node")}}));
  EXPECT_EQ(*props->find("next"),
            (SchemaObject{{"anyOf", SchemaArray{ref("#/$defs/Node"), SchemaObject{{"type", "null"}}}}}));
}

// root_schema places the root type's schema at the top level, so self references point at "#". No
// "$defs" member appears when nothing else is referenced, and the type name becomes the title.
TEST(ReferenceStep, TheRootTypeIsReferredToAsTheWholeDocument) {
  SchemaValue root = root_schema(node_type());
  const SchemaObject& o = *root.as_object();
  EXPECT_FALSE(o.contains("$defs"));
  EXPECT_EQ(*o.find("properties")->as_object()->find("children"),
            (SchemaObject{{"type", "array"}, {"items", ref("#")}}));
  EXPECT_EQ(*o.find("title"), SchemaValue("Node"));
}

// List, map and optional wrappers never get a definition of their own; only their element type is
// defined and referenced. FloatArray and IntArray are never named by these calls, so they enter
// through fields of the element types. The repeated map_of call checks that a second use adds
// nothing.
TEST(ReferenceStep, AlwaysInlinedFormsDefineOnlyTheirElements) {
  SchemaGenerator gen;
  EXPECT_EQ(gen.schema_or_reference(list_of(tokenized_turn_type())),
            (SchemaObject{{"type", "array"}, {"items", ref("#/$defs/TokenizedTurn")}}));
  EXPECT_EQ(gen.schema_or_reference(map_of(loss_arg_type())),
            (SchemaObject{{"type", "object"}, {"additionalProperties", ref("#/$defs/LossArg")}}));
  EXPECT_EQ(gen.schema_or_reference(map_of(loss_arg_type())),
            (SchemaObject{{"type", "object"}, {"additionalProperties", ref("#/$defs/LossArg")}}));
  EXPECT_EQ(gen.schema_or_reference(optional_of(usage_type())),
            (SchemaObject{{"anyOf", SchemaArray{ref("#/$defs/Usage"), SchemaObject{{"type", "null"}}}}}));
  EXPECT_EQ(definition_names(gen),
            (std::vector<std::string>{"FloatArray", "IntArray", "LossArg", "TokenizedTurn", "Usage"}));
}

// A unit-only enumeration such as TurnWeightEnum is also defined by name, as a string schema whose
// enum lists the variants in declaration order.
TEST(ReferenceStep, UnitEnumerationsAndForeignModulesAreReferencedToo) {
  SchemaGenerator gen;
  EXPECT_EQ(gen.schema_or_reference(turn_weight_enum_type()), ref("#/$defs/TurnWeightEnum"));
  EXPECT_EQ(gen.schema_or_reference(generate_request_type()), ref("#/$defs/GenerateRequest"));
  EXPECT_EQ(*gen.definitions().find("TurnWeightEnum"),
            (SchemaObject{{"type", "string"}, {"enum", SchemaArray{"LastToken", "PerToken", "Normalized"}}}));
}

// The entry stored for ThreadWithToolsRequest is itself only a reference to RecipeChatRequest, and
// building it also defines that target.
TEST(ReferenceStep, ThreadWithToolsIsABareReference) {
  SchemaGenerator gen;
  (void)gen.schema_or_reference(thread_with_tools_request_type());
  EXPECT_EQ(*gen.definitions().find("ThreadWithToolsRequest"), ref("#/$defs/RecipeChatRequest"));
  EXPECT_TRUE(gen.definitions().contains("RecipeChatRequest"));
}

// reference_text escapes a name as a JSON Pointer token, turning "/" into "~1" and "~" into "~0".
// It then percent-encodes bytes not allowed in a URI fragment, such as space, quote and bytes
// above 0x7f, with upper-case hex. The listed punctuation passes through unchanged.
TEST(ReferenceStep, ReferenceTextEscapesNamesAndKeepsDefinitionsUnescaped) {
  struct Case {
    const char* name;
    const char* reference;
  };
  const Case cases[] = {
      {"Forward", "#/$defs/Forward"},
      {"Array_of_uint8", "#/$defs/Array_of_uint8"},
      {"a/b~c", "#/$defs/a~1b~0c"},
      {"x y\"\xc3\xa9", "#/$defs/x%20y%22%C3%A9"},
      {"!$&'()*+,-.:;=?_@", "#/$defs/!$&'()*+,-.:;=?_@"},
  };
  SchemaGenerator gen;
  // reference_text only formats text: after these calls the definitions hold just the one name
  // added below, which is stored raw and unescaped.
  for (const auto& c : cases) EXPECT_EQ(gen.reference_text(c.name), c.reference);
  (void)gen.schema_or_reference(text_record("t", "a/b~c"));
  EXPECT_EQ(definition_names(gen), std::vector<std::string>{"a/b~c"});
}

// definitions_path is normalised before use. A leading "#" and a trailing "/" are optional, so
// each of the three spellings yields "#/<path>/T".
TEST(ReferenceStep, DefinitionsPathShapesTheReferenceText) {
  const std::pair<const char*, const char*> cases[] = {
      {"/$defs", "#/$defs/T"}, {"#/definitions/", "#/definitions/T"}, {"/components/schemas/", "#/components/schemas/T"}};
  for (const auto& [path, reference] : cases) {
    GeneratorSettings settings;
    settings.definitions_path = path;
    EXPECT_EQ(SchemaGenerator(settings).reference_text("T"), reference);
  }
}

// With inline_all, a named type like Usage comes back as its full schema in place. Only a type
// that is already pending, Node met inside its own build, still needs a reference, which is why
// Node alone ends up in the definitions.
TEST(ReferenceStep, InlineAllBuildsNamedTypesInPlaceExceptWhenAlreadyPending) {
  GeneratorSettings settings;
  settings.inline_all = true;
  SchemaGenerator gen(settings);
  SchemaValue usage = gen.schema_or_reference(usage_type());
  EXPECT_TRUE(usage.as_object()->contains("properties"));
  SchemaValue node = gen.schema_or_reference(node_type());
  const SchemaObject* props = node.as_object()->find("properties")->as_object();
  EXPECT_EQ(*props->find("children"), (SchemaObject{{"type", "array"}, {"items", ref("#/$defs/Node")}}));
  EXPECT_EQ(definition_names(gen), std::vector<std::string>{"Node"});
}

// Under Contract::Writing every field of GenerateParameters appears in required, in declaration
// order. The default contract used by root_schemas_test expects no required member for this type
// at all.
TEST(ReferenceStep, WritingContractRequiresEveryField) {
  GeneratorSettings settings;
  settings.contract = Contract::Writing;
  SchemaGenerator gen(settings);
  (void)gen.schema_or_reference(generate_parameters_type());
  const SchemaObject* params = gen.definitions().find("GenerateParameters")->as_object();
  EXPECT_EQ(*params->find("required"), (SchemaArray{"stop_sequences", "max_num_tokens", "temperature", "top_p",
                                                     "max_ttft_ms", "tool_uris"}));
}

}  // namespace
}  // namespace solvane::schema
