#include "model/model_shared.hpp"

#include <exception>

#include "model/model_release.hpp"
#include "python/client_shared.hpp"
#include "python/wake_fence.hpp"

namespace solvane::model {
namespace {

// No release is attempted, and nothing is logged for it, when the session cannot carry it:
// the process is exiting (its runtimes are stopped, or about to be, and the service ends the
// session's models with the session), or the session is a forked child's copy of its
// parent's, which only the parent may use.
bool release_possible(const py::ClientShared& session) {
  return py::interpreter_running() && !runtime::stopped_for_exit() && !session.inherited();
}

}  // namespace

// The last reference to the model went: release it on the service unless an explicit
// dealloc already did. This runs on whichever thread let go (usually the interpreter's,
// holding its lock), so it only queues the request; the reply is awaited on the session's
// runtime, which keeps one more reference to the session until then, and a failure is logged
// there.
ModelShared::~ModelShared() {
  if (!client || !release_possible(*client) || !claim_release()) return;
  try {
    release_in_background(client->protocol().connection(), client->runtime->handle(), model_tag, client);
  } catch (const std::exception& e) {
    // Nothing may unwind out of a release; the failure is reported like any other.
    log_release_failure(connection::RequestError::client(e.what()));
  }
}

py::PyUnit usable_here(const ModelShared& model) {
  if (!model.client) return {};
  return py::usable_here(*model.client);
}

}  // namespace solvane::model
