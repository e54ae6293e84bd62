#include "connection/pending_replies.hpp"

namespace solvane::connection {

namespace {

// Inserts under `id`; an earlier entry is moved out into `displaced`, for the caller to
// release once the lock is gone.
template <class Map, class Sender>
bool insert(Map& map, std::uint64_t id, Sender sender, std::optional<Sender>& displaced) {
  auto [it, added] = map.try_emplace(id, std::move(sender));
  if (added) return true;
  displaced.emplace(std::move(it->second));
  it->second = std::move(sender);
  return false;
}

}  // namespace

PendingReplies::Registered PendingReplies::add_reply(std::uint64_t id, ReplySender reply) {
  std::optional<ReplySender> displaced;
  std::lock_guard lk(replies_m_);
  PoisonOnUnwind guard{replies_poisoned_};
  if (replies_poisoned_) return Registered::Poisoned;
  return insert(replies_, id, std::move(reply), displaced) ? Registered::Added : Registered::Duplicate;
}

PendingReplies::Registered PendingReplies::add_stream(std::uint64_t id, StreamSender stream) {
  std::optional<StreamSender> displaced;
  std::unique_lock lk(streams_m_);
  PoisonOnUnwind guard{streams_poisoned_};
  if (streams_poisoned_) return Registered::Poisoned;
  return insert(streams_, id, std::move(stream), displaced) ? Registered::Added : Registered::Duplicate;
}

std::variant<ReplySender, PendingReplies::Missing> PendingReplies::take_reply(std::uint64_t id) {
  std::lock_guard lk(replies_m_);
  PoisonOnUnwind guard{replies_poisoned_};
  if (replies_poisoned_) return Missing::Poisoned;
  auto it = replies_.find(id);
  if (it == replies_.end()) return Missing::NotRegistered;
  ReplySender sender = std::move(it->second);
  replies_.erase(it);
  return sender;
}

std::variant<StreamSender, PendingReplies::Missing> PendingReplies::take_stream(std::uint64_t id) {
  std::unique_lock lk(streams_m_);
  PoisonOnUnwind guard{streams_poisoned_};
  if (streams_poisoned_) return Missing::Poisoned;
  auto it = streams_.find(id);
  if (it == streams_.end()) return Missing::NotRegistered;
  StreamSender sender = std::move(it->second);
  streams_.erase(it);
  return sender;
}

std::variant<StreamSender, PendingReplies::Missing> PendingReplies::stream_sender(std::uint64_t id) {
  std::shared_lock lk(streams_m_);
  if (streams_poisoned_) return Missing::Poisoned;
  auto it = streams_.find(id);
  if (it == streams_.end()) return Missing::NotRegistered;
  return it->second;
}

}  // namespace solvane::connection
