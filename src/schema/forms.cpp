/*
 * Builds schema descriptions of value types: each SchemaType pairs a key and a name with a
 * callback that produces its schema from a SchemaGenerator. Primitives return a fixed object.
 * Composites such as option, list, tuple, map and result derive their key and name from their
 * parts. When generated, they ask the generator for each part's schema or reference, then wrap it
 * with the helpers below. Records and enums build object and oneOf forms from fields and variants,
 * and the generator's contract setting decides which properties are required.
 */
#include "schema/forms.hpp"

#include <algorithm>

namespace solvane::schema {

namespace {

// The schema is captured by value and the generator is ignored, so every generation returns the
// same object.
SchemaType primitive(std::string key, std::string name, SchemaObject schema) {
  return SchemaType{std::move(key), std::move(name), true,
                    [schema = std::move(schema)](SchemaGenerator&) -> SchemaValue { return schema; }};
}

// Unsigned kinds share this shape; map_schema later reads the zero minimum to choose a digits-only
// key pattern.
SchemaObject integer_schema(std::string_view format) {
  return SchemaObject{{"type", "integer"}, {"format", format}, {"minimum", 0}};
}

// Concatenates one string member of each item, with the separator between neighbours; keys of
// String and u8 with "," give "String,u8", and no items give an empty string.
std::string join(const std::vector<SchemaType>& items, std::string SchemaType::*member, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i].*member;
  }
  return out;
}

// True when a type keyword is the text "null" or an array containing it; an absent or other kind
// of type gives false.
bool type_holds_null(const SchemaValue* type) {
  if (type == nullptr) return false;
  if (const auto* text = type->as_text()) return *text == "null";
  if (const auto* array = type->as_array())
    return std::find(array->begin(), array->end(), SchemaValue("null")) != array->end();
  return false;
}

// An "anyOf" that already admits null needs nothing more.
bool is_nullable_any_of(const SchemaObject& object) {
  // Only an object whose sole keyword is anyOf qualifies; with any sibling keyword make_nullable
  // wraps it again.
  if (object.size() != 1) return false;
  const SchemaValue* any_of = object.find("anyOf");
  const SchemaArray* alternatives = any_of ? any_of->as_array() : nullptr;
  if (alternatives == nullptr) return false;
  // One alternative with a null type is enough, as in anyOf of {type: string} and {type: null}.
  return std::any_of(alternatives->begin(), alternatives->end(), [](const SchemaValue& alternative) {
    const SchemaObject* o = alternative.as_object();
    return o != nullptr && type_holds_null(o->find("type"));
  });
}

// A text type becomes a two-element array, so "integer" turns into ["integer", "null"]; an array
// gains "null" only if it lacks it; a missing type is left alone.
void add_null_to_type(SchemaObject& object) {
  SchemaValue* type = object.find("type");
  if (type == nullptr) return;
  if (const auto* text = type->as_text()) {
    if (*text != "null") *type = SchemaArray{*text, "null"};
  } else if (auto* array = type->as_array()) {
    if (!type_holds_null(type)) array->emplace_back("null");
  }
}

void add_null_to_values(SchemaObject& object) {
  // A non-null const admits one value only, so it becomes an enum of that value and null; a null
  // const already admits null and is kept.
  if (const SchemaValue* constant = object.find("const"); constant && !constant->is_null()) {
    SchemaValue value = *constant;
    object.erase("const");
    object.set("enum", SchemaArray{std::move(value), nullptr});
    return;
  }
  // An existing enum gains null only when absent, so repeated calls add it once.
  if (SchemaValue* values = object.find("enum")) {
    SchemaArray* array = values->as_array();
    if (array && std::find(array->begin(), array->end(), SchemaValue(nullptr)) == array->end())
      array->emplace_back(nullptr);
  }
}

}  // namespace

