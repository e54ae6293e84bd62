#include "python/awaitable.hpp"

#include <atomic>
#include <string>
#include <unordered_map>

#include "python/loop_wakeups.hpp"
#include "python/method_decls.hpp"
#include "python/solvane_error.hpp"
#include "python/wake_fence.hpp"
#include "runtime/fork.hpp"

namespace solvane::py {
namespace {

// --- process-wide Python helpers, made once and kept ---------------------------------------

PyObject* intern(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw InternalFault("cannot intern a name");
  return s;
}

struct Names {
  PyObject* create_future = intern("create_future");
  PyObject* blocking = intern("_asyncio_future_blocking");
  PyObject* done = intern("done");
  PyObject* is_closed = intern("is_closed");
  PyObject* warnings = intern("warnings");
  PyObject* warn = intern("warn");
};

const Names& names() {
  static const Names n;  // built under the interpreter lock on first use
  return n;
}

std::atomic<PyObject*> g_get_running_loop{nullptr};
std::atomic<PyObject*> g_current_task{nullptr};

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

// An asyncio function, looked up once per process and kept in `cell`.
PyResult<PyObject*> asyncio_function(std::atomic<PyObject*>& cell, const char* name) {
  if (PyObject* f = cell.load(std::memory_order_acquire)) return f;
  PyRef asyncio = SOLV_TRY(new_ref(PyImport_ImportModule("asyncio")));
  return keep_first(cell, PyObject_GetAttrString(asyncio.get(), name));
}

PyResult<PyRef> running_loop() {
  PyObject* get_loop = SOLV_TRY(asyncio_function(g_get_running_loop, "get_running_loop"));
  return new_ref(PyObject_CallNoArgs(get_loop));
}

PyResult<AwaitableDriver> driver_in(PyRef loop) {
  PyObject* current_task = SOLV_TRY(asyncio_function(g_current_task, "current_task"));
  PyRef task = SOLV_TRY(new_ref(PyObject_CallOneArg(current_task, loop.get())));
  return AwaitableDriver{std::move(loop), std::move(task)};
}

// The driver of the step running now; none outside a running loop.
PyResult<std::optional<AwaitableDriver>> running_driver() {
  PyObject* get_loop = SOLV_TRY(asyncio_function(g_get_running_loop, "get_running_loop"));
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_loop));
  if (!loop) {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return Err{PyErr::fetch()};
    PyErr_Clear();  // no running loop
    return std::optional<AwaitableDriver>{};
  }
  return std::optional<AwaitableDriver>{SOLV_TRY(driver_in(std::move(loop)))};
}

// --- the step ------------------------------------------------------------------------------

PyErr reuse_error() { return PyErr::runtime_error("cannot reuse already awaited coroutine"); }

// "awaitable '<qualified name>' <what>", for the texts that name the awaitable.
PyResult<std::string> naming(const AwaitableValue& a, const char* what) {
  Py_ssize_t size = 0;
  const char* qualname = PyUnicode_AsUTF8AndSize(a.qualname.get(), &size);
  if (qualname == nullptr) return Err{PyErr::fetch()};
  return "awaitable '" + std::string(qualname, static_cast<std::size_t>(size)) + "' " + what;
}

bool same_driver(const AwaitableDriver& a, const AwaitableDriver& b) {
  return a.loop.get() == b.loop.get() && a.task.get() == b.task.get();
}

// One driver at a time, as the interpreter refuses to await a coroutine that is being awaited
// already. The task whose step left the awaitable waiting steps again once its future
// completes; a step by anyone else before that (the future pending, or done but not yet seen
// by that task) would take the wait or its result from under it, and the task would wait
// forever or find the awaitable finished. Such a step is refused. A driver whose loop was
// closed, or whose task has ended, will never step again: it holds nobody back, and another
// loop may take the awaitable over. The driver itself may go on once its future is done
// (completed, or cancelled with its task).
PyUnit refuse_second_driver(const AwaitableValue& a) {
  if (!a.driver) return {};
  const AwaitableDriver& first = *a.driver;
  const WakeRecord* record = a.record.get();
  const bool pending = record != nullptr && record->future && !record->completed &&
                       !SOLV_TRY(call_predicate(record->future.get(), names().done));
  if (!pending) {
    std::optional<AwaitableDriver> now = SOLV_TRY(running_driver());
    if (now && same_driver(*now, first)) return {};
  }
  if (SOLV_TRY(call_predicate(first.loop.get(), names().is_closed))) return {};
  if (!pending && first.task.get() != Py_None && SOLV_TRY(call_predicate(first.task.get(), names().done))) return {};
  return Err{PyErr::runtime_error(SOLV_TRY(naming(a, "is being awaited already")))};
}

