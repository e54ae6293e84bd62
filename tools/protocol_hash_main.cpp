// Prints the protocol version hash the client announces, or with --schemas the six
// root schema texts it is computed from (each followed by a line break for reading;
// the hash input itself has nothing between them). Test services use it to announce
// the matching hash.
#include <cstdio>
#include <cstring>
#include <string>

#include "schema/version_hash.hpp"

namespace {

constexpr const char* kHelp =
    "Prints the protocol version hash that this build of brevanto_solvane expects from the\n"
    "service: get_client refuses a service that announces another one.\n"
    "\n"
    "options:\n"
    "  --schemas   print instead the six root JSON schemas the hash is computed from, one per line\n"
    "  -h, --help  print this help and exit\n";

void print_usage(std::FILE* to, const char* program) { std::fprintf(to, "usage: %s [-h] [--schemas]\n", program); }

}  // namespace

int main(int argc, char** argv) {
  bool schemas = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--schemas") == 0) {
      schemas = true;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      print_usage(stdout, argv[0]);
      std::printf("\n%s", kHelp);
      return 0;
    } else {
      print_usage(stderr, argv[0]);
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
