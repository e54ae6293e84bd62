// Writes the extension module's type stub (brevanto_solvane.pyi) from the interface records
// linked into this program; the build runs it and installs the stub with the module.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "stubgen/stub_writer.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [OUTPUT.pyi]\n", argv[0]);
    return 2;
  }
  // A class or callable without prose would reach users' editors bare: refuse to write.
  const std::vector<std::string> problems = solvane::stubgen::description_problems();
  for (const std::string& p : problems) std::fprintf(stderr, "%s: %s\n", argv[0], p.c_str());
  if (!problems.empty()) return 1;
  const std::string stub = solvane::stubgen::write_stub();
  if (argc == 1) {
    std::fwrite(stub.data(), 1, stub.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << stub;
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