// StopIteration carrying `value` as an instance, so that a tuple result is not taken apart
// into the exception's arguments.
PyErr stop_iteration(PyRef value) {
  PyObject* exc = PyObject_CallOneArg(PyExc_StopIteration, value.get());
  if (exc == nullptr) return PyErr::fetch();
  return PyErr::from_instance(PyRef::steal(exc));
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

// The operation must wait: hand the event loop something to wait on. A waker that already
// fired makes the step yield nothing, so that the task steps again at once.
PyResult<PyRef> suspend(AwaitableValue& a, PyObject* self) {
  WakeRecord& record = *a.record;
  if (record.state.load(std::memory_order_acquire) == WakeRecord::State::Woken) {
    a.driver = SOLV_TRY(running_driver());
    return PyRef::borrow(Py_None);
  }
  PyRef loop = SOLV_TRY(running_loop());
  a.driver = SOLV_TRY(driver_in(loop));
  PyRef future = SOLV_TRY(new_ref(PyObject_CallMethodNoArgs(loop.get(), names().create_future)));
  // asyncio's Task only accepts a yielded future that says it is blocking on it.
  SOLV_PY_CHECK(status(PyObject_SetAttr(future.get(), names().blocking, Py_True)));
  // Each wait takes the wake-up path of the loop running this step: an awaitable that waited
  // in one loop may go on in another once the first has closed.
  if (auto known = record.wakeups.lock(); !known || !known->is_for(loop.get()))
    record.wakeups = SOLV_TRY(LoopWakeups::of(loop.get()));
  record.loop = std::move(loop);
  record.future = future;
  record.awaitable = self;
  // The calls above run Python code (a loop's create_future, a collection's finalisers), and
  // between bytecodes the interpreter lock can pass to a waker's thread, which then finds
  // the record empty and marks it Woken. The record becomes Waiting only if that has not
  // happened, in one step with publishing the fields above.
  auto expected = WakeRecord::State::Empty;
  if (!record.state.compare_exchange_strong(expected, WakeRecord::State::Waiting, std::memory_order_acq_rel)) {
    record.loop.reset();
    record.future.reset();
    record.awaitable = nullptr;
    return PyRef::borrow(Py_None);
  }
  return future;
}

// Every waker of one step wakes that step's record.
class RecordWakers final : public WakerSource {
 public:
  explicit RecordWakers(std::shared_ptr<WakeRecord> record) : record_(std::move(record)) {}
  Waker make() override {
    return Waker([record = record_] { WakeRecord::wake(record); });
  }

 private:
  std::shared_ptr<WakeRecord> record_;
};

// What a step gives: something to wait on (a future, or None to step again at once), or the
// operation's result.
struct Stepped {
  PyRef value;
  bool finished = false;
};

PyResult<Stepped> run_step(PyObject* self) {
  AwaitableValue::Taken ended;  // let go once the borrow below has ended
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow_mut(self));
  AwaitableValue& a = me.value();
  if (!a.op) return Err{reuse_error()};
  if (runtime::inherited(a.generation)) {
    ended = a.take();
    return Err{inherited_session_error()};
  }
  SOLV_PY_CHECK(refuse_second_driver(a));
  a.driver.reset();
  a.started = true;
  prepare_record(a);
  std::optional<PyResult<PyRef>> outcome;
  try {
    RecordWakers wakers(a.record);
    outcome = a.op->poll(wakers);
  } catch (...) {
    // A thread being ended (see ending_thread) runs nothing more.
    if (!ending_thread()) a.finish();
    throw;
  }
  if (!outcome) return Stepped{SOLV_TRY(suspend(a, self)), false};
  ended = a.take();
  if (!outcome->ok()) return Err{std::move(*outcome).error()};
  return Stepped{std::move(*outcome).value(), true};
}

PyResult<PyRef> step(PyObject* self) {
  Stepped s = SOLV_TRY(run_step(self));
  if (s.finished) return Err{stop_iteration(std::move(s.value))};
  return std::move(s.value);
}

// The send slot, through which asyncio's Task drives an awaitable it wraps directly: a
// finished step hands its result over as it is, without a StopIteration made and unpacked
// for every call. Like the other entries (see trampoline.hpp), it lets the end of the thread
// through.
PySendResult send_slot(PyObject* self, PyObject*, PyObject** result) {
  *result = nullptr;
  try {
    PyResult<Stepped> s = run_step(self);
    if (!s.ok()) {
      std::move(s).error().restore();
      return PYGEN_ERROR;
    }
    *result = s.value().value.release();
    return s.value().finished ? PYGEN_RETURN : PYGEN_NEXT;
  } catch (...) {
    if (ending_thread()) throw;
    detail::raise_current_cpp_exception();
    return PYGEN_ERROR;
  }
}

PyResult<PyRef> send(PyObject* self, PyObject*) { return step(self); }

