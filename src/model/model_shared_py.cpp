#include "model/model_shared.hpp"

namespace solvane::model {

// The release of the service-side model, when the last reference goes, belongs to the
// model's release operation; until a model can be released no request is sent here.
ModelShared::~ModelShared() = default;

}  // namespace solvane::model
