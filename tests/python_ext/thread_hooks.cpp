// Thread hooks of _solvane_testhooks: what the model operations do with thread objects (take
// copies of arguments, make TokenizedThread objects) without a service behind them. The
// hooks work on this extension's own copies of the thread classes (StringThread and
// TokenizedThread attributes of the hooks module).
#include "python/args.hpp"
#include "python/trampoline.hpp"
#include "threads/thread_objects_py.hpp"

namespace solvane::py::testhooks {
namespace {

using threads::StringThreadClass;
using threads::TokenizedThreadClass;

PyResult<PyRef> weights_list(const std::vector<float>& mults) {
  PyRef list = SOLV_TRY(new_ref(PyList_New(0)));
  for (float m : mults) {
    PyRef f = SOLV_TRY(new_ref(PyFloat_FromDouble(m)));
    SOLV_PY_CHECK(status(PyList_Append(list.get(), f.get())));
  }
  return list;
}

// tokenized_thread(turns, metadata=None, uuid=None): turns as (role, [tokens]) pairs, each
// weighted (PerToken, 1.0) and kept with a string turn of the same role.
PyResult<PyRef> tokenized_thread(PyObject*, const FastArgs& args) {
  static constexpr Param params[] = {{"turns", true}, {"metadata", false}, {"uuid", false}};
  static constexpr Signature sig{"tokenized_thread", params};
  Bound bound = SOLV_TRY(bind(sig, args));
  threads::TokenizedThreadWithMetadata value;
  PyRef fast = SOLV_TRY(new_ref(PySequence_Fast(bound[0], "turns must be a sequence")));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    std::string role = SOLV_TRY(FromPy<std::string>::convert(PyTuple_GetItem(item, 0)));
    PyRef tokens = SOLV_TRY(new_ref(PySequence_Fast(PyTuple_GetItem(item, 1), "tokens must be a sequence")));
    threads::TokenizedTurn turn{role, {}, {}, {}};
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(tokens.get()); ++k) {
      turn.content.push_back(SOLV_TRY(FromPy<std::uint32_t>::convert(PySequence_Fast_GET_ITEM(tokens.get(), k))));
    }
    value.turns.emplace_back(std::move(turn), protocol::new_turn(role, ""), threads::TurnWeight{});
  }
  value.metadata = PyRef::borrow(bound[1] != nullptr ? bound[1] : Py_None);
  if (auto uuid = SOLV_TRY(FromPy<std::optional<std::string>>::convert(bound[2]))) value.uuid = codec::Uuid::parse(*uuid);
  return threads::new_tokenized_thread_object(std::move(value));
}

// tokenized_copy(thread) -> (weights, metadata, turns via into_tokenized_turn as (role, tokens))
PyResult<PyRef> tokenized_copy(PyObject*, PyObject* arg) {
  threads::TokenizedThreadWithMetadata copy = SOLV_TRY(threads::extract_tokenized_thread(arg, "thread"));
  std::vector<float> mults;
  PyRef turns = SOLV_TRY(new_ref(PyList_New(0)));
  for (auto& turn : copy.turns) {
    mults.push_back(std::get<2>(turn).mult);
    threads::TokenizedTurn t = threads::into_tokenized_turn(std::move(turn));
    PyRef tokens = SOLV_TRY(threads::token_list(t.content));
    PyRef pair = SOLV_TRY(new_ref(Py_BuildValue("(sO)", t.role.c_str(), tokens.get())));
    SOLV_PY_CHECK(status(PyList_Append(turns.get(), pair.get())));
  }
  PyRef weights = SOLV_TRY(weights_list(mults));
  return new_ref(PyTuple_Pack(3, weights.get(), threads::metadata_object(copy.metadata).get(), turns.get()));
}

// string_copy(thread) -> (debug text, metadata, text pairs)
PyResult<PyRef> string_copy(PyObject*, PyObject* arg) {
  threads::StringThreadWithMetadata copy = SOLV_TRY(threads::extract_string_thread(arg, "thread"));
  const std::string debug = threads::debug_string(copy);
  PyRef pairs = SOLV_TRY(new_ref(PyList_New(0)));
  for (const auto& [role, text] : threads::turns_to_text_pairs(copy.inner.turns)) {
    PyRef pair = SOLV_TRY(new_ref(Py_BuildValue("(s#s#)", role.data(), static_cast<Py_ssize_t>(role.size()), text.data(),
                                                static_cast<Py_ssize_t>(text.size()))));
    SOLV_PY_CHECK(status(PyList_Append(pairs.get(), pair.get())));
  }
  PyRef text = SOLV_TRY(threads::py_str(debug));
  return new_ref(PyTuple_Pack(3, text.get(), threads::metadata_object(copy.metadata).get(), pairs.get()));
}

// Holds a shared borrow of a StringThread until release_borrow() (to test the setter's refusal).
// Never destroyed: a borrow still held at the process's exit is not released after the
// interpreter has gone.
std::optional<Borrowed<StringThreadClass>>& held() {
  static auto& cell = *new std::optional<Borrowed<StringThreadClass>>();
  return cell;
}

PyResult<PyRef> hold_borrow(PyObject*, PyObject* arg) {
  held().emplace(SOLV_TRY(threads::borrow_string_thread(arg)));
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> release_borrow(PyObject*) {
  held().reset();
  return PyRef::borrow(Py_None);
}

PyMethodDef g_thread_functions[] = {
    fastcall_method<tokenized_thread>("tokenized_thread", nullptr),
    onearg_method<tokenized_copy>("tokenized_copy", nullptr),
    onearg_method<string_copy>("string_copy", nullptr),
    onearg_method<hold_borrow>("hold_borrow", nullptr),
    noargs_method<release_borrow>("release_borrow", nullptr),
    kMethodsEnd,
};

}  // namespace

PyUnit add_thread_hooks(PyObject* module) {
  SOLV_PY_CHECK(status(PyModule_AddFunctions(module, g_thread_functions)));
  PyTypeObject* string_thread = SOLV_TRY(PyClass<StringThreadClass>::type());
  SOLV_PY_CHECK(status(PyModule_AddObjectRef(module, "StringThread", reinterpret_cast<PyObject*>(string_thread))));
  PyTypeObject* tokenized = SOLV_TRY(PyClass<TokenizedThreadClass>::type());
  return status(PyModule_AddObjectRef(module, "TokenizedThread", reinterpret_cast<PyObject*>(tokenized)));
}

}  // namespace solvane::py::testhooks