PyResult<PyRef> throw_(PyObject* self, PyObject* exc) {
  // Something that is no exception is refused before anything changes, as a coroutine does.
  const bool instance = PyExceptionInstance_Check(exc);
  if (!instance && !PyExceptionClass_Check(exc))
    return Err{PyErr::type_error("exceptions must derive from BaseException")};
  AwaitableValue::Taken ended;
  {
    auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow_mut(self));
    if (!me->op) return Err{reuse_error()};
    // Never refused: whoever throws means to end the call (a driver of its own, or a wrapper
    // passing an exception in while the wait is out), and the exception must reach it.
    ended = me->take();
  }
  SOLV_PY_CHECK(ended.wake_and_release());
  if (instance) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  } else {
    PyErr_SetNone(exc);
  }
  return Err{PyErr::fetch()};
}

// Ends the call as a throw does, without an exception: a task waiting on it steps again at
// once and finds the awaitable finished, instead of waiting for a wake-up that never comes.
// From any thread: the awaitable is finished before the task is woken.
PyResult<PyRef> close(PyObject* self) {
  AwaitableValue::Taken ended;
  {
    auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow_mut(self));
    ended = me->take();
  }
  SOLV_PY_CHECK(ended.wake_and_release());
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> self_iter(PyObject* self) { return PyRef::borrow(self); }

// warnings.warn, which unlike the C API's warning calls takes the object a warning is about;
// null (no error set) when it cannot be had. Nothing is imported once the interpreter has
// begun to finalise.
PyRef warnings_warn() {
  PyRef module = PyRef::steal(interpreter_running() ? PyImport_Import(names().warnings)
                                                    : PyImport_GetModule(names().warnings));
  PyRef warn = module ? PyRef::steal(PyObject_GetAttr(module.get(), names().warn)) : PyRef();
  if (!warn) PyErr_Clear();
  return warn;
}

// Warns that `self` was never awaited, with `self` as the warning's source, as the interpreter
// does for its own coroutines: under tracemalloc the message then shows where the awaitable
// was made, and otherwise how to see that. Returns -1 with the error set when the warning was
// turned into an error.
int warn_unawaited(PyObject* self, PyObject* qualname) {
  PyRef warn = warnings_warn();
  if (!warn) return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "awaitable '%U' was never awaited", qualname);
  PyRef message = PyRef::steal(PyUnicode_FromFormat("awaitable '%U' was never awaited", qualname));
  if (!message) return -1;
  PyRef args = PyRef::steal(Py_BuildValue("(OOi)", message.get(), PyExc_RuntimeWarning, 1));
  PyRef kwargs = PyRef::steal(Py_BuildValue("{sO}", "source", self));
  if (!args || !kwargs) return -1;
  PyRef done = PyRef::steal(PyObject_Call(warn.get(), args.get(), kwargs.get()));
  return done ? 0 : -1;
}

// Freeing an awaitable that no step ever ran: its call never happened, most likely for a
// forgotten `await`, which would otherwise pass unnoticed (a training loop that skips every
// step and "finishes"). It is said as the interpreter says it of its own coroutines, through
// the warnings machinery, so filters apply; a filter that makes it an error sends it to the
// unraisable-exception hook, since a finaliser cannot raise. An awaitable that was started,
// finished, or closed (throw and close finish it) says nothing, and so does one a forked
// child inherited: its call was the parent's to make.
void warn_never_awaited(PyObject* self) {
  guard_unraisable(self, [&] {
    const AwaitableValue& a = PyClass<AwaitableClass>::object(self)->value;
    if (!a.op || a.started || !a.qualname || runtime::inherited(a.generation)) return;
    // A finaliser runs wherever the last reference goes, maybe while an exception is on its
    // way: it is kept aside and put back.
    std::optional<PyErr> raised;
    if (PyErr_Occurred() != nullptr) raised = PyErr::fetch();
    if (warn_unawaited(self, a.qualname.get()) < 0) PyErr_WriteUnraisable(self);
    if (raised) std::move(*raised).restore();
  });
}

PyResult<PyRef> get_name(PyObject* self) {
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow(self));
  return me->name;
}

PyResult<PyRef> get_qualname(PyObject* self) {
  auto me = SOLV_TRY(PyClass<AwaitableClass>::borrow(self));
  return me->qualname;
}

PyMethodDef g_methods[] = {
    method_def<decl::kAwaitableSend, send>(),
    method_def<decl::kAwaitableThrow, throw_>(),
    method_def<decl::kAwaitableClose, close>(),
    kMethodsEnd,
};

