#include "schema/generator.hpp"

namespace solvane::schema {

namespace {

bool stays_unescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!$&'()*+,-.:;=?_@").find(static_cast<char>(c)) != std::string_view::npos;
}

// A definition name as the last segment of a reference: JSON-pointer escapes for "~"
// and "/", percent-encoding for anything a URI fragment cannot hold as it is.
std::string escape_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '~') {
      out += "~0";
    } else if (ch == '/') {
      out += "~1";
    } else if (stays_unescaped(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

SchemaGenerator::SchemaGenerator(GeneratorSettings settings) : settings_(std::move(settings)) {}

SchemaValue SchemaGenerator::pending_type_schema(const SchemaType& type) {
  auto identity = identity_of(type);
  bool added = pending_types_.insert(identity).second;
  SchemaValue schema = type.type_schema(*this);
  // A type that was already pending stays so: its outer build is still running.
  if (added) pending_types_.erase(identity);
  return schema;
}

SchemaValue SchemaGenerator::schema_or_reference(const SchemaType& type) {
  if (type.always_inline) return pending_type_schema(type);
  auto identity = identity_of(type);
  if (settings_.inline_all && !pending_types_.contains(identity)) return pending_type_schema(type);
  if (!root_types_.empty() && root_types_.back() == identity) return SchemaObject{{"$ref", "#"}};

  std::string name = definition_name(identity, type.name);
  std::string reference = reference_text(name);
  if (!definitions_.contains(name)) {
    // The placeholder makes a use of the type inside its own schema find the
    // definition and stop there instead of recursing.
    definitions_.set(name, false);
    SchemaValue schema = pending_type_schema(type);
    definitions_.set(name, std::move(schema));
  }
  return SchemaObject{{"$ref", std::move(reference)}};
}

std::string SchemaGenerator::definition_name(const TypeIdentity& identity, const std::string& base_name) {
  if (auto it = type_names_.find(identity); it != type_names_.end()) return it->second;
  std::string name = base_name;
  for (int counter = 2; used_names_.contains(name); ++counter) name = base_name + std::to_string(counter);
  used_names_.insert(name);
  type_names_.emplace(identity, name);
  return name;
}

std::string SchemaGenerator::reference_text(std::string_view name) const {
  std::string_view path = settings_.definitions_path;
  if (path.starts_with('#')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string text = "#";
  text += path;
  text += '/';
  text += escape_name(name);
  return text;
}

void SchemaGenerator::push_root_type(const SchemaType& type) { root_types_.push_back(identity_of(type)); }

void SchemaGenerator::pop_root_type() {
  if (!root_types_.empty()) root_types_.pop_back();
}

SchemaType named_type(std::string_view module_path, std::string_view name,
                      std::function<SchemaValue(SchemaGenerator&)> type_schema) {
  std::string key(module_path);
  key += "::";
  key += name;
  return SchemaType{std::move(key), std::string(name), false, std::move(type_schema)};
}

}  // namespace solvane::schema
