// The Python class ModelBuilder: a model description bound to the session that made it.
// Builders never change; every setter returns a new builder. Spawning is in spawn_py.hpp.
#pragma once

#include <memory>

#include "model/builder_settings.hpp"
#include "python/args.hpp"
#include "python/class_support.hpp"

namespace solvane::py {
struct ClientShared;
}

namespace solvane::model {

// The value of a ModelBuilder object: the settings, and the session whose connection spawns
// use. Holding the session keeps its connection and runtime alive after the client object
// is gone.
struct ModelBuilder {
  BuilderSettings settings;
  std::shared_ptr<py::ClientShared> client;
};

struct ModelBuilderClass {
  using Value = ModelBuilder;
  static constexpr const char* kName = "ModelBuilder";
  static py::ClassSpec spec();
};

// An independent copy: settings cloned, one more reference on the same session.
ModelBuilder clone_model_builder(const ModelBuilder& builder);
// The same copy taken out of a ModelBuilder object (class-checked, shared use for the copy).
py::PyResult<ModelBuilder> extract_model_builder(PyObject* obj);
py::PyResult<py::PyRef> new_model_builder_object(ModelBuilder builder);

// The dict that ModelBuilder.to_python_dict and the handles' get_builder_args return.
py::PyResult<py::PyRef> builder_args_dict(const BuilderSettings& settings);

// SolvaneClient.model (declared as decl::kClientModel): the arguments after self, bound and
// converted in order, and a new builder on `client`.
py::PyResult<py::PyRef> new_builder_for_client(std::shared_ptr<py::ClientShared> client, const py::FastArgs& call);

}  // namespace solvane::model
