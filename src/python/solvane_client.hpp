// The Python class SolvaneClient: one open session, made only by awaiting get_client.
#pragma once

#include <memory>

#include "python/class_support.hpp"
#include "python/client_shared.hpp"

namespace solvane::py {

struct SolvaneClientClass {
  using Value = std::shared_ptr<ClientShared>;
  static constexpr const char* kName = "SolvaneClient";
  static ClassSpec spec();
};

PyResult<PyRef> new_solvane_client_object(std::shared_ptr<ClientShared> session);

}  // namespace solvane::py
