#include "runtime/kernel_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace solvane::runtime {

bool fill_from_kernel(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      // Nothing for a non-empty request is no answer the kernel gives; stop rather than spin.
      return false;
    }
  }
  return true;
}

}  // namespace solvane::runtime
