/*
 * Defines the Python constructors, attributes and reprs of JobArtifact and EvaluationArtifactBase,
 * each holding a JobArtifact value through PyClass. A constructor binds its arguments against a
 * declared signature and extracts the fixed fields. It then turns any extra keyword arguments into
 * metadata by passing them through Python's json.dumps and parse_artifact_metadata. JobArtifact's
 * id, name, kind and uri can be read and assigned. EvaluationArtifactBase fixes kind to "eval" and
 * exposes those four attributes read-only; its whole value can be replaced only through the
 * artifact attribute, which copies to and from JobArtifact objects.
 */
#include "job/artifact_py.hpp"

#include "job/eval_sample_py.hpp"
#include "job/attributes_py.hpp"
#include "job/method_decls.hpp"
#include "python/trampoline.hpp"

namespace solvane::job {
namespace {

using solvane::Err;
using py::PyClass;
using py::PyErr;
using py::PyRef;
using py::PyResult;
using py::PyUnit;

// The extra keyword arguments as metadata: written by Python's json module with its default
// settings, then read back. A value json cannot write raises json's own error unchanged; NaN
// and the infinities, which json writes but JSON lacks, fail the read.
PyResult<ArtifactMetadata> metadata_from_kwargs(PyObject* kwargs) {
  // With no extra keywords, json is not imported and the metadata stays empty, so the protocol
  // record omits it.
  if (PyDict_GET_SIZE(kwargs) == 0) return ArtifactMetadata{};
  // Each SOLV_TRY passes a pending Python error through unchanged, such as an import failure or
  // the TypeError from dumps.
  PyRef json = SOLV_TRY(py::new_ref(PyImport_ImportModule("json")));
  PyRef dumps = SOLV_TRY(py::new_ref(PyObject_GetAttrString(json.get(), "dumps")));
  PyRef text = SOLV_TRY(py::new_ref(PyObject_CallOneArg(dumps.get(), kwargs)));
  std::string utf8 = SOLV_TRY(py::FromPy<std::string>::convert(text.get()));
  auto metadata = parse_artifact_metadata(utf8);
  // Only the reader's failure reaches this point. For example, score=float("nan") is dumped as
  // NaN, the reader rejects it, and the caller gets a ValueError with the reader's display text.
  if (!metadata.ok()) {
    return Err{PyErr::value_error("Invalid metadata values, expected json serializable values. Err: " +
                                  metadata.error().display())};
  }
  return std::move(metadata).value();
}

// --- JobArtifact -------------------------------------------------------------------------

PyResult<PyRef> job_artifact_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Signature positions are 0 id, 1 name, 2 kind and 3 uri. Any unnamed keywords land in
  // b.var_keywords.
  constexpr const py::Signature& sig = py::signature<decl::kJobArtifactNew>();
  py::Bound b = SOLV_TRY(py::bind(sig, args, kwargs));
  JobArtifact value;
  value.id = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  value.name = SOLV_TRY(py::extract<std::string>(sig, b, 1));
  value.kind = SOLV_TRY(py::extract<std::string>(sig, b, 2));
  value.uri = SOLV_TRY(py::extract<std::optional<std::string>>(sig, b, 3));
  value.metadata = SOLV_TRY(metadata_from_kwargs(b.var_keywords.get()));
  // The object is built with the type that Python passed to the constructor.
  return new_job_artifact_object_of_type(std::move(value), type);
}

// These names appear in the setters' TypeErrors. As arrays with static storage, they can serve as
// template arguments of set_text.
constexpr char kId[] = "id";
constexpr char kName[] = "name";
constexpr char kKind[] = "kind";
constexpr char kUri[] = "uri";
constexpr char kArtifact[] = "artifact";

template <class C>
PyResult<PyRef> artifact_repr_of(PyObject* self) {
  // borrow takes the object for shared use while the repr text is built.
  auto me = SOLV_TRY(PyClass<C>::borrow(self));
  return py::py_str(artifact_repr(me.value()));
}

using JA = JobArtifactClass;
// Each entry pairs a getter with a setter. The all-null entry ends the table.
PyGetSetDef g_job_artifact_getset[] = {
    {"id", py::getter_entry<get_text<JA, &JobArtifact::id>>, py::setter_entry<set_text<JA, &JobArtifact::id, kId>>,
     nullptr, nullptr},
    {"name", py::getter_entry<get_text<JA, &JobArtifact::name>>,
     py::setter_entry<set_text<JA, &JobArtifact::name, kName>>, nullptr, nullptr},
    {"kind", py::getter_entry<get_text<JA, &JobArtifact::kind>>,
     py::setter_entry<set_text<JA, &JobArtifact::kind, kKind>>, nullptr, nullptr},
    {"uri", py::getter_entry<get_optional_text<JA, &JobArtifact::uri>>,
     py::setter_entry<set_optional_text<JA, &JobArtifact::uri, kUri>>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- EvaluationArtifactBase --------------------------------------------------------------

PyResult<PyRef> evaluation_artifact_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The positions differ from JobArtifact's: 0 name, 1 uri, 2 id. uri is extracted as a plain
  // string, so it is required here even though the field is optional.
  constexpr const py::Signature& sig = py::signature<decl::kEvaluationArtifactNew>();
  py::Bound b = SOLV_TRY(py::bind(sig, args, kwargs));
  JobArtifact value;
  value.name = SOLV_TRY(py::extract<std::string>(sig, b, 0));
  value.uri = SOLV_TRY(py::extract<std::string>(sig, b, 1));
  value.id = SOLV_TRY(py::extract<std::string>(sig, b, 2));
  // kind is set to "eval" whatever the caller passes in.
  value.kind = std::string(kEvaluationKind);
  value.metadata = SOLV_TRY(metadata_from_kwargs(b.var_keywords.get()));
  return PyClass<EvaluationArtifactBaseClass>::create_of_type(std::move(value), type);
}

PyResult<PyRef> evaluation_artifact_get(PyObject* self) {
  auto me = SOLV_TRY(PyClass<EvaluationArtifactBaseClass>::borrow(self));
  // The value is copied while the object is borrowed.
  JobArtifact copy = me.value();
  // Ends the shared borrow before the new JobArtifact object is built.
  me.release();
  return new_job_artifact_object(std::move(copy));
}

PyUnit evaluation_artifact_set(PyObject* self, PyObject* value) {
  // The argument is converted before self is borrowed. A non-JobArtifact, including an
  // EvaluationArtifactBase, raises a TypeError naming "artifact" and leaves the held value
  // untouched.
  JobArtifact artifact = SOLV_TRY(extract_job_artifact(value, kArtifact));
  auto me = SOLV_TRY(PyClass<EvaluationArtifactBaseClass>::borrow_mut(self));
  // Replaces the whole value, kind and metadata included, so the kind can differ from "eval"
  // afterwards.
  me.value() = std::move(artifact);
  return {};
}

PyResult<PyRef> evaluation_artifact_repr(PyObject* self) {
  auto me = SOLV_TRY(PyClass<EvaluationArtifactBaseClass>::borrow(self));
  // Nests the JobArtifact repr, giving EvaluationArtifactBase(artifact=JobArtifact(id='...',
  // ...)).
  return py::py_str("EvaluationArtifactBase(artifact=" + artifact_repr(me.value()) + ")");
}

using EA = EvaluationArtifactBaseClass;
// The one method, which exports EvalSample objects, comes from eval_sample_py.
PyMethodDef g_evaluation_artifact_methods[] = {
    py::method_def<decl::kSamplesToJson, samples_to_brevanto_json>(),
    py::kMethodsEnd,
};

// Only artifact has a setter. The four field attributes are read-only on this class.
PyGetSetDef g_evaluation_artifact_getset[] = {
    {"artifact", py::getter_entry<evaluation_artifact_get>, py::setter_entry<evaluation_artifact_set>, nullptr,
     nullptr},
    {"id", py::getter_entry<get_text<EA, &JobArtifact::id>>, nullptr, nullptr, nullptr},
    {"name", py::getter_entry<get_text<EA, &JobArtifact::name>>, nullptr, nullptr, nullptr},
    {"kind", py::getter_entry<get_text<EA, &JobArtifact::kind>>, nullptr, nullptr, nullptr},
    {"uri", py::getter_entry<get_optional_text<EA, &JobArtifact::uri>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};


}  // namespace

py::ClassSpec JobArtifactClass::spec() {
  return {
      .doc = py::text_signature<decl::kJobArtifactNew>(),
      .getset = g_job_artifact_getset,
      .constructor = py::new_entry<job_artifact_new>,
      .repr = py::unary_entry<artifact_repr_of<JobArtifactClass>>,
  };
}

// Unlike JobArtifact, this class adds the methods table.
py::ClassSpec EvaluationArtifactBaseClass::spec() {
  return {
      .doc = py::text_signature<decl::kEvaluationArtifactNew>(),
      .methods = g_evaluation_artifact_methods,
      .getset = g_evaluation_artifact_getset,
      .constructor = py::new_entry<evaluation_artifact_new>,
      .repr = py::unary_entry<evaluation_artifact_repr>,
  };
}

PyResult<JobArtifact> extract_job_artifact(PyObject* obj, const char* arg_name) {
  // Returns a copy, so later changes to the Python object do not affect the result.
  return py::extract_copy<JobArtifactClass>(obj, arg_name);
}

PyResult<PyRef> new_job_artifact_object(JobArtifact value) {
  return PyClass<JobArtifactClass>::create(std::move(value));
}

// Used by job_artifact_new so that construction honours the requested type.
PyResult<PyRef> new_job_artifact_object_of_type(JobArtifact value, PyTypeObject* type) {
  return PyClass<JobArtifactClass>::create_of_type(std::move(value), type);
}

}  // namespace solvane::job
