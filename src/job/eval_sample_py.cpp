/*
 * Python classes Grade, EvalSampleInteraction and EvalSample, plus samples_to_brevanto_json, which
 * EvaluationArtifactBase exposes as a method. Each object holds a C++ value through PyClass.
 * Constructors bind declared signatures and convert each argument, and their errors name the
 * argument. Attributes holding nested objects (thread, interaction, grades) return new Python
 * objects built from copies, so changing a returned object leaves its holder as it was. The export
 * copies each EvalSample, maps it with eval_sample_to_record, and writes one compact JSON string
 * per sample into a new list, in input order.
 */
#include "job/eval_sample_py.hpp"

#include "job/artifact_py.hpp"
#include "job/attributes_py.hpp"
#include "job/method_decls.hpp"
#include "python/py_json.hpp"
#include "python/trampoline.hpp"

namespace solvane::job {
namespace {

using solvane::Err;
using py::PyClass;
using py::PyRef;
using py::PyResult;
using py::PyUnit;

constexpr char kValue[] = "value";
constexpr char kGraderKey[] = "grader_key";
constexpr char kReasoning[] = "reasoning";
constexpr char kThread[] = "thread";
constexpr char kSource[] = "source";
constexpr char kInteraction[] = "interaction";
constexpr char kGrades[] = "grades";
constexpr char kDatasetKey[] = "dataset_key";
constexpr char kId[] = "id";
constexpr char kSamples[] = "samples";

// Any value the interpreter turns into a float, held in single precision: a magnitude beyond
// its range becomes an infinity (IEEE conversion, as g++ does it).
PyResult<float> grade_value(PyObject* obj) {
  // Accepts whatever FromPy<double> accepts. 1e39 becomes inf as a float. 0.1 is stored as the
  // nearest float and reads back as 0.10000000149011612.
  const double v = SOLV_TRY(py::FromPy<double>::convert(obj));
  return static_cast<float>(v);
}

// Conversions of attribute and argument values; their callers name the argument.
PyResult<threads::StringThreadWithMetadata> thread_value(PyObject* obj) {
  // Copies the held thread out of a StringThread object.
  return py::copy_value<threads::StringThreadClass>(obj);
}

PyResult<EvalSampleInteraction> interaction_value(PyObject* obj) {
  return py::copy_value<EvalSampleInteractionClass>(obj);
}

// A sequence (not a str) of Grade objects, each copied.
PyResult<std::vector<Grade>> grades_value(PyObject* obj) {
  std::vector<Grade> grades;
  // A failing item ends the loop and discards the grades gathered so far. An empty sequence gives
  // no grades.
  SOLV_PY_CHECK(py::for_each_sequence_item(obj, [&](PyObject* item) -> PyUnit {
    grades.push_back(SOLV_TRY(py::copy_value<GradeClass>(item)));
    return {};
  }));
  return grades;
}

template <class T>
PyResult<T> named(const char* name, PyResult<T> converted) {
  // Wraps a failure in an error naming the argument; success passes through unchanged.
  if (!converted.ok()) return Err{py::argument_error(name, std::move(converted).error())};
  return converted;
}

// Replaces a field holding Python references. The old value is released only after the object
// is free again: releasing it may run arbitrary code that reads the object.
template <class C, class T, auto Convert, auto Field, const char* Name>
PyUnit replace_field(PyObject* self, PyObject* value) {
  PyResult<T> converted = Convert(value);
  if (!converted.ok()) return Err{py::argument_error(Name, std::move(converted).error())};
  auto me = SOLV_TRY(PyClass<C>::borrow_mut(self));
  // std::exchange moves the previous value into old, which is destroyed on return, after
  // me.release().
  T old = std::exchange(me.value().*Field, std::move(converted).value());
  me.release();
  return {};
}

// --- Grade -------------------------------------------------------------------------------

PyResult<PyRef> grade_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const py::Signature& sig = py::signature<decl::kGradeNew>();
  py::Bound b = SOLV_TRY(py::bind(sig, args, kwargs));
  Grade g;
  // Converted outside py::extract so that grade_value's float rule applies, with the argument name
  // added by hand. The positions are 0 value, 1 grader_key, 2 reasoning.
  auto value = grade_value(b[0]);
  if (!value.ok()) return Err{py::argument_error(kValue, std::move(value).error())};
  g.value = value.value();
  g.grader_key = SOLV_TRY(py::extract<std::string>(sig, b, 1));
  g.reasoning = SOLV_TRY(py::extract<std::optional<std::string>>(sig, b, 2));
  return PyClass<GradeClass>::create_of_type(std::move(g), type);
}

PyResult<PyRef> grade_value_get(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GradeClass>::borrow(self));
  // Widening float to double is exact, so the getter shows exactly the stored single-precision
  // value.
  return py::new_ref(PyFloat_FromDouble(static_cast<double>(me->value)));
}

