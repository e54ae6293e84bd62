// The schema generator: settings of one root schema and the reference step that turns
// each named type into one definition under "$defs" plus reference objects wherever
// the type occurs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/schema_value.hpp"

namespace solvane::schema {

// Whether a schema describes messages as they are read or as they are written; it
// decides which fields are left out of "required".
enum class Contract : std::uint8_t { Reading = 0, Writing = 1 };

// The identifier that JSON Schema draft 2020-12 publishes as its own "$id".
inline constexpr std::string_view kDraft202012MetaSchema = "https://json-schema.org/draft/2020-12/schema";

struct GeneratorSettings {
  // Where a root keeps its definitions; also the middle of every reference text.
  std::string definitions_path = "/$defs";
  // Written as the root's "$schema".
  std::string meta_schema = std::string(kDraft202012MetaSchema);
  // When on, named types are built in place unless already being built.
  bool inline_all = false;
  Contract contract = Contract::Reading;
  // Titles for untagged variants; no builder of ours reads it.
  bool variant_titles = false;
};

class SchemaGenerator;

// Everything the generator needs to know about a type that can occur in a schema.
struct SchemaType {
  // Identifies the type; two occurrences are the same type exactly when keys are equal.
  // Never printed.
  std::string key;
  // The definition name the type gets when it is referenced.
  std::string name;
  // Built in place wherever it occurs (primitives and generic forms) instead of being
  // referenced.
  bool always_inline = true;
  // Builds the type's own schema.
  std::function<SchemaValue(SchemaGenerator&)> type_schema;
};

class SchemaGenerator {
 public:
  explicit SchemaGenerator(GeneratorSettings settings = {});

  const GeneratorSettings& settings() const { return settings_; }

  // What to place where `type` occurs inside another schema: its schema built in
  // place, or the reference object to its definition (recorded on first use).
  SchemaValue schema_or_reference(const SchemaType& type);

  // The type's own schema, built while the type is marked as being built.
  SchemaValue pending_type_schema(const SchemaType& type);

  // "#" + definitions path + "/" + the name escaped for a JSON pointer.
  std::string reference_text(std::string_view name) const;

  // The root step marks the root type so that a use of it inside its own schema
  // refers to the whole document ("#").
  void push_root_type(const SchemaType& type);
  void pop_root_type();

  const SchemaObject& definitions() const { return definitions_; }
  SchemaObject take_definitions() { return std::move(definitions_); }

 private:
  using TypeIdentity = std::pair<std::string, Contract>;

  TypeIdentity identity_of(const SchemaType& type) const { return {type.key, settings_.contract}; }
  std::string definition_name(const TypeIdentity& identity, const std::string& base_name);

  GeneratorSettings settings_;
  SchemaObject definitions_;
  std::map<TypeIdentity, std::string> type_names_;
  std::set<std::string, std::less<>> used_names_;
  std::set<TypeIdentity> pending_types_;
  std::vector<TypeIdentity> root_types_;
};

// A named record or enumeration of the protocol: referenced, never inlined.
SchemaType named_type(std::string_view module_path, std::string_view name,
                      std::function<SchemaValue(SchemaGenerator&)> type_schema);

}  // namespace solvane::schema