PyGetSetDef g_getset[] = {
    {"__name__", getter_entry<get_name>, nullptr, nullptr, nullptr},
    {"__qualname__", getter_entry<get_qualname>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot g_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(unary_entry<self_iter>)},
    {Py_am_send, reinterpret_cast<void*>(send_slot)},
    {Py_tp_iter, reinterpret_cast<void*>(unary_entry<self_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(unary_entry<step>)},
    {Py_tp_finalize, reinterpret_cast<void*>(warn_never_awaited)},
};

}  // namespace

WakeRecord::~WakeRecord() {
  if (!loop && !future) return;
  // Normally emptied by the awaitable under the lock; a last reference dropped elsewhere must
  // take the lock to let go of Python objects, unless the interpreter is going away (see
  // wake_fence.hpp).
  WakePass pass;
  if (!pass) {
    (void)loop.release();
    (void)future.release();
    return;
  }
  GilHold gil;
  reset();
}

void WakeRecord::reset() {
  awaitable = nullptr;
  loop.reset();
  future.reset();
  completed = false;
  state.store(State::Empty, std::memory_order_release);
}

void WakeRecord::wake(const std::shared_ptr<WakeRecord>& record) noexcept {
  auto s = record->state.load(std::memory_order_acquire);
  for (;;) {
    switch (s) {
      case State::Empty:
        if (record->state.compare_exchange_weak(s, State::Woken, std::memory_order_acq_rel)) return;
        break;
      case State::Waiting:
        if (record->state.compare_exchange_weak(s, State::Posted, std::memory_order_acq_rel)) {
          // Gone only with the loop, which then runs nothing more.
          if (auto wakeups = record->wakeups.lock()) wakeups->post(record);
          return;
        }
        break;
      case State::Woken:
      case State::Posted:
        return;
    }
  }
}

AwaitableValue::~AwaitableValue() { finish(); }

AwaitableValue::Taken AwaitableValue::take() {
  Taken taken;
  taken.op_ = std::exchange(op, std::nullopt);
  taken.record_ = std::move(record);
  taken.driver_ = std::exchange(driver, std::nullopt);
  taken.inherited_ = runtime::inherited(generation);
  return taken;
}

void AwaitableValue::finish() { take().release(); }

void AwaitableValue::Taken::release() {
  if (op_ && inherited_) runtime::abandon(std::move(*op_));
  op_.reset();
  driver_.reset();
  if (record_) {
    record_->reset();
    record_.reset();
  }
}

PyUnit AwaitableValue::Taken::wake_and_release() {
  // The future is completed through a call of its own, which the loop's queue holds, rather
  // than through the loop's wake-ups: a record posted there that nobody traverses any more
  // would keep the future, and with it the loop, alive for as long as the loop does not run.
  // The record is emptied, so that a completion of its batch passes it over. A forked child
  // leaves its parent's loop alone: the loop's wake-up descriptor is shared with the parent.
  PyUnit woken;
  if (!inherited_ && record_ && record_->future)
    woken = complete_soon(record_->loop.get(), record_->future.get());
  release();
  return woken;
}

int AwaitableValue::traverse(visitproc visit, void* arg) const {
  if (op) {
    if (int r = op->traverse(visit, arg)) return r;
  }
  // A reply may complete that future while a collection that found it garbage is under way:
  // the completion then leaves it alone (see loop_wakeups.hpp).
  if (record) {
    Py_VISIT(record->loop.get());
    Py_VISIT(record->future.get());
  }
  if (driver) {
    Py_VISIT(driver->loop.get());
    Py_VISIT(driver->task.get());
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

namespace {

// The name and qualified name of the awaitables of one method, made at its first call and
// kept for the process (a recipe may make millions of calls; the texts never change).
struct AwaitableNames {
  PyObject* name;
  PyObject* qualname;
};

PyResult<AwaitableNames> awaitable_names(const char* name, const char* qualname_prefix) {
  static std::unordered_map<std::string, AwaitableNames> made;  // touched under the interpreter lock
  std::string key = qualname_prefix != nullptr ? std::string(qualname_prefix) + "." + name : std::string(name);
  if (auto it = made.find(key); it != made.end()) return it->second;
  PyRef n = PyRef::steal(intern(name));
  PyRef q = qualname_prefix != nullptr ? SOLV_TRY(new_ref(PyUnicode_FromString(key.c_str()))) : n;
  AwaitableNames names{n.release(), q.release()};
  made.emplace(std::move(key), names);
  return names;
}

}  // namespace

PyResult<PyRef> make_awaitable(PyOp op, const char* name, const char* qualname_prefix) {
  AwaitableNames names = SOLV_TRY(awaitable_names(name, qualname_prefix));
  AwaitableValue v;
  v.op.emplace(std::move(op));
  v.name = PyRef::borrow(names.name);
  v.qualname = PyRef::borrow(names.qualname);
  v.generation = runtime::process_generation();
  return PyClass<AwaitableClass>::create(std::move(v));
}

}  // namespace solvane::py
