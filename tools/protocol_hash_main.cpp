// Prints the protocol version hash the client announces, or with --schemas the six
// root schema texts it is computed from (each followed by a line break for reading;
// the hash input itself has nothing between them). Test services use it to announce
// the matching hash.
#include <cstdio>
#include <cstring>
#include <string>

#include "schema/version_hash.hpp"

int main(int argc, char** argv) {
  bool schemas = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--schemas") == 0) {
      schemas = true;
    } else {
      std::fprintf(stderr, "usage: %s [--schemas]\n", argv[0]);
      return 2;
    }
  }
  if (!schemas) {
    std::printf("%s\n", solvane::schema::protocol_version_hash().c_str());
    return 0;
  }
  for (const std::string& text : solvane::schema::protocol_root_schema_texts())
    std::printf("%s\n", text.c_str());
  return 0;
}
