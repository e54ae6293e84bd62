// The loopback round trip itself: a minimal C++ client that opens a session on the
// benchmark service and sends Tokenize requests one after another over one websocket,
// timing each from the write to the complete reply. What no client on this machine can
// beat for the same exchange.
#pragma once

#include <cstddef>
#include <cstdint>

namespace solvane::bench {

// Prints one JSON object: calls, seconds, calls_per_s, median_us, p99_us. Returns the
// process's exit status.
int run_probe(std::uint16_t port, std::size_t calls);

}  // namespace solvane::bench
