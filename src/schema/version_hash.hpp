// The protocol version hash: SHA-1 over the printed root schemas of the message types.
// The service announces its own, and a session only opens when the two are equal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "schema/generator.hpp"
#include "schema/schema_value.hpp"

namespace solvane::schema {

// The root schema of `type` built by a fresh generator: the type's own schema with
// "title", "$schema" and (when any type was referenced) "$defs".
SchemaValue root_schema(const SchemaType& type, GeneratorSettings settings = {});

// The six roots in hash order, one per message role: request, reply, stream request,
// stream reply item, client event, service event.
std::vector<SchemaType> protocol_root_types();

// The printed text of each of the six roots, in hash order.
std::vector<std::string> protocol_root_schema_texts();

// The hash input: the six texts joined with nothing between them.
std::string protocol_hash_input();

// SHA-1 of `bytes` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);

// The hash computed afresh: the six roots built and printed, and their SHA-1 digest. What
// protocol_version_hash keeps; a benchmark times this.
std::string compute_protocol_version_hash();

// 40 lower-case hexadecimal digits, computed on the first call and kept for the life of the
// process. Every session's handshake asks for it, also in a forked child, whose copy is then
// ready: a digest computed there would go through OpenSSL, whose locks a thread of the parent
// (one opening a TLS session, say) may have held at the fork. The first call must come where
// no fork can happen meanwhile (the module makes it under the interpreter lock), or a child
// could inherit the computation half done.
const std::string& protocol_version_hash();

}  // namespace solvane::schema
