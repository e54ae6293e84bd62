/*
 * Keeps two tables, reply senders under a mutex and stream senders under a shared mutex, each with
 * its own poisoned and closed flags. Shared templates carry out add and take for either table,
 * given its lock type. A lock holder that unwinds by exception poisons its table, and from then on
 * add and take report Poisoned. Senders leaving a table are moved into locals declared before the
 * lock, so their channels close only after it is released.
 */
#include "connection/pending_replies.hpp"

namespace solvane::connection {

namespace {

// Marks a table unusable when the holder of its lock fails by an exception.
struct PoisonOnUnwind {
  bool& poisoned;
  // Counting uncaught exceptions at construction lets the destructor tell an unwind that starts
  // inside this scope from one already under way.
  int exceptions = std::uncaught_exceptions();
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > exceptions) poisoned = true;
  }
};

// Inserts under `id`. An earlier entry is replaced, and handed back through `displaced`
// so that its channel closes only once the caller has released the lock.
template <class Lock, class Mutex, class Map, class Sender>
PendingReplies::Registered add(Mutex& m, bool& poisoned, const bool& closed, Map& map, std::uint64_t id,
                               Sender sender) {
  // Declared before the lock so it is destroyed after it: a displaced or refused sender closes its
  // channel once the lock is already released.
  std::optional<Sender> displaced;
  Lock lk(m);
  PoisonOnUnwind guard{poisoned};
  if (poisoned) return PendingReplies::Registered::Poisoned;
  if (closed) {
    displaced.emplace(std::move(sender));
    return PendingReplies::Registered::Closed;
  }
  auto [it, added] = map.try_emplace(id, std::move(sender));
  if (added) return PendingReplies::Registered::Added;
  displaced.emplace(std::move(it->second));
  it->second = std::move(sender);
  return PendingReplies::Registered::Duplicate;
}

template <class Lock, class Mutex, class Map>
std::variant<typename Map::mapped_type, PendingReplies::Missing> take(Mutex& m, bool& poisoned, const bool& closed,
                                                                      Map& map, std::uint64_t id) {
  Lock lk(m);
  PoisonOnUnwind guard{poisoned};
  if (poisoned) return PendingReplies::Missing::Poisoned;
  if (closed) return PendingReplies::Missing::Closed;
  auto it = map.find(id);
  if (it == map.end()) return PendingReplies::Missing::NotRegistered;
  typename Map::mapped_type sender = std::move(it->second);
  map.erase(it);
  return sender;
}

// Marks the table closed and empties it; the channels close once the caller has released the
// lock.
template <class Lock, class Mutex, class Map>
Map close_table(Mutex& m, bool& closed, Map& map) {
  // Declared before the lock, as in add, so the taken senders close after it is released. The
  // closed flag is set even on a poisoned table.
  Map taken;
  Lock lk(m);
  closed = true;
  taken.swap(map);
  return taken;
}

}  // namespace

PendingReplies::Registered PendingReplies::add_reply(std::uint64_t id, ReplySender reply) {
  return add<std::lock_guard<std::mutex>>(replies_m_, replies_poisoned_, replies_closed_, replies_, id,
                                          std::move(reply));
}

PendingReplies::Registered PendingReplies::add_stream(std::uint64_t id, StreamSender stream) {
  return add<std::unique_lock<std::shared_mutex>>(streams_m_, streams_poisoned_, streams_closed_, streams_, id,
                                                  std::move(stream));
}

std::variant<ReplySender, PendingReplies::Missing> PendingReplies::take_reply(std::uint64_t id) {
  return take<std::lock_guard<std::mutex>>(replies_m_, replies_poisoned_, replies_closed_, replies_, id);
}

std::variant<StreamSender, PendingReplies::Missing> PendingReplies::take_stream(std::uint64_t id) {
  return take<std::unique_lock<std::shared_mutex>>(streams_m_, streams_poisoned_, streams_closed_, streams_, id);
}

std::variant<StreamSender, PendingReplies::Missing> PendingReplies::stream_sender(std::uint64_t id) {
  // A shared lock lets several deliveries copy senders at once, while add, take_stream and close
  // hold it exclusively; the entry stays registered.
  std::shared_lock lk(streams_m_);
  if (streams_poisoned_) return Missing::Poisoned;
  if (streams_closed_) return Missing::Closed;
  auto it = streams_.find(id);
  if (it == streams_.end()) return Missing::NotRegistered;
  return it->second;
}

// Streams first, then replies, each under its own lock. Each returned table is dropped at the end
// of its statement, after its lock is released, which closes its channels.
void PendingReplies::close() {
  (void)close_table<std::unique_lock<std::shared_mutex>>(streams_m_, streams_closed_, streams_);
  (void)close_table<std::lock_guard<std::mutex>>(replies_m_, replies_closed_, replies_);
}

}  // namespace solvane::connection
