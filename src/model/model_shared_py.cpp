#include "model/model_shared.hpp"

#include <exception>

#include "model/model_release.hpp"
#include "python/client_shared.hpp"

namespace solvane::model {

// The last reference to the model went: release it on the service unless an explicit
// dealloc already did. This runs on whichever thread let go (usually the interpreter's,
// holding its lock), so it only queues the request; the reply is awaited on the session's
// runtime, which keeps one more reference to the session until then, and a failure is logged
// there.
ModelShared::~ModelShared() {
  if (!client || !claim_release()) return;
  try {
    release_in_background(client->protocol().connection(), client->runtime->handle(), model_tag, client);
  } catch (const std::exception& e) {
    // Nothing may unwind out of a release; the failure is reported like any other.
    log_release_failure(connection::RequestError::client(e.what()));
  }
}

}  // namespace solvane::model