// These keys and names feed those of composites built around them, for example Option<String> and
// Nullable_string.
SchemaType text_type() { return primitive("String", "string", {{"type", "string"}}); }
SchemaType bool_type() { return primitive("bool", "boolean", {{"type", "boolean"}}); }
SchemaType f32_type() { return primitive("f32", "float", {{"type", "number"}, {"format", "float"}}); }
SchemaType i32_type() { return primitive("i32", "int32", {{"type", "integer"}, {"format", "int32"}}); }
SchemaType isize_type() { return primitive("isize", "int", {{"type", "integer"}, {"format", "int"}}); }
// Adds an upper bound of 255 to the shared unsigned shape.
SchemaType u8_type() {
  SchemaObject schema = integer_schema("uint8");
  schema.set("maximum", 255);
  return primitive("u8", "uint8", std::move(schema));
}
SchemaType u32_type() { return primitive("u32", "uint32", integer_schema("uint32")); }
SchemaType u64_type() { return primitive("u64", "uint64", integer_schema("uint64")); }
SchemaType usize_type() { return primitive("usize", "uint", integer_schema("uint")); }
SchemaType uuid_type() { return primitive("uuid::Uuid", "Uuid", {{"type", "string"}, {"format", "uuid"}}); }
SchemaType unit_type() { return primitive("()", "null", {{"type", "null"}}); }

// Both fields come from field(), which gives neither nullability nor a default, so object_form
// makes secs and nanos required.
SchemaType duration_type() {
  return named_type("core::time", "Duration", [](SchemaGenerator& gen) {
    return object_form(gen, {field("secs", u64_type()), field("nanos", u32_type())});
  });
}

// The inner part's schema or reference is made nullable at generation; a reference object carries
// $ref, so make_nullable wraps it in anyOf with null.
SchemaType optional_of(const SchemaType& inner) {
  return SchemaType{"Option<" + inner.key + ">", "Nullable_" + inner.name, true,
                    [inner](SchemaGenerator& gen) { return make_nullable(gen.schema_or_reference(inner)); }};
}

SchemaType list_of(const SchemaType& element) {
  return SchemaType{"[" + element.key + "]", "Array_of_" + element.name, true,
                    [element](SchemaGenerator& gen) { return array_schema(gen.schema_or_reference(element)); }};
}

// Key and name join the parts: i32 and bool give "(i32,bool)" and "Tuple_of_int32_and_boolean".
// The items are copied into the callback.
SchemaType tuple_of(const std::vector<SchemaType>& items) {
  return SchemaType{"(" + join(items, &SchemaType::key, ",") + ")",
                    "Tuple_of_" + join(items, &SchemaType::name, "_and_"), true, [items](SchemaGenerator& gen) {
                      SchemaArray schemas;
                      for (const auto& item : items) schemas.push_back(gen.schema_or_reference(item));
                      return tuple_schema(std::move(schemas));
                    }};
}

// A pair is a two-item tuple and shares its key and name format.
SchemaType pair_of(const SchemaType& first, const SchemaType& second) { return tuple_of({first, second}); }

SchemaType map_of(const SchemaType& value) {
  return SchemaType{"Map<" + value.key + ">", "Map_of_" + value.name, true, [value](SchemaGenerator& gen) {
                      // The key's schema is built directly, never referenced.
                      SchemaValue key_schema = text_type().type_schema(gen);
                      // The string key schema has no pattern, so map_schema puts the value schema
                      // under additionalProperties.
                      return map_schema(key_schema, gen.schema_or_reference(value));
                    }};
}

// The ok schema is stored first so that the generator is asked for ok before err, whatever order
// the call's arguments are evaluated in.
SchemaType result_of(const SchemaType& ok, const SchemaType& err) {
  return SchemaType{"Result<" + ok.key + "," + err.key + ">", "Result_of_" + ok.name + "_or_" + err.name, true,
                    [ok, err](SchemaGenerator& gen) {
                      SchemaValue ok_schema = gen.schema_or_reference(ok);
                      return result_schema(std::move(ok_schema), gen.schema_or_reference(err));
                    }};
}

