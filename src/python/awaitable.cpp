#include "python/awaitable.hpp"

#include <atomic>

#include "python/wake_fence.hpp"
#include "runtime/log.hpp"


namespace solvane::py {
namespace {

// --- process-wide Python helpers, made once and kept ---------------------------------------

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw InternalFault("cannot intern a name");
  return s;
}

struct Names {
  PyObject* call_soon_threadsafe = intern("call_soon_threadsafe");
  PyObject* create_future = intern("create_future");
  PyObject* is_closed = intern("is_closed");
  PyObject* done = intern("done");
  PyObject* set_result = intern("set_result");
  PyObject* blocking = intern("_asyncio_future_blocking");
};

const Names& names() {
  static const Names n;  // built under the interpreter lock on first use
  return n;
}

// Completes a future unless the loop got there first (cancellation), on the loop's thread.
PyResult<PyRef> complete_future(PyObject*, PyObject* future) {
  PyRef done = SOLV_TRY(new_ref(PyObject_CallMethodNoArgs(future, names().done)));
  const int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return Err{PyErr::fetch()};
  if (is_done) return PyRef::borrow(Py_None);
  return new_ref(PyObject_CallMethodOneArg(future, names().set_result, Py_None));
}

PyMethodDef g_complete_future_def = {"_complete_future", onearg_entry<complete_future>, METH_O, nullptr};

std::atomic<PyObject*> g_complete_future{nullptr};
std::atomic<PyObject*> g_get_running_loop{nullptr};

// Keeps the first of racing creations; `made` is a new reference or null with an error set.
PyResult<PyObject*> keep_first(std::atomic<PyObject*>& cell, PyObject* made) {
  if (made == nullptr) return Err{PyErr::fetch()};
  PyObject* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return expected;
  }
  return made;
}

PyResult<PyObject*> complete_future_function() {
  if (PyObject* f = g_complete_future.load(std::memory_order_acquire)) return f;
  return keep_first(g_complete_future, PyCFunction_New(&g_complete_future_def, nullptr));
}

PyResult<PyObject*> get_running_loop_function() {
  if (PyObject* f = g_get_running_loop.load(std::memory_order_acquire)) return f;
  PyRef asyncio = SOLV_TRY(new_ref(PyImport_ImportModule("asyncio")));
  return keep_first(g_get_running_loop, PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// --- the step ------------------------------------------------------------------------------

PyErr reuse_error() { return PyErr::runtime_error("cannot reuse already awaited coroutine"); }

// StopIteration carrying `value` as an instance, so that a tuple result is not taken apart
// into the exception's arguments.
PyErr stop_iteration(PyRef value) {
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.get());
  if (exc == nullptr) return PyErr::fetch();
  return PyErr::from_instance(PyRef::steal(exc));
}

constexpr std::string_view kLogTarget = "solvane::awaitable";

// A waker cannot raise on the thread that calls it (a runtime worker, say): the internal
// fault is logged and reported through the unraisable-exception hook instead, and the
// awaitable stays waiting.
void report_wake_failure(std::optional<PyErr> failure) {
  std::string text = "unexpected error in coroutine waker";
  if (failure) text += ": " + failure->display();
  log::error(kLogTarget, text);
  PyRef context = PyRef::steal(PyUnicode_FromString("unexpected error in coroutine waker"));
  if (failure) {
    std::move(*failure).restore();
  } else {
    raise_internal_fault("unexpected error in coroutine waker");
  }
  PyErr_WriteUnraisable(context.get());
}

// The record for this step: the previous one when nothing else holds it, else a fresh one
// (the previous one's waker may still fire; emptied, it then only marks itself woken).
void prepare_record(AwaitableValue& a) {
  if (a.record && a.record.use_count() == 1) {
    a.record->reset();
    return;
  }
  if (a.record) a.record->reset();
  a.record = std::make_shared<WakeRecord>();
}

// The operation must wait: hand the event loop something to wait on.
PyResult<PyRef> suspend(AwaitableValue& a) {
  if (a.record->state == WakeRecord::State::Woken) return PyRef::borrow(Py_None);
  PyObject* get_loop = SOLV_TRY(get_running_loop_function());
  PyRef loop = SOLV_TRY(new_ref(PyObject_CallNoArgs(get_loop)));
  PyRef future = SOLV_TRY(new_ref(PyObject_CallMethodNoArgs(loop.get(), names().create_future)));
  // asyncio's Task only accepts a yielded future that says it is blocking on it.
  SOLV_PY_CHECK(status(PyObject_SetAttr(future.get(), names().blocking, Py_True)));
  a.record->loop = std::move(loop);
  a.record->future = future;
  a.record->state = WakeRecord::State::Waiting;
  return future;
}

// Every waker of one step wakes that step's record.
class RecordWakers final : public WakerSource {
 public:
  explicit RecordWakers(std::shared_ptr<WakeRecord> record) : record_(std::move(record)) {}
  Waker make() override {
    return Waker([record = record_] { record->wake(); });
  }

 private:
  std::shared_ptr<WakeRecord> record_;
};

PyResult<PyRef> step(PyObject* self) {
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow_mut(self));
  AwaitableValue& a = me.value();
  if (!a.op) return Err{reuse_error()};
  prepare_record(a);
  std::optional<PyResult<PyRef>> outcome;
  try {
    RecordWakers wakers(a.record);
    outcome = a.op->poll(wakers);
  } catch (...) {
    a.finish();
    throw;
  }
  if (!outcome) return suspend(a);
  a.finish();
  if (!outcome->ok()) return Err{std::move(*outcome).error()};
  return Err{stop_iteration(std::move(*outcome).value())};
}