PyResult<PyRef> grade_repr_of(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GradeClass>::borrow(self));
  return py::py_str(grade_repr(me.value()));
}

// The value setter reuses grade_value, so assigning follows the constructor's conversion and
// infinity rule.
PyGetSetDef g_grade_getset[] = {
    {"value", py::getter_entry<grade_value_get>,
     py::setter_entry<set_field<GradeClass, float, grade_value, &Grade::value, kValue>>, nullptr, nullptr},
    {"grader_key", py::getter_entry<get_text<GradeClass, &Grade::grader_key>>,
     py::setter_entry<set_text<GradeClass, &Grade::grader_key, kGraderKey>>, nullptr, nullptr},
    {"reasoning", py::getter_entry<get_optional_text<GradeClass, &Grade::reasoning>>,
     py::setter_entry<set_optional_text<GradeClass, &Grade::reasoning, kReasoning>>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- EvalSampleInteraction ---------------------------------------------------------------

using Inter = EvalSampleInteractionClass;

PyResult<PyRef> interaction_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const py::Signature& sig = py::signature<decl::kInteractionNew>();
  py::Bound b = SOLV_TRY(py::bind(sig, args, kwargs));
  EvalSampleInteraction value;
  // Positions are 0 thread and 1 source. The thread is copied from the StringThread argument.
  value.thread = SOLV_TRY(named(kThread, thread_value(b[0])));
  value.source = SOLV_TRY(py::extract<std::optional<std::string>>(sig, b, 1));
  return PyClass<Inter>::create_of_type(std::move(value), type);
}

PyResult<PyRef> interaction_thread_get(PyObject* self) {
  // Copies the whole interaction, keeps its thread, and wraps it in a new StringThread object.
  threads::StringThreadWithMetadata copy = SOLV_TRY(py::copy_value<Inter>(self)).thread;
  return threads::new_string_thread_object(std::move(copy));
}

PyResult<PyRef> interaction_repr(PyObject* self) {
  auto me = SOLV_TRY(PyClass<Inter>::borrow(self));
  // The source is inserted between quotes without escaping.
  std::string text = "EvalSampleInteraction(thread=" + threads::debug_string(me->thread) + ", ";
  text += me->source ? "source='" + *me->source + "'" : std::string("source=None");
  text += ")";
  return py::py_str(text);
}

// thread uses replace_field because the thread holds a Python reference to its metadata. source is
// plain text.
PyGetSetDef g_interaction_getset[] = {
    {"thread", py::getter_entry<interaction_thread_get>,
     py::setter_entry<replace_field<Inter, threads::StringThreadWithMetadata, thread_value,
                                    &EvalSampleInteraction::thread, kThread>>,
     nullptr, nullptr},
    {"source", py::getter_entry<get_optional_text<Inter, &EvalSampleInteraction::source>>,
     py::setter_entry<set_optional_text<Inter, &EvalSampleInteraction::source, kSource>>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- EvalSample --------------------------------------------------------------------------

PyResult<PyRef> sample_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const py::Signature& sig = py::signature<decl::kSampleNew>();
  py::Bound b = SOLV_TRY(py::bind(sig, args, kwargs));
  EvalSample value;
  value.interaction = SOLV_TRY(named(kInteraction, interaction_value(b[0])));
  value.grades = SOLV_TRY(named(kGrades, grades_value(b[1])));
  value.dataset_key = SOLV_TRY(py::extract<std::string>(sig, b, 2));
  // The id is not an argument. Each construction draws a fresh random UUID, which the id attribute
  // can later overwrite.
  value.id = new_sample_id();
  return PyClass<EvalSampleClass>::create_of_type(std::move(value), type);
}

PyResult<PyRef> sample_interaction_get(PyObject* self) {
  EvalSampleInteraction copy = SOLV_TRY(py::copy_value<EvalSampleClass>(self)).interaction;
  return new_eval_sample_interaction_object(std::move(copy));
}

PyResult<PyRef> sample_grades_get(PyObject* self) {
  std::vector<Grade> grades;
  {
    // The grades are copied inside this scope, so the borrow ends before any Python object is
    // created.
    auto me = SOLV_TRY(PyClass<EvalSampleClass>::borrow(self));
    grades = me->grades;
  }
  // The list is sized up front and each slot is filled once. PyList_SET_ITEM takes over the
  // reference that g.release() gives up.
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(grades.size()))));
  for (std::size_t i = 0; i < grades.size(); ++i) {
    PyRef g = SOLV_TRY(new_grade_object(std::move(grades[i])));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), g.release());
  }
  return list;
}

PyResult<PyRef> sample_repr(PyObject* self) {
  auto me = SOLV_TRY(PyClass<EvalSampleClass>::borrow(self));
  // grades_count is the number of grades currently held.
  return py::py_str(eval_sample_repr(me->id, me->dataset_key, me->grades.size()));
}

