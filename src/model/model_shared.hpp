// ModelShared: the record that every handle on one spawned model shares, made when the spawn
// request is queued. Handles, spawn futures and awaitables in flight hold it by counted
// reference; the last reference to go releases the model on the service unless an explicit
// release already did.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "model/builder_settings.hpp"
#include "python/py_err.hpp"

namespace solvane::py {
struct ClientShared;
}

namespace solvane::model {

struct ModelShared {
  std::string model_tag;  // the name the model was spawned under; every request about it carries it
  BuilderSettings builder;  // the settings it was spawned with (get_builder_args, clone_inf)
  std::shared_ptr<py::ClientShared> client;  // the session whose connection carries its requests
  // Set once, by the first explicit release or by the release of this record, so that at
  // most one release request is sent per model.
  std::atomic<bool> deallocated{false};

  ModelShared(std::string tag, BuilderSettings settings, std::shared_ptr<py::ClientShared> session)
      : model_tag(std::move(tag)), builder(std::move(settings)), client(std::move(session)) {}
  ModelShared(const ModelShared&) = delete;
  ModelShared& operator=(const ModelShared&) = delete;
  ~ModelShared();

  // Claims the one release of the model: true for the first caller only.
  bool claim_release() {
    bool expected = false;
    return deallocated.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }
};

// Fails with SolvaneError in a forked child of the process that spawned the model (see
// py::usable_here): the model's session is the parent's.
py::PyUnit usable_here(const ModelShared& model);

}  // namespace solvane::model