PyResult<PyRef> send(PyObject* self, PyObject*) { return step(self); }

PyResult<PyRef> throw_(PyObject* self, PyObject* exc) {
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow_mut(self));
  if (!me->op) return Err{reuse_error()};
  me->finish();
  if (PyExceptionInstance_Check(exc)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else if (PyExceptionClass_Check(exc)) {
    PyErr_SetNone(exc);
  } else {
    return Err{PyErr::type_error("exceptions must derive from BaseException")};
  }
  return Err{PyErr::fetch()};
}

PyResult<PyRef> close(PyObject* self) {
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow_mut(self));
  me->finish();
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> self_iter(PyObject* self) { return PyRef::borrow(self); }

PyResult<PyRef> get_name(PyObject* self) {
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow(self));
  return me->name;
}

PyResult<PyRef> get_qualname(PyObject* self) {
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow(self));
  return me->qualname;
}

PyMethodDef g_methods[] = {
    onearg_method<send>("send", "send($self, _value)\n--\n\n"),
    onearg_method<throw_>("throw", "throw($self, exc)\n--\n\n"),
    noargs_method<close>("close", "close($self)\n--\n\n"),
    kMethodsEnd,
};

PyGetSetDef g_getset[] = {
    {"__name__", getter_entry<get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", getter_entry<get_qualname>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(unary_entry<self_iter>)},
    {Py_tp_iter, reinterpret_cast<void*>(unary_entry<self_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_entry<step>)},
};

}  // namespace

WakeRecord::~WakeRecord() {
  if (!loop && !future) return;
  // Normally emptied by the awaitable under the lock; a last reference dropped elsewhere must
  // take the lock to let go of Python objects, unless the interpreter is going away.
  WakePass pass;
  if (!pass || !Py_IsInitialized() || interpreter_finalizing()) {
    (void)loop.release();
    (void)future.release();
    return;
  }
  GilHold gil;
  reset();
}

void WakeRecord::reset() {
  loop.reset();
  future.reset();
  state = State::Empty;
}

void WakeRecord::wake() noexcept {
  // A wake-up during interpreter shutdown is skipped: taking the lock then would end this
  // thread on the spot (see wake_fence.hpp). The pass outlives the lock held below.
  WakePass pass;
  if (!pass || !Py_IsInitialized() || interpreter_finalizing()) return;
  GilHold gil;
  try {
    if (state == State::Empty) {
      state = State::Woken;
      return;
    }
    if (state == State::Woken) return;
    PyRef l = loop, f = future;
    auto fn = complete_future_function();
    if (fn.ok()) {
      PyRef scheduled =
          PyRef::steal(PyObject_CallMethodObjArgs(l.get(), names().call_soon_threadsafe, fn.value(), f.get(), nullptr));
      if (scheduled) return;
    }
    PyErr failure = fn.ok() ? PyErr::fetch() : std::move(fn).error();
    PyRef closed = PyRef::steal(PyObject_CallMethodNoArgs(l.get(), names().is_closed));
    if (closed && PyObject_IsTrue(closed.get()) == 1) return;  // the loop is gone: nothing to wake
    PyErr_Clear();
    report_wake_failure(std::move(failure));
  } catch (...) {
    PyErr_Clear();
    report_wake_failure(std::nullopt);
  }
}

AwaitableValue::~AwaitableValue() { finish(); }

void AwaitableValue::finish() {
  op.reset();
  if (record) {
    record->reset();
    record.reset();
  }
}

int AwaitableValue::traverse(visitproc visit, void* arg) const {
  if (record) {
    Py_VISIT(record->loop.get());
    Py_VISIT(record->future.get());
  }
  Py_VISIT(name.get());
  Py_VISIT(qualname.get());
  return 0;
}

void AwaitableValue::clear() { finish(); }

ClassSpec AwaitableClass::spec() {
  ClassSpec s;
  s.methods = g_methods;
  s.getset = g_getset;
  s.extra_slots = g_slots;
  return s;
}

PyResult<PyRef> make_awaitable(PyOp op, const char* name, const char* qualname_prefix) {
  SOLV_PY_CHECK(install_wake_fence());
  AwaitableValue v;
  v.op.emplace(std::move(op));
  v.name = PyRef::steal(intern(name));
  if (qualname_prefix != nullptr) {
    v.qualname = SOLV_TRY(new_ref(PyUnicode_FromFormat("%s.%s", qualname_prefix, name)));
  } else {
    v.qualname = v.name;
  }
  return PyClass<AwaitableClass>::create(std::move(v));
}

}  // namespace solvane::py
