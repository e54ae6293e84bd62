// ClientShared: the session record behind a SolvaneClient, shared (by reference counting,
// from any thread) by the client object, its model builders, spawn awaitables and model
// handles. It lives until the last of them lets go; then the connection ends and the
// session's runtime stops its threads (one still inside a name resolution is left to finish it
// on its own, see runtime/runtime.hpp).
//
// A session belongs to the process that opened it. A child made by fork() inherits the record
// but not the runtime's threads (see runtime/fork.hpp): there, every use of it fails at once
// (usable_here), and letting it go sends, logs and waits for nothing: the record is abandoned.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connection/protocol_client.hpp"
#include "python/py_err.hpp"
#include "runtime/runtime.hpp"

namespace solvane::py {

// The session's runtime. Stopping it joins its threads, but for one inside a blocking call (a
// name resolution), which is left behind: giving up get_client while the host name resolves
// returns at once. A joined thread may be waiting for the interpreter lock to deliver a
// wake-up: a thread holding the lock gives it up for the join. During the interpreter's exit,
// or on a runtime's thread that holds the lock (a collection there), it stops the runtime
// without joining (see release()). No runtime is ever joined with the lock held.
class SessionRuntime {
 public:
  explicit SessionRuntime(std::shared_ptr<runtime::Runtime> rt) : rt_(std::move(rt)) {}
  SessionRuntime(SessionRuntime&&) noexcept = default;
  SessionRuntime& operator=(SessionRuntime&&) = delete;
  ~SessionRuntime() { release(); }

  const runtime::Runtime& operator*() const { return *rt_; }
  const runtime::Runtime* operator->() const { return rt_.get(); }
  // Stops the runtime now (tasks aborted, threads joined or left to finish on their own)
  // unless it is already released. Never ends the calling thread, whatever the interpreter does.
  void release();

 private:
  std::shared_ptr<runtime::Runtime> rt_;
};

struct ClientShared {
  // The shared record, abandoned instead of destroyed when its last reference goes in a forked
  // child.
  static std::shared_ptr<ClientShared> make(std::string use_case, connection::ProtocolClient client,
                                            SessionRuntime runtime);

  ClientShared(std::string use_case, connection::ProtocolClient client, SessionRuntime runtime)
      : use_case(std::move(use_case)), client(std::move(client)), runtime(std::move(runtime)) {}
  ClientShared(const ClientShared&) = delete;
  ClientShared& operator=(const ClientShared&) = delete;
  // The connection ends before the runtime stops, as the fields' order says.
  ~ClientShared() { client.reset(); }

  std::string use_case;
  std::optional<connection::ProtocolClient> client;  // always present until destruction
  SessionRuntime runtime;

  const connection::ProtocolClient& protocol() const { return *client; }
  // Opened by a parent of this process (a forked child holds a copy).
  bool inherited() const { return runtime->inherited(); }
};

// Fails with SolvaneError when `session` was inherited from a parent process: nothing of it
// may be used here. Every call that would use the session's connection checks this first.
PyUnit usable_here(const ClientShared& session);

// A wait on something the session's runtime completes, with its wake-ups delivered from the
// runtime's blocking-work threads, so that a reply never stalls the connection's reader
// while the waker waits for the interpreter lock.
template <class W>
class OnRuntime {
 public:
  OnRuntime(const runtime::Runtime& rt, W& inner) : rt_(rt), inner_(inner) {}
  bool poll(runtime::Waker waker) { return inner_.poll(rt_.deferred(std::move(waker))); }
  auto take() { return inner_.take(); }

 private:
  const runtime::Runtime& rt_;
  W& inner_;
};

}  // namespace solvane::py
