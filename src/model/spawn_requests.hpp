// The Spawn requests of the two spawns of a model builder: a trainable model sized by the
// call's batch size, and an inference-only model that may be hosted by an outside provider.
#pragma once

#include <cstdint>
#include <string>

#include "model/builder_settings.hpp"
#include "protocol/requests.hpp"

namespace solvane::model {

// Never carries the builder's key or extra parameters.
protocol::Spawn training_spawn_request(std::string name, const BuilderSettings& settings,
                                       std::uint32_t max_batch_size);

// Carries the builder's extra parameters. When the path names an outside provider the key is
// the builder's, else the provider's key variable when set; for any other path no key is sent.
protocol::Spawn inference_spawn_request(std::string name, const BuilderSettings& settings);

}  // namespace solvane::model
