#include "job/eval_sample_py.hpp"

#include "job/attributes_py.hpp"
#include "python/trampoline.hpp"

namespace solvane::job {
namespace {

using solvane::Err;
using py::PyClass;
using py::PyRef;
using py::PyResult;
using py::PyUnit;

// Any value the interpreter turns into a float, held in single precision: a magnitude beyond
// its range becomes an infinity (IEEE conversion, as g++ does it).
PyResult<float> grade_value(PyObject* obj) {
  const double v = SOLV_TRY(py::FromPy<double>::convert(obj));
  return static_cast<float>(v);
}

constexpr char kValue[] = "value";
constexpr char kGraderKey[] = "grader_key";
constexpr char kReasoning[] = "reasoning";

// --- Grade -------------------------------------------------------------------------------

PyResult<PyRef> grade_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr py::Param params[] = {{"value", true}, {"grader_key", true}, {"reasoning", false}};
  static constexpr py::Signature sig{"Grade.__new__", params};
  py::Bound b = SOLV_TRY(py::bind(sig, args, kwargs));
  Grade g;
  auto value = grade_value(b[0]);
  if (!value.ok()) return Err{py::argument_error(kValue, std::move(value).error())};
  g.value = value.value();
  g.grader_key = SOLV_TRY(py::extract<std::string>(sig, b, 1));
  g.reasoning = SOLV_TRY(py::extract<std::optional<std::string>>(sig, b, 2));
  return PyClass<GradeClass>::create_of_type(std::move(g), type);
}

PyResult<PyRef> grade_value_get(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GradeClass>::borrow(self));
  return py::new_ref(PyFloat_FromDouble(static_cast<double>(me->value)));
}

PyResult<PyRef> grade_repr_of(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GradeClass>::borrow(self));
  return py::py_str(grade_repr(me.value()));
}

PyGetSetDef g_grade_getset[] = {
    {"value", py::getter_entry<grade_value_get>,
     py::setter_entry<set_field<GradeClass, float, grade_value, &Grade::value, kValue>>, nullptr, nullptr},
    {"grader_key", py::getter_entry<get_text<GradeClass, &Grade::grader_key>>,
     py::setter_entry<set_text<GradeClass, &Grade::grader_key, kGraderKey>>, nullptr, nullptr},
    {"reasoning", py::getter_entry<get_optional_text<GradeClass, &Grade::reasoning>>,
     py::setter_entry<set_optional_text<GradeClass, &Grade::reasoning, kReasoning>>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

py::ClassSpec GradeClass::spec() {
  py::ClassSpec s;
  s.doc = "Grade(value, grader_key, reasoning=None)\n--\n\n";
  s.getset = g_grade_getset;
  s.constructor = py::new_entry<grade_new>;
  s.repr = py::unary_entry<grade_repr_of>;
  return s;
}

PyResult<PyRef> new_grade_object(Grade value) { return PyClass<GradeClass>::create(std::move(value)); }

}  // namespace solvane::job
