#include "python/completion_call.hpp"

#include <atomic>
#include <new>
#include <utility>

#include "python/loop_wakeups.hpp"
#include "python/trampoline.hpp"
#include "runtime/fork.hpp"

namespace solvane::py {

namespace {

std::atomic<PyTypeObject*> g_type{nullptr};

// The wake-ups the object acts for, unless it is going or a parent process made them: a forked
// child never touches those (their mutex may be held by a thread it does not have).
LoopWakeups* acting_for(PyObject* self) {
  LoopWakeups* w = CompletionCall::of(self).wakeups.get();
  return w != nullptr && !w->inherited() ? w : nullptr;
}

}  // namespace

PyObject* CompletionCall::name(PyObject*, void*) {
  static PyObject* text = PyUnicode_InternFromString("_complete_futures");
  return Py_XNewRef(text);
}

PyObject* CompletionCall::call(PyObject* self, PyObject*, PyObject*) {
  return guard_object([&]() -> PyResult<PyRef> {
    of(self).ran = true;
    if (LoopWakeups* w = acting_for(self)) SOLV_PY_CHECK(w->complete_batch(of(self).number));
    return PyRef::borrow(Py_None);
  });
}

void CompletionCall::dealloc(PyObject* self) {
  CompletionCall& c = of(self);
  std::shared_ptr<LoopWakeups> wakeups = std::move(c.wakeups);
  if (wakeups && wakeups->inherited()) {
    runtime::abandon(std::move(wakeups));
  } else if (wakeups) {
    // Kept by the loop and never called: its calls were lost.
    if (c.queued && !c.ran) guard_unraisable(nullptr, [&] { wakeups->ask_lost(c.number); });
    wakeups.reset();
  }
  std::destroy_at(&c.wakeups);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyResult<PyTypeObject*> CompletionCall::type() {
  if (PyTypeObject* t = g_type.load(std::memory_order_acquire)) return t;
  static PyGetSetDef getset[] = {
      {"__name__", &CompletionCall::name, nullptr, nullptr, nullptr},
      {"__qualname__", &CompletionCall::name, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  static PyType_Slot slots[] = {
      {Py_tp_call, reinterpret_cast<void*>(&CompletionCall::call)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&CompletionCall::dealloc)},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  static PyType_Spec spec{"brevanto_solvane._LoopCompletion", static_cast<int>(sizeof(CompletionCall)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* made = PyType_FromSpec(&spec);
  if (made == nullptr) return Err{PyErr::fetch()};
  // Making the type may run Python code (a collection's finalisers): the first one made stays.
  PyTypeObject* expected = nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(made);
  if (!g_type.compare_exchange_strong(expected, t, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return t;
}

PyResult<PyRef> CompletionCall::make(std::shared_ptr<LoopWakeups> wakeups) {
  PyTypeObject* t = SOLV_TRY(type());
  PyObject* self = PyType_GenericAlloc(t, 0);
  if (self == nullptr) return Err{PyErr::fetch()};
  CompletionCall& c = of(self);
  new (&c.wakeups) std::shared_ptr<LoopWakeups>(std::move(wakeups));
  c.number = 0;
  c.queued = false;
  c.ran = false;
  return PyRef::steal(self);
}

}  // namespace solvane::py
