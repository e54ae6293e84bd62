// The reply channels of a connection's outstanding requests, by request identifier:
// the writer registers each channel before its request leaves, the reader takes it out
// when the reply (or, for a stream, the Finish) arrives. Shared by exactly those two
// tasks; channels still registered when both let go close then, releasing their callers, unless
// the table was closed before.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "connection/messages.hpp"

namespace solvane::connection {

class PendingReplies {
 public:
  enum class Registered { Added, Duplicate, Poisoned, Closed };
  enum class Missing { NotRegistered, Poisoned, Closed };

  // Registers the channel under `id`. On Duplicate the new channel stays registered and
  // the earlier one is closed (after the lock is released); on Closed the new one is closed.
  Registered add_reply(std::uint64_t id, ReplySender reply);
  Registered add_stream(std::uint64_t id, StreamSender stream);

  // Removes and returns the one-shot channel of `id`.
  std::variant<ReplySender, Missing> take_reply(std::uint64_t id);
  // Removes and returns the stream channel of `id` (its Finish arrived).
  std::variant<StreamSender, Missing> take_stream(std::uint64_t id);
  // A second sender on the stream channel of `id`, which stays registered, so the caller
  // can deliver without holding the table's lock.
  std::variant<StreamSender, Missing> stream_sender(std::uint64_t id);

  // Closes every registered channel, releasing its caller, and from now on every channel
  // offered. Idempotent; any thread.
  void close();

 private:
  // A lock's poisoned flag is set when a holder unwinds by an exception while holding it.
  std::shared_mutex streams_m_;
  bool streams_poisoned_ = false;
  bool streams_closed_ = false;
  std::unordered_map<std::uint64_t, StreamSender> streams_;

  std::mutex replies_m_;
  bool replies_poisoned_ = false;
  bool replies_closed_ = false;
  std::unordered_map<std::uint64_t, ReplySender> replies_;
};

}  // namespace solvane::connection
