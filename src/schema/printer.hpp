// The one printer of schema text. Its output is hashed and compared with the service's
// hash, so its layout and member order are fixed to the byte; nothing else may print
// a schema.
#pragma once

#include <string>

#include "schema/schema_value.hpp"

namespace solvane::schema {

// Appends the pretty text of a root schema (two-space indentation, keyword order in
// schema objects, no final line break) to `out`.
void print_schema_text(const SchemaValue& schema, std::string& out);

// The float rule of schema text: shortest decimal that reads back as the same double,
// always with a fraction or an exponent ("1.0", "0.001234", "1e16", "1.25e-7").
std::string format_schema_float(double value);

}  // namespace solvane::schema