// True admits everything and stays; false becomes a schema admitting only null. Non-objects and
// anyOf forms that already admit null pass unchanged. Objects with a reference or combinator
// keyword are wrapped in anyOf with a null alternative rather than edited. Any other object has
// null added to its type and to its const or enum in place.
SchemaValue make_nullable(SchemaValue schema) {
  if (const bool* b = schema.as_bool()) return *b ? SchemaValue(true) : SchemaValue(SchemaObject{{"type", "null"}});
  SchemaObject* object = schema.as_object();
  if (object == nullptr || is_nullable_any_of(*object)) return schema;
  for (auto keyword : {"$ref", "allOf", "anyOf", "oneOf", "if"})
    if (object->contains(keyword)) return SchemaObject{{"anyOf", SchemaArray{std::move(schema), SchemaObject{{"type", "null"}}}}};
  add_null_to_type(*object);
  add_null_to_values(*object);
  return schema;
}

SchemaValue array_schema(SchemaValue items) { return SchemaObject{{"type", "array"}, {"items", std::move(items)}}; }

// Each position gets its own schema through prefixItems, and the length is fixed by setting both
// bounds to the item count; three items give minItems 3 and maxItems 3.
SchemaValue tuple_schema(SchemaArray items) {
  std::uint64_t count = items.size();
  return SchemaObject{
      {"type", "array"}, {"prefixItems", std::move(items)}, {"minItems", count}, {"maxItems", count}};
}

// Turns the key schema into a property-name pattern where possible. A string key with a pattern
// keeps it, and an integer key gets a digits pattern. With a pattern, other names are rejected;
// otherwise every property takes the value schema.
SchemaValue map_schema(const SchemaValue& key_schema, SchemaValue value_schema) {
  SchemaObject schema{{"type", "object"}};
  std::optional<std::string> pattern;
  if (const SchemaObject* key = key_schema.as_object()) {
    const SchemaValue* type = key->find("type");
    const SchemaValue* key_pattern = key->find("pattern");
    if (type && type->as_text() && *type->as_text() == "string" && key_pattern && key_pattern->as_text()) {
      pattern = *key_pattern->as_text();
    } else if (type && type->as_text() && *type->as_text() == "integer") {
      const SchemaValue* minimum = key->find("minimum");
      // Only an unsigned minimum of exactly 0, as integer_schema sets, counts: u32 keys get digits
      // only, while i32 keys, having no minimum, also allow a leading minus.
      bool unsigned_key = minimum && minimum->as_unsigned() && *minimum->as_unsigned() == 0;
      pattern = unsigned_key ? "^\\d+$" : "^-?\\d+$";
    }
  }
  if (pattern) {
    schema.set("patternProperties", SchemaObject{{*pattern, std::move(value_schema)}});
    schema.set("additionalProperties", false);
  } else {
    schema.set("additionalProperties", std::move(value_schema));
  }
  return schema;
}

// Each outcome is an object requiring one property, Ok or Err, that holds the payload; oneOf
// requires exactly one to match.
SchemaValue result_schema(SchemaValue ok, SchemaValue err) {
  auto entry = [](const char* tag, SchemaValue payload) -> SchemaValue {
    return SchemaObject{{"type", "object"},
                        {"properties", SchemaObject{{tag, std::move(payload)}}},
                        {"required", SchemaArray{tag}}};
  };
  return SchemaObject{{"oneOf", SchemaArray{entry("Ok", std::move(ok)), entry("Err", std::move(err))}}};
}

// Not nullable, and with no description or default, so object_form always puts it in required.
Field field(std::string name, SchemaType type) { return Field{std::move(name), std::move(type), false, {}, {}}; }

// Wraps the type with optional_of and marks it nullable; under the reading contract object_form
// then leaves it out of required.
Field optional_field(std::string name, const SchemaType& inner) {
  return Field{std::move(name), optional_of(inner), true, {}, {}};
}

Field with_description(Field f, std::string description) {
  f.description = std::move(description);
  return f;
}

Field with_default(Field f, SchemaValue default_value) {
  f.default_value = std::move(default_value);
  return f;
}