using Sample = EvalSampleClass;
// grades uses set_field rather than replace_field because a Grade holds only a float and strings.
PyGetSetDef g_sample_getset[] = {
    {"interaction", py::getter_entry<sample_interaction_get>,
     py::setter_entry<replace_field<Sample, EvalSampleInteraction, interaction_value, &EvalSample::interaction,
                                    kInteraction>>,
     nullptr, nullptr},
    {"grades", py::getter_entry<sample_grades_get>,
     py::setter_entry<set_field<Sample, std::vector<Grade>, grades_value, &EvalSample::grades, kGrades>>, nullptr,
     nullptr},
    {"dataset_key", py::getter_entry<get_text<Sample, &EvalSample::dataset_key>>,
     py::setter_entry<set_text<Sample, &EvalSample::dataset_key, kDatasetKey>>, nullptr, nullptr},
    {"id", py::getter_entry<get_text<Sample, &EvalSample::id>>,
     py::setter_entry<set_text<Sample, &EvalSample::id, kId>>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- export ------------------------------------------------------------------------------

// The thread's metadata as JSON: null for none, and null (the error dropped) for metadata that
// has no JSON form; an export never fails on metadata.
codec::JsonValue metadata_json(const PyRef& metadata) {
  // An empty reference and None both give null.
  if (!metadata || metadata.get() == Py_None) return codec::JsonValue::null();
  auto converted = py::py_to_json_value(metadata.get());
  // A conversion error is dropped here instead of being raised.
  if (!converted.ok()) return codec::JsonValue::null();
  return std::move(converted).value();
}

PyResult<std::vector<EvalSample>> samples_value(PyObject* obj) {
  std::vector<EvalSample> samples;
  SOLV_PY_CHECK(py::for_each_sequence_item(obj, [&](PyObject* item) -> PyUnit {
    // Each item must be an EvalSample and is copied. The first bad item ends the export.
    samples.push_back(SOLV_TRY(py::copy_value<EvalSampleClass>(item)));
    return {};
  }));
  return samples;
}

}  // namespace

// Always produces the New form of the interaction. Each turn gets null metadata, the token counts
// stay unset, model_key is "" when there is no source, and usage_id is the thread's uuid.
EvalSampleRecord eval_sample_to_record(EvalSample sample) {
  NewInteraction inter;
  const threads::StringThread& thread = sample.interaction.thread.inner;
  // turns_to_text_pairs yields one role and text pair per turn, kept in order.
  for (auto& [role, text] : threads::turns_to_text_pairs(thread.turns)) {
    inter.turns.push_back(InteractionTurn{std::move(role), std::move(text), codec::JsonValue::null()});
  }
  inter.metadata = metadata_json(sample.interaction.thread.metadata);
  inter.model_key = sample.interaction.source.value_or("");
  inter.usage_id = thread.uuid;
  return EvalSampleRecord{{SampleInteraction::New{std::move(inter)}},
                          std::move(sample.grades),
                          std::move(sample.dataset_key),
                          std::move(sample.id)};
}

PyResult<PyRef> samples_to_brevanto_json(PyObject* self, PyObject* samples) {
  auto me = SOLV_TRY(PyClass<EvaluationArtifactBaseClass>::borrow_mut(self));
  // All samples are copied before any output, so a bad item raises a TypeError naming samples and
  // no list is returned.
  std::vector<EvalSample> copies = SOLV_TRY(named(kSamples, samples_value(samples)));
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(0)));
  for (EvalSample& sample : copies) {
    // Each sample gives one Python str, appended in input order.
    PyRef text = SOLV_TRY(py::py_str(write_eval_sample_json(eval_sample_to_record(std::move(sample)))));
    SOLV_PY_CHECK(py::status(PyList_Append(list.get(), text.get())));
  }
  return list;
}

// doc is the text signature taken from the constructor's declaration.
py::ClassSpec GradeClass::spec() {
  return {
      .doc = py::text_signature<decl::kGradeNew>(),
      .getset = g_grade_getset,
      .constructor = py::new_entry<grade_new>,
      .repr = py::unary_entry<grade_repr_of>,
  };
}

py::ClassSpec EvalSampleInteractionClass::spec() {
  return {
      .doc = py::text_signature<decl::kInteractionNew>(),
      .getset = g_interaction_getset,
      .constructor = py::new_entry<interaction_new>,
      .repr = py::unary_entry<interaction_repr>,
  };
}

py::ClassSpec EvalSampleClass::spec() {
  return {
      .doc = py::text_signature<decl::kSampleNew>(),
      .getset = g_sample_getset,
      .constructor = py::new_entry<sample_new>,
      .repr = py::unary_entry<sample_repr>,
  };
}

// Used by the grades getter to build each returned Grade.
PyResult<PyRef> new_grade_object(Grade value) { return PyClass<GradeClass>::create(std::move(value)); }

PyResult<PyRef> new_eval_sample_interaction_object(EvalSampleInteraction value) {
  return PyClass<EvalSampleInteractionClass>::create(std::move(value));
}

}  // namespace solvane::job
