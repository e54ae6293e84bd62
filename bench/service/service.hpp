// A fast fake of the service for round-trip measurements: Beast websockets on 127.0.0.1,
// one thread, the handshake the client expects (the protocol hash, a log line, a session
// identifier), then canned replies by request kind. It reads only each message's head.
#pragma once

#include <cstddef>
#include <cstdint>

namespace solvane::bench {

struct ServiceOptions {
  // When non-zero, Tokenize replies are held back until this many have been asked for on a
  // connection, then all sent at once: every one of them is then pending in the client.
  std::size_t hold_tokenize = 0;
  // The number of tokens of the training measurement's thread (see TrainThread).
  std::size_t train_tokens = 0;
};

// Listens on an ephemeral port, prints "port N" on its own line, serves until SIGINT or
// SIGTERM. Returns the process's exit status.
int run_service(const ServiceOptions& options);

}  // namespace solvane::bench