// Creates properties and required on first use; an optional property is added to properties only.
void add_object_property(SchemaObject& schema, const std::string& name, bool optional, SchemaValue property) {
  if (!schema.contains("properties")) schema.set("properties", SchemaObject{});
  schema.find("properties")->as_object()->set(name, std::move(property));
  if (optional) return;
  if (!schema.contains("required")) schema.set("required", SchemaArray{});
  schema.find("required")->as_array()->emplace_back(name);
}

// Under the Reading contract a field that is nullable or has a default may be left out, so it
// stays out of required; under any other contract every field is required. A description or
// default is attached by turning the property, which may be a reference, into an object through
// schema_object_of.
SchemaValue object_form(SchemaGenerator& gen, const std::vector<Field>& fields) {
  SchemaObject schema{{"type", "object"}};
  const bool reading = gen.settings().contract == Contract::Reading;
  for (const Field& f : fields) {
    SchemaValue property = gen.schema_or_reference(f.type);
    if (!f.description.empty() || f.default_value) {
      SchemaObject with_metadata = schema_object_of(std::move(property));
      if (!f.description.empty()) with_metadata.set("description", f.description);
      if (f.default_value) with_metadata.set("default", *f.default_value);
      property = std::move(with_metadata);
    }
    const bool optional = reading && (f.nullable || f.default_value.has_value());
    add_object_property(schema, f.name, optional, std::move(property));
  }
  return schema;
}

// The payload is empty for a unit variant, a type for a newtype and fields for a record; enum_form
// dispatches on which one it holds.
Variant unit_variant(std::string name) { return Variant{std::move(name), std::monostate{}}; }
Variant newtype_variant(std::string name, SchemaType payload) { return Variant{std::move(name), std::move(payload)}; }
Variant record_variant(std::string name, std::vector<Field> fields) {
  return Variant{std::move(name), std::move(fields)};
}

SchemaValue string_enum_schema(const std::vector<std::string>& names) {
  SchemaArray values(names.begin(), names.end());
  return SchemaObject{{"type", "string"}, {"enum", std::move(values)}};
}

// The object has exactly one allowed and required property, named after the variant and holding
// its payload.
SchemaValue tagged_variant_schema(const std::string& name, SchemaValue payload) {
  return SchemaObject{{"type", "object"},
                      {"properties", SchemaObject{{name, std::move(payload)}}},
                      {"required", SchemaArray{name}},
                      {"additionalProperties", false}};
}

// An enum whose variants are all units becomes a plain string enum; no variants at all also take
// this branch and give an empty enum. Otherwise the oneOf opens with a string enum of the unit
// names, when there are any. One tagged object follows for each newtype or record variant, in
// declaration order, and a record's fields are inlined through object_form.
SchemaValue enum_form(SchemaGenerator& gen, const std::vector<Variant>& variants) {
  std::vector<std::string> unit_names;
  for (const Variant& v : variants)
    if (std::holds_alternative<std::monostate>(v.payload)) unit_names.push_back(v.name);
  if (unit_names.size() == variants.size()) return string_enum_schema(unit_names);

  SchemaArray entries;
  if (!unit_names.empty()) entries.push_back(string_enum_schema(unit_names));
  for (const Variant& v : variants) {
    if (const auto* type = std::get_if<SchemaType>(&v.payload))
      entries.push_back(tagged_variant_schema(v.name, gen.schema_or_reference(*type)));
    else if (const auto* fields = std::get_if<std::vector<Field>>(&v.payload))
      entries.push_back(tagged_variant_schema(v.name, object_form(gen, *fields)));
  }
  return SchemaObject{{"oneOf", std::move(entries)}};
}

// The field list comes from calling the function inside the callback, so it is rebuilt at each
// generation rather than once here.
SchemaType record_type(std::string_view module_path, std::string_view name, std::vector<Field> (*fields)()) {
  return named_type(module_path, name, [fields](SchemaGenerator& gen) { return object_form(gen, fields()); });
}

// The variants likewise come from calling the function at each generation.
SchemaType enum_type(std::string_view module_path, std::string_view name, std::vector<Variant> (*variants)()) {
  return named_type(module_path, name, [variants](SchemaGenerator& gen) { return enum_form(gen, variants()); });
}

}  // namespace solvane::schema
