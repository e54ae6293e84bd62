// The TokenizedThread class: made only by the model operations; scripts read its turns, weight
// its assistant turns and attach metadata.
#include "python/recipe_error.hpp"
#include "python/trampoline.hpp"
#include "threads/method_decls.hpp"
#include "threads/thread_objects_py.hpp"

namespace solvane::threads {
namespace {

using py::PyRef;
using py::PyResult;

using Class = py::PyClass<TokenizedThreadClass>;

// Each stored turn is tuple-like; every method here reads only its first element, the
// TokenizedTurn, and ignores the rest.
const TokenizedTurn& token_turn(const TokenizedThreadTurn& turn) { return std::get<0>(turn); }

// An empty thread raises the empty-thread recipe error here, while len_last_turn answers 0 for the
// same thread.
PyResult<PyRef> last_content(PyObject* self) {
  auto me = SOLV_TRY(borrow_tokenized_thread(self));
  if (me->turns.empty()) return Err{py::recipe_error_into_py_err(py::RecipeError::empty_thread())};
  return token_list(token_turn(me->turns.back()).content);
}

PyResult<PyRef> turns(PyObject* self) {
  auto me = SOLV_TRY(borrow_tokenized_thread(self));
  // The turns are copied while the borrow is held, so the loop below reads only the copy after the
  // borrow is released.
  const std::vector<TokenizedThreadTurn> copy = me->turns;
  me.release();  // named-tuple creation runs Python code
  // PyList_SET_ITEM takes over the reference given by turn.release(), so each turn is owned by the
  // list once it is stored; an error from make_tokenized_turn returns before the list is complete.
  PyRef list = SOLV_TRY(py::new_ref(PyList_New(static_cast<Py_ssize_t>(copy.size()))));
  for (std::size_t i = 0; i < copy.size(); ++i) {
    PyRef turn = SOLV_TRY(make_tokenized_turn(token_turn(copy[i]).role, token_turn(copy[i]).content));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), turn.release());
  }
  return list;
}

PyResult<PyRef> len_last_turn(PyObject* self) {
  auto me = SOLV_TRY(borrow_tokenized_thread(self));
  // For a last turn of 5 tokens this gives 5; an empty thread gives 0 rather than an error.
  const std::size_t n = me->turns.empty() ? 0 : token_turn(me->turns.back()).content.size();
  return py::new_ref(PyLong_FromSize_t(n));
}

// Both weighting methods go through here: derive builds a new TokenizedThread from the borrowed
// one, the new object gets the same metadata, and the borrow is released before the Python object
// is created.
template <class Fn>
PyResult<PyRef> derived(PyObject* self, Fn&& derive) {
  auto me = SOLV_TRY(borrow_tokenized_thread(self));
  TokenizedThreadWithMetadata value{derive(static_cast<const TokenizedThread&>(me.value())), metadata_object(me->metadata)};
  me.release();
  return new_tokenized_thread_object(std::move(value));
}

PyResult<PyRef> weight_all_assistant(PyObject* self) {
  return derived(self, [](const TokenizedThread& t) { return with_weight_all_assistant_turns(t); });
}

PyResult<PyRef> weight_last_assistant(PyObject* self) {
  return derived(self, [](const TokenizedThread& t) { return with_weight_last_assistant_turn(t); });
}

PyResult<PyRef> uuid(PyObject* self) {
  auto me = SOLV_TRY(borrow_tokenized_thread(self));
  if (!me->uuid) return PyRef::borrow(Py_None);
  return py_str(me->uuid->to_string());
}

PyResult<PyRef> repr(PyObject* self) {
  auto me = SOLV_TRY(borrow_tokenized_thread(self));
  return py_str(tokenized_thread_repr(me.value()));
}

// turns is bound under two declarations, so both names return the same list; kMethodsEnd marks the
// end of the table.
PyMethodDef g_methods[] = {
    py::method_def<decl::kTokenizedLastContent, last_content>(),
    py::method_def<decl::kTurns, turns>(),
    py::method_def<decl::kLenLastTurn, len_last_turn>(),
    py::method_def<decl::kTokenizedGetTurns, turns>(),
    py::method_def<decl::kTokenizedWeightAll, weight_all_assistant>(),
    py::method_def<decl::kTokenizedWeightLast, weight_last_assistant>(),
    py::method_def<decl::kTokenizedUuid, uuid>(),
    py::kMethodsEnd,
};

// The shared metadata getter and setter are used for this class; the all-null entry ends the
// table.
PyGetSetDef g_getset[] = {
    {"metadata", py::getter_entry<get_metadata<TokenizedThreadClass>>, py::setter_entry<set_metadata<TokenizedThreadClass>>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Joins the method table, the metadata property and repr into the class description.
py::ClassSpec TokenizedThreadClass::spec() {
  py::ClassSpec s;
  s.methods = g_methods;
  s.getset = g_getset;
  s.repr = py::unary_entry<repr>;
  return s;
}

}  // namespace solvane::threads
