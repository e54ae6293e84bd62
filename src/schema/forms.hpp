// The forms every protocol schema is assembled from: primitive schemas, the generic
// forms (nullable, array, tuple, map, result), and the shapes of records and
// enumerations. A per-type schema is a short declaration in these terms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "schema/generator.hpp"
#include "schema/schema_value.hpp"

namespace solvane::schema {

// ---- Primitive value kinds (always built in place) ----
SchemaType text_type();
SchemaType bool_type();
SchemaType f32_type();
SchemaType i32_type();
SchemaType isize_type();  // signed size: format "int"
SchemaType u8_type();
SchemaType u32_type();
SchemaType u64_type();
SchemaType usize_type();  // size: format "uint"
SchemaType uuid_type();
SchemaType unit_type();  // the empty value: {"type": "null"}

// The duration record (seconds and nanoseconds): a named type, so always referenced
// under the definition "Duration".
SchemaType duration_type();

// ---- Generic forms (always built in place) ----
SchemaType optional_of(const SchemaType& inner);
SchemaType list_of(const SchemaType& element);
SchemaType tuple_of(const std::vector<SchemaType>& items);
SchemaType pair_of(const SchemaType& first, const SchemaType& second);
SchemaType map_of(const SchemaType& value);  // text keys
SchemaType result_of(const SchemaType& ok, const SchemaType& err);

// The schema forms themselves, given the schemas of their parts.
SchemaValue make_nullable(SchemaValue schema);
SchemaValue array_schema(SchemaValue items);
SchemaValue tuple_schema(SchemaArray items);
SchemaValue map_schema(const SchemaValue& key_schema, SchemaValue value_schema);
SchemaValue result_schema(SchemaValue ok, SchemaValue err);

// ---- Records ----

// One field of a record, in declaration order.
struct Field {
  std::string name;
  SchemaType type;
  // The value may be absent (an optional value kind); `type` is then the nullable form.
  bool nullable = false;
  // Documentation text; set as "description" when not empty.
  std::string description;
  // The value the field takes when missing, in the structure of its JSON form.
  std::optional<SchemaValue> default_value;
};

Field field(std::string name, SchemaType type);
Field optional_field(std::string name, const SchemaType& inner);
Field with_description(Field f, std::string description);
Field with_default(Field f, SchemaValue default_value);

// Inserts a property; a required one is also appended to "required".
void add_object_property(SchemaObject& schema, const std::string& name, bool optional, SchemaValue property);

// {"type": "object"} with one property per field, in declaration order.
SchemaValue object_form(SchemaGenerator& gen, const std::vector<Field>& fields);

// ---- Enumerations ----

// A variant: no payload (unit), one unnamed value, or named fields built in place.
struct Variant {
  std::string name;
  std::variant<std::monostate, SchemaType, std::vector<Field>> payload;
};

Variant unit_variant(std::string name);
Variant newtype_variant(std::string name, SchemaType payload);
Variant record_variant(std::string name, std::vector<Field> fields);

SchemaValue string_enum_schema(const std::vector<std::string>& names);
SchemaValue tagged_variant_schema(const std::string& name, SchemaValue payload);

// The string-enumeration form when every variant is a unit; otherwise the
// variant-choice form ("oneOf" led by the unit variants' string enumeration, if any).
SchemaValue enum_form(SchemaGenerator& gen, const std::vector<Variant>& variants);

// ---- Named types declared by their fields or variants ----

// A named record: the object form over the fields that `fields` lists (called only
// when the schema is built, so types may refer to each other freely).
SchemaType record_type(std::string_view module_path, std::string_view name, std::vector<Field> (*fields)());
// A named enumeration over the variants that `variants` lists.
SchemaType enum_type(std::string_view module_path, std::string_view name, std::vector<Variant> (*variants)());

}  // namespace solvane::schema
