// Random bytes straight from the kernel's generator (getrandom(2)). It keeps no state in this
// process and takes no user-space lock, so a child forked while other threads draw from it can
// draw at once; a library's generator may hold a lock that a thread of the parent had at the
// fork, which nobody in the child ever releases.
#pragma once

#include <cstdint>
#include <span>

namespace solvane::runtime {

// Fills all of `out`; false when the kernel refuses (no getrandom, say). A call interrupted by
// a signal, or answered with fewer bytes than asked, goes on where it stopped.
bool fill_from_kernel(std::span<std::uint8_t> out);

}  // namespace solvane::runtime
