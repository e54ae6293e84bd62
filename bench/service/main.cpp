// The benchmark service and its loopback probe:
//   solvane_bench_service serve [--hold-tokenize N] [--train-tokens N]
//     prints "port P", serves until SIGTERM (--hold-tokenize: Tokenize replies are held until
//     N have come, then 300 ms more; --train-tokens: the thread that TokenizeThread and
//     SerializeTokenizedThread answer with has N tokens)
//   solvane_bench_service probe PORT CALLS            prints the round-trip timings as JSON
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.hpp"
#include "service.hpp"

namespace {

int usage(const char* self) {
  std::fprintf(stderr, "usage: %s serve [--hold-tokenize N] [--train-tokens N] | probe PORT CALLS\n", self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
    solvane::bench::ServiceOptions options;
    for (int i = 2; i < argc; i += 2) {
      if (i + 1 == argc) return usage(argv[0]);
      const auto n = std::strtoull(argv[i + 1], nullptr, 10);
      if (std::strcmp(argv[i], "--hold-tokenize") == 0)
        options.hold_tokenize = n;
      else if (std::strcmp(argv[i], "--train-tokens") == 0)
        options.train_tokens = n;
      else
        return usage(argv[0]);
    }
    return solvane::bench::run_service(options);
  }
  if (argc == 4 && std::strcmp(argv[1], "probe") == 0) {
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    return solvane::bench::run_probe(port, std::strtoull(argv[3], nullptr, 10));
  }
  return usage(argv[0]);
}
