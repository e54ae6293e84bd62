/*
 * Builds each protocol message type's root schema with a fresh generator, prints the roots in a
 * fixed order, joins the texts and takes their SHA-1 as lower-case hex. protocol_version_hash
 * keeps that digest in a function-local static, so only the first call computes it.
 */
#include "schema/version_hash.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "schema/message_types.hpp"
#include "schema/printer.hpp"
#include "schema/request_types.hpp"

namespace solvane::schema {

SchemaValue root_schema(const SchemaType& type, GeneratorSettings settings) {
  // Copied first because settings is moved into the generator on the next line and cannot supply
  // the "$schema" value afterwards.
  std::string meta_schema = settings.meta_schema;
  SchemaGenerator gen(std::move(settings));
  // The root is the type's full schema, never a reference to itself.
  gen.push_root_type(type);
  SchemaObject root = schema_object_of(gen.pending_type_schema(type));
  gen.pop_root_type();

  if (!root.contains("title")) root.set("title", type.name);
  root.set("$schema", std::move(meta_schema));
  // Holds every type the root referenced. "$defs" is left out when nothing was referenced, so the
  // printed text, and with it the hash, has no empty key.
  SchemaObject definitions = gen.take_definitions();
  if (!definitions.empty()) root.set("$defs", std::move(definitions));
  return root;
}

std::vector<SchemaType> protocol_root_types() {
  return {request_type(), response_result_type(), request_type(), response_result_type(), cse_type(), sse_type()};
}

std::vector<std::string> protocol_root_schema_texts() {
  std::vector<std::string> texts;
  for (const SchemaType& type : protocol_root_types()) {
    std::string text;
    text.reserve(128);
    print_schema_text(root_schema(type), text);
    texts.push_back(std::move(text));
  }
  return texts;
}

std::string protocol_hash_input() {
  std::string input;
  // There is no separator between the texts, so the digest depends on their order as well as on
  // their content.
  for (const std::string& text : protocol_root_schema_texts()) input += text;
  return input;
}

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    // SHA-1 over memory only fails when the crypto library itself is unusable (out of
    // memory, no provider); no session could be opened in that state anyway.
    std::fputs("solvane: SHA-1 digest unavailable from the crypto library\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first: a byte 0xA7 becomes "a" then "7", so SHA-1's 20 bytes give 40
    // digits.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::string compute_protocol_version_hash() { return sha1_hex(protocol_hash_input()); }

const std::string& protocol_version_hash() {
  static const std::string hash = compute_protocol_version_hash();
  return hash;
}

}  // namespace solvane::schema
