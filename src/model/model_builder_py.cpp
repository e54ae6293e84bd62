/*
 * The Python methods of ModelBuilder never change a builder in place. Each setter clones the
 * receiver through extract_model_builder, edits the clone's settings and wraps it in a new Python
 * object, so earlier builders stay valid. A clone copies the settings with clone_builder_settings
 * and passes the same client along. to_python_dict borrows the receiver and lays its settings out
 * as nested dicts through builder_args_dict. g_methods pairs each declaration from
 * method_decls.hpp with its handler, and new_builder_for_client makes the first builder for
 * SolvaneClient.model from a path and two optional lengths.
 */
#include "model/model_builder_py.hpp"

#include "model/method_decls.hpp"
#include "model/spawn_py.hpp"
#include "python/py_json.hpp"
#include "python/py_values.hpp"
#include "python/recipe_error.hpp"
#include "python/trampoline.hpp"

namespace solvane::model {
namespace {

using py::PyRef;
using py::PyResult;

// Keys copy the GenerateParameters field names one for one.
PyResult<PyRef> create_params_dict(const protocol::GenerateParameters& p) {
  PyRef d = SOLV_TRY(py::new_ref(PyDict_New()));
  SOLV_PY_CHECK(py::dict_set(d.get(), "stop_sequences", py::to_py(p.stop_sequences)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "max_num_tokens", py::to_py(p.max_num_tokens)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "temperature", py::to_py(p.temperature)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "top_p", py::to_py(p.top_p)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "serialized_python", py::to_py(p.serialized_python)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "max_ttft_ms", py::to_py(p.max_ttft_ms)));
  return d;
}

PyResult<PyRef> inf_info_dict(const BuilderSettings& s) {
  PyRef d = SOLV_TRY(py::new_ref(PyDict_New()));
  SOLV_PY_CHECK(py::dict_set(d.get(), "kv_cache_len", py::to_py(s.kv_cache_len)));
  // The generation parameters sit one level down, so their full path is inf_info.create_params,
  // next to kv_cache_len.
  SOLV_PY_CHECK(py::dict_set(d.get(), "create_params", create_params_dict(s.create_params)));
  return d;
}

// Copies the receiver, lets `change` alter the copy and wraps it in a new object.
template <class Change>
PyResult<PyRef> derive(PyObject* self, Change&& change) {
  // The receiver is cloned, not borrowed, so change never touches the builder the caller still
  // holds.
  ModelBuilder copy = SOLV_TRY(extract_model_builder(self));
  change(copy.settings);
  return new_model_builder_object(std::move(copy));
}

// A setter taking one argument: receiver first, then the argument's binding and conversion.
template <class T, class Apply>
PyResult<PyRef> one_arg_setter(PyObject* self, const py::FastArgs& call, const py::Signature& sig, Apply&& apply) {
  ModelBuilder copy = SOLV_TRY(extract_model_builder(self));
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  T value = SOLV_TRY(py::extract<T>(sig, bound, 0));
  apply(copy.settings, std::move(value));
  return new_model_builder_object(std::move(copy));
}

PyResult<PyRef> set_tp(PyObject* self, const py::FastArgs& call) {
  constexpr const py::Signature& sig = py::signature<decl::kTp>();
  // A value that does not convert to uint32 fails in extract, and no new builder is made.
  return one_arg_setter<std::uint32_t>(self, call, sig, [](BuilderSettings& s, std::uint32_t tp) { s.tp = tp; });
}

PyResult<PyRef> set_tools(PyObject* self, const py::FastArgs& call) {
  constexpr const py::Signature& sig = py::signature<decl::kTools>();
  // Replaces the tool list in the create parameters whole; an empty list clears it.
  return one_arg_setter<std::vector<std::string>>(
      self, call, sig, [](BuilderSettings& s, std::vector<std::string> tools) { s.create_params.tool_uris = std::move(tools); });
}

PyResult<PyRef> set_api_key(PyObject* self, const py::FastArgs& call) {
  constexpr const py::Signature& sig = py::signature<decl::kApiKey>();
  return one_arg_setter<std::string>(self, call, sig,
                                     [](BuilderSettings& s, std::string key) { s.api_key = std::move(key); });
}

// The keyword arguments become the compact JSON text of an object, replacing any earlier
// text whole; without keyword arguments the earlier text stays.
PyResult<PyRef> set_extra_params(PyObject* self, const py::FastArgs& call) {
  constexpr const py::Signature& sig = py::signature<decl::kExtraParams>();
  ModelBuilder copy = SOLV_TRY(extract_model_builder(self));
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  // Example: extra_params(a=1) then extra_params(b=2) leaves only b, while a bare extra_params()
  // after the first call keeps a.
  if (PyDict_GET_SIZE(bound.var_keywords.get()) > 0) {
    auto json = py::py_to_json_value(bound.var_keywords.get());
    if (!json.ok()) {
      // If any keyword value cannot be converted, the conversion error is raised as a Python
      // exception and no builder is returned.
      return Err{py::recipe_error_into_py_err(py::RecipeError::python(std::move(json).error()))};
    }
    copy.settings.extra_params = json.value().to_compact();
  }
  return new_model_builder_object(std::move(copy));
}

PyResult<PyRef> into_scoring_model(PyObject* self) {
  // These flags are only ever set to true; no method here clears them, so a derived builder keeps
  // them.
  return derive(self, [](BuilderSettings& s) { s.override_with_scalar_head = true; });
}

PyResult<PyRef> with_adapter(PyObject* self) {
  return derive(self, [](BuilderSettings& s) { s.is_lora = true; });
}

PyResult<PyRef> to_python_dict(PyObject* self) {
  // Borrowed rather than extracted: reading the settings needs no clone.
  auto me = SOLV_TRY(py::PyClass<ModelBuilderClass>::borrow(self));
  return builder_args_dict(me->settings);
}

// Each entry takes its Python name and signature from the paired declaration; kMethodsEnd closes
// the table.
PyMethodDef g_methods[] = {
    py::method_def<decl::kTp, set_tp>(),
    py::method_def<decl::kTools, set_tools>(),
    py::method_def<decl::kApiKey, set_api_key>(),
    py::method_def<decl::kExtraParams, set_extra_params>(),
    py::method_def<decl::kIntoScoringModel, into_scoring_model>(),
    py::method_def<decl::kWithAdapter, with_adapter>(),
    py::method_def<decl::kToPythonDict, to_python_dict>(),
    py::method_def<decl::kSpawnTrain, spawn_train_with_progress>(),
    py::method_def<decl::kSpawnInference, spawn_inference_with_progress>(),
    py::kMethodsEnd,
};

}  // namespace

py::ClassSpec ModelBuilderClass::spec() {
  py::ClassSpec s;
  s.methods = g_methods;
  return s;
}

ModelBuilder clone_model_builder(const ModelBuilder& builder) {
  return ModelBuilder{clone_builder_settings(builder.settings), builder.client};
}

PyResult<ModelBuilder> extract_model_builder(PyObject* obj) {
  auto me = SOLV_TRY(py::PyClass<ModelBuilderClass>::borrow(obj));
  // Every extraction yields a clone, so callers may change the result without touching the Python
  // object.
  return clone_model_builder(me.value());
}

PyResult<PyRef> new_model_builder_object(ModelBuilder builder) {
  return py::PyClass<ModelBuilderClass>::create(std::move(builder));
}

// The layout to_python_dict returns: flat builder fields plus the nested inf_info dict.
PyResult<PyRef> builder_args_dict(const BuilderSettings& s) {
  PyRef d = SOLV_TRY(py::new_ref(PyDict_New()));
  SOLV_PY_CHECK(py::dict_set(d.get(), "tp", py::to_py(s.tp)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "path", py::to_py(s.path)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "is_lora", py::to_py_bool(s.is_lora)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "inf_info", inf_info_dict(s)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "override_with_scalar_head", py::to_py_bool(s.override_with_scalar_head)));
  SOLV_PY_CHECK(py::dict_set(d.get(), "api_key", py::to_py(s.api_key)));
  return d;
}

PyResult<PyRef> new_builder_for_client(std::shared_ptr<py::ClientShared> client, const py::FastArgs& call) {
  constexpr const py::Signature& sig = py::signature<decl::kClientModel>();
  py::Bound bound = SOLV_TRY(py::bind(sig, call));
  std::string path = SOLV_TRY(py::extract<std::string>(sig, bound, 0));
  // An explicit None is no default: it is refused like any other non-int.
  std::uint32_t kv_cache_len = kDefaultKvCacheLen;
  // bound[1] is null when kv_cache_len is not passed, so the default stays; e.g. model("x", 4096)
  // overrides only kv_cache_len and keeps the default token count.
  if (bound[1] != nullptr) kv_cache_len = SOLV_TRY(py::extract<std::uint32_t>(sig, bound, 1));
  std::uint32_t tokens = kDefaultTokensToGenerate;
  if (bound[2] != nullptr) tokens = SOLV_TRY(py::extract<std::uint32_t>(sig, bound, 2));
  // Settings other than path and the two lengths keep what new_builder_settings gives them until a
  // setter changes them.
  return new_model_builder_object(ModelBuilder{new_builder_settings(path, kv_cache_len, tokens), std::move(client)});
}

}  // namespace solvane::model
