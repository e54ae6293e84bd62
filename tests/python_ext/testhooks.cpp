// _solvane_testhooks: a test-only extension over the same glue as brevanto_solvane, giving the
// Python tests what the module itself does not expose: an awaitable source that a test opens
// from any thread, argument-binding probes, and raisers for the module's error mapping.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "python/args.hpp"
#include "python/awaitable.hpp"
#include "logging/propagators.hpp"
#include "logging/subscriber.hpp"
#include "python/class_support.hpp"
#include "python/one_time_setup.hpp"
#include "runtime/log.hpp"
#include "python/py_json.hpp"
#include "python/recipe_error.hpp"
#include "python/trampoline.hpp"

namespace solvane::py::testhooks {

PyUnit add_thread_hooks(PyObject* module);  // thread_hooks.cpp

namespace {

// --- Gate: a one-shot value that wakes whoever waits on it -----------------------------------

struct GateState {
  std::mutex mutex;
  std::optional<long> value;
  std::vector<Waker> wakers;
  int polls = 0;

  int wakers_per_poll = 1;

  // Leaves `wakers_per_poll` wakers of the polling operation, so that opening the gate wakes
  // it that many times.
  std::optional<long> poll(WakerSource& source) {
    std::lock_guard lock(mutex);
    ++polls;
    if (value) return value;
    for (int i = 0; i < wakers_per_poll; ++i) wakers.push_back(source.make());
    return std::nullopt;
  }
  // Sets the value and fires every registered waker, outside the lock.
  void open(long v) {
    std::vector<Waker> to_wake;
    {
      std::lock_guard lock(mutex);
      value = v;
      to_wake.swap(wakers);
    }
    for (auto& w : to_wake) w.wake();
  }
};

// A pollable view of a gate shared with the test.
struct GateWait {
  std::shared_ptr<GateState> state;
  std::optional<long> poll(WakerSource& source) { return state->poll(source); }
};

struct GateClass {
  using Value = std::shared_ptr<GateState>;
  static constexpr const char* kName = "Gate";
  static ClassSpec spec();
};

// Gate(wakers=1): each pending poll leaves `wakers` wakers.
PyResult<PyRef> gate_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"wakers", false}};
  static constexpr Signature sig{"Gate.__new__", params};
  Bound b = SOLV_TRY(bind(sig, args, kwargs));
  auto state = std::make_shared<GateState>();
  state->wakers_per_poll = static_cast<int>(SOLV_TRY(extract<std::optional<std::int64_t>>(sig, b, 0)).value_or(1));
  return PyClass<GateClass>::create_of_type(std::move(state), type);
}

PyOp wait_op(Borrowed<GateClass> self, bool exclusive_marker) {
  (void)exclusive_marker;
  GateWait w{self.value()};
  long v = co_await w;
  co_return PyResult<PyRef>(PyRef::steal(PyLong_FromLong(v)));
}

// wait(): waits for the gate, keeping it in shared use.
PyResult<PyRef> gate_wait(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GateClass>::borrow_owned(self));
  return make_awaitable(wait_op(std::move(me), false), "wait", "Gate");
}

// hold(): the same, in exclusive use (as the spawn futures' awaitables do).
PyResult<PyRef> gate_hold(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GateClass>::borrow_owned_mut(self));
  return make_awaitable(wait_op(std::move(me), true), "hold", "Gate");
}

PyOp then_op(Borrowed<GateClass> first, Borrowed<GateClass> second) {
  GateWait a{first.value()};
  long x = co_await a;
  GateWait b{second.value()};
  long y = co_await b;
  co_return new_ref(Py_BuildValue("(ll)", x, y));
}

// then(other): waits for this gate, then for `other` (an operation that waits twice), and
// gives both values; both gates in shared use.
PyResult<PyRef> gate_then(PyObject* self, PyObject* other) {
  auto me = SOLV_TRY(PyClass<GateClass>::borrow_owned(self));
  auto next = SOLV_TRY(PyClass<GateClass>::borrow_owned(other));
  return make_awaitable(then_op(std::move(me), std::move(next)), "then", "Gate");
}

// open(value, delay=0.0): sets the value; with a delay, from a new thread.
PyResult<PyRef> gate_open(PyObject* self, const FastArgs& call) {
  static constexpr Param params[] = {{"value", true}, {"delay", false}};
  static constexpr Signature sig{"Gate.open", params};
  Bound b = SOLV_TRY(bind(sig, call));
  long value = static_cast<long>(SOLV_TRY(extract<std::int64_t>(sig, b, 0)));
  double delay = SOLV_TRY(extract<std::optional<double>>(sig, b, 1)).value_or(0.0);
  auto me = SOLV_TRY(PyClass<GateClass>::borrow(self));
  std::shared_ptr<GateState> state = me.value();
  if (delay <= 0.0) {
    state->open(value);
  } else {
    std::thread([state, value, delay] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      state->open(value);
    }).detach();
  }
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> gate_waiters(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GateClass>::borrow(self));
  std::lock_guard lock(me.value()->mutex);
  return new_ref(PyLong_FromSize_t(me.value()->wakers.size()));
}

PyResult<PyRef> gate_polls(PyObject* self) {
  auto me = SOLV_TRY(PyClass<GateClass>::borrow(self));
  std::lock_guard lock(me.value()->mutex);
  return new_ref(PyLong_FromLong(me.value()->polls));
}

PyMethodDef g_gate_methods[] = {
    noargs_method<gate_wait>("wait", "wait($self)\n--\n\n"),
    noargs_method<gate_hold>("hold", "hold($self)\n--\n\n"),
    onearg_method<gate_then>("then", "then($self, other)\n--\n\n"),
    fastcall_method<gate_open>("open", "open($self, value, delay=0.0)\n--\n\n"),
    noargs_method<gate_waiters>("waiters", "waiters($self)\n--\n\n"),
    noargs_method<gate_polls>("polls", "polls($self)\n--\n\n"),
    kMethodsEnd,
};

ClassSpec GateClass::spec() {
  ClassSpec s;
  s.doc = "Gate(wakers=1)\n--\n\n";
  s.methods = g_gate_methods;
  s.constructor = new_entry<gate_new>;
  return s;
}

// --- awaitables that finish without waiting --------------------------------------------------

PyOp ready_op(PyRef value) { co_return PyResult<PyRef>(std::move(value)); }

PyOp failing_op(std::string message) { co_return PyResult<PyRef>(Err{PyErr::value_error(std::move(message))}); }

PyOp faulting_op() {
  throw InternalFault("test fault");
  co_return PyResult<PyRef>(PyRef());
}

// ready(value): an awaitable of a module function ending at its first step with `value`.
PyResult<PyRef> ready(PyObject*, PyObject* value) { return make_awaitable(ready_op(PyRef::borrow(value)), "ready", nullptr); }
PyResult<PyRef> failing(PyObject*, PyObject* message) {
  std::string m = SOLV_TRY(FromPy<std::string>::convert(message));
  return make_awaitable(failing_op(std::move(m)), "failing", nullptr);
}
PyResult<PyRef> faulting(PyObject*) { return make_awaitable(faulting_op(), "faulting", nullptr); }

// --- argument-binding probes -------------------------------------------------------------------

// Returns the bound values as a tuple (None for parameters not given) and the surplus keywords.
PyResult<PyRef> bound_tuple(const Signature& sig, const Bound& b) {
  PyRef t = SOLV_TRY(new_ref(PyTuple_New(static_cast<Py_ssize_t>(sig.params.size()) + (sig.var_keywords ? 1 : 0))));
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    PyObject* v = b[i] != nullptr ? b[i] : Py_None;
    PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), Py_NewRef(v));
  }
  if (sig.var_keywords) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(sig.params.size()), Py_NewRef(b.var_keywords.get()));
  return t;
}

// probe(a, b, c=None, d=None)
PyResult<PyRef> probe(PyObject*, const FastArgs& call) {
  static constexpr Param params[] = {{"a", true}, {"b", true}, {"c", false}, {"d", false}};
  static constexpr Signature sig{"probe", params};
  Bound b = SOLV_TRY(bind(sig, call));
  return bound_tuple(sig, b);
}

// probe_required(a, b, c)
PyResult<PyRef> probe_required(PyObject*, const FastArgs& call) {
  static constexpr Param params[] = {{"a", true}, {"b", true}, {"c", true}};
  static constexpr Signature sig{"probe_required", params};
  Bound b = SOLV_TRY(bind(sig, call));
  return bound_tuple(sig, b);
}

// probe_kwargs(a, **rest), through the tuple-and-dict convention.
PyResult<PyRef> probe_kwargs(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Param params[] = {{"a", true}};
  static constexpr Signature sig{"probe_kwargs", params, true};
  Bound b = SOLV_TRY(bind(sig, args, kwargs));
  return bound_tuple(sig, b);
}

// probe_types(text, count, maybe=None, headers=None): converts each and returns them.
PyResult<PyRef> probe_types(PyObject*, const FastArgs& call) {
  static constexpr Param params[] = {{"text", true}, {"count", true}, {"maybe", false}, {"headers", false}};
  static constexpr Signature sig{"probe_types", params};
  Bound b = SOLV_TRY(bind(sig, call));
  std::string text = SOLV_TRY(extract<std::string>(sig, b, 0));
  std::uint64_t count = SOLV_TRY(extract<std::uint64_t>(sig, b, 1));
  auto maybe = SOLV_TRY(extract<std::optional<std::string>>(sig, b, 2));
  auto headers = SOLV_TRY((extract<std::optional<std::map<std::string, std::string>>>(sig, b, 3)));
  PyRef h = PyRef::borrow(Py_None);
  if (headers) {
    h = SOLV_TRY(new_ref(PyDict_New()));
    for (const auto& [k, v] : *headers) {
      PyRef vv = SOLV_TRY(new_ref(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))));
      SOLV_PY_CHECK(status(PyDict_SetItemString(h.get(), k.c_str(), vv.get())));
    }
  }
  PyRef m = maybe ? PyRef::steal(PyUnicode_FromString(maybe->c_str())) : PyRef::borrow(Py_None);
  return new_ref(Py_BuildValue("(s#KOO)", text.data(), static_cast<Py_ssize_t>(text.size()),
                               static_cast<unsigned long long>(count), m.get(), h.get()));
}

// probe_tokens(tokens) and probe_floats(values): a sequence argument of unsigned 32-bit
// integers or of single-precision floats, converted and handed back as a list.
PyResult<PyRef> number_item(std::uint32_t v) { return new_ref(PyLong_FromUnsignedLong(v)); }
PyResult<PyRef> number_item(float v) { return new_ref(PyFloat_FromDouble(v)); }

template <class T, const Signature& sig>
PyResult<PyRef> probe_numbers(PyObject*, const FastArgs& call) {
  Bound b = SOLV_TRY(bind(sig, call));
  const auto values = SOLV_TRY(extract<std::vector<T>>(sig, b, 0));
  PyRef list = SOLV_TRY(new_ref(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), SOLV_TRY(number_item(values[i])).release());
  return list;
}
constexpr Param kTokensParams[] = {{"tokens", true}};
constexpr Signature kProbeTokens{"probe_tokens", kTokensParams};
constexpr Param kValuesParams[] = {{"values", true}};
constexpr Signature kProbeFloats{"probe_floats", kValuesParams};

// probe_gate(gate): the class check of an argument of one of the module's classes.
PyResult<PyRef> probe_gate(PyObject*, const FastArgs& call) {
  static constexpr Param params[] = {{"gate", true}};
  static constexpr Signature sig{"probe_gate", params};
  Bound b = SOLV_TRY(bind(sig, call));
  auto g = PyClass<GateClass>::borrow(b[0]);
  if (!g.ok()) return Err{argument_error("gate", std::move(g).error())};
  return PyRef::borrow(Py_True);
}

// --- the module's error mapping ------------------------------------------------------------

// The RecipeError of `kind` ("receive_closed", "quillmar" and "client" with a text,
// "worker" with a list of texts, "connection_closed", "mismatch" with (client, server),
// "refused" (a 401 without headers or body), "empty_thread", "non_string_fragment", "http" with a text or bytes,
// "python" with an exception instance, "json" with (message, line, column)).
PyResult<RecipeError> recipe_error(const FastArgs& call, const char* callable) {
  static constexpr Param params[] = {{"kind", true}, {"payload", false}};
  const Signature sig{callable, params};
  Bound b = SOLV_TRY(bind(sig, call));
  std::string kind = SOLV_TRY(extract<std::string>(sig, b, 0));
  PyObject* payload = b[1];
  using connection::ConnectError;
  using connection::RequestError;
  if (kind == "receive_closed") return RecipeError::client(RequestError::receive_closed());
  if (kind == "quillmar") return RecipeError::client(RequestError::quillmar(SOLV_TRY(FromPy<std::string>::convert(payload))));
  if (kind == "client") return RecipeError::client(RequestError::client(SOLV_TRY(FromPy<std::string>::convert(payload))));
  if (kind == "worker") {
    protocol::WorkerError w;
    PyRef it = SOLV_TRY(new_ref(PyObject_GetIter(payload)));
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      w.msg.push_back(SOLV_TRY(FromPy<std::string>::convert(item.get())));
      w.status.push_back(1);
    }
    if (PyErr_Occurred()) return Err{PyErr::fetch()};
    auto r = unit_result_from_worker_error(std::move(w));
    return RecipeError::client(std::move(r).error());
  }
  if (kind == "connection_closed") return recipe_error_from_connect_error(ConnectError(ConnectError::Variant(ConnectError::ConnectionClosed{})));
  if (kind == "mismatch") {
    const char *client = nullptr, *server = nullptr;
    if (!PyArg_ParseTuple(payload, "ss", &client, &server)) return Err{PyErr::fetch()};
    return recipe_error_from_connect_error(ConnectError(ConnectError::Variant(ConnectError::ProtocolVersionMismatch{client, server})));
  }
  if (kind == "refused") {
    connection::HttpRefusal refusal{401, "HTTP/1.1", {}, std::nullopt, {}};
    return recipe_error_from_connect_error(
        connection::SocketError(connection::WsError::refused(std::move(refusal))));
  }
  if (kind == "empty_thread") return RecipeError::empty_thread();
  if (kind == "non_string_fragment") return RecipeError::non_string_fragment();
  if (kind == "http" && payload != nullptr && PyBytes_Check(payload))  // raw bytes, not always UTF-8
    return RecipeError::http(std::string(PyBytes_AS_STRING(payload), static_cast<std::size_t>(PyBytes_GET_SIZE(payload))));
  if (kind == "http") return RecipeError::http(SOLV_TRY(FromPy<std::string>::convert(payload)));
  if (kind == "python") return RecipeError::python(PyErr::from_instance(PyRef::borrow(payload)));
  if (kind == "json") {
    const char* message = nullptr;
    Py_ssize_t line = 0, column = 0;
    if (!PyArg_ParseTuple(payload, "snn", &message, &line, &column)) return Err{PyErr::fetch()};
    return RecipeError::json(codec::JsonError{message, static_cast<std::size_t>(line), static_cast<std::size_t>(column)});
  }
  return Err{PyErr::value_error("unknown kind " + kind)};
}

// raise_recipe_error(kind, payload=None): raises it as the module's exception.
PyResult<PyRef> raise_recipe_error(PyObject*, const FastArgs& call) {
  RecipeError err = SOLV_TRY(recipe_error(call, "raise_recipe_error"));
  return Err{recipe_error_into_py_err(std::move(err))};
}

// recipe_error_debug(kind, payload=None): its debug form.
PyResult<PyRef> recipe_error_debug(PyObject*, const FastArgs& call) {
  RecipeError err = SOLV_TRY(recipe_error(call, "recipe_error_debug"));
  std::string text = debug(err);
  return new_ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// refusal_text(status, version, headers, body): the text of a refused upgrade; headers are
// (name, value) pairs of bytes, body bytes or None.
PyResult<PyRef> refusal(PyObject*, PyObject* args, PyObject*) {
  HttpRefusal r;
  unsigned short status = 0;
  const char* version = nullptr;
  PyObject* headers = nullptr;
  PyObject* body = nullptr;
  if (!PyArg_ParseTuple(args, "HsOO", &status, &version, &headers, &body)) return Err{PyErr::fetch()};
  r.status = status;
  r.version = version;
  PyRef it = SOLV_TRY(new_ref(PyObject_GetIter(headers)));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    const char *name = nullptr, *value = nullptr;
    Py_ssize_t nlen = 0, vlen = 0;
    if (!PyArg_ParseTuple(item.get(), "y#y#", &name, &nlen, &value, &vlen)) return Err{PyErr::fetch()};
    r.headers.emplace_back(std::string(name, static_cast<std::size_t>(nlen)),
                           std::string(value, static_cast<std::size_t>(vlen)));
  }
  if (PyErr_Occurred()) return Err{PyErr::fetch()};
  if (body != Py_None) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(body, &data, &len) < 0) return Err{PyErr::fetch()};
    r.body = std::string(data, static_cast<std::size_t>(len));
  }
  std::string text = refusal_text(r);
  return new_ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// py_to_json(obj): the compact JSON text of what py_to_json_value makes of obj.
PyResult<PyRef> py_to_json(PyObject*, PyObject* obj) {
  codec::JsonValue v = SOLV_TRY(py_to_json_value(obj));
  const std::string text = v.to_compact();
  return new_ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// --- one-time set-up and logging -------------------------------------------------------------

PyResult<PyRef> one_time_setup(PyObject*) {
  ensure_one_time_setup();
  return PyRef::borrow(Py_None);
}

// preinstall_subscriber(): takes the global subscriber's place, so that the set-up fails.
PyResult<PyRef> preinstall_subscriber(PyObject*) {
  std::string complaints;
  logging::install_global_subscriber(
      std::make_shared<logging::LineSubscriber>(logging::Filter::parse_lossy("off", complaints), false));
  return PyRef::borrow(Py_None);
}

// installed_propagators(): the names of the installed trace-context propagators, in order.
PyResult<PyRef> installed_propagators(PyObject*) {
  PyRef out = SOLV_TRY(new_ref(PyList_New(0)));
  for (logging::Propagator p : logging::installed_propagators()) {
    PyRef name = SOLV_TRY(new_ref(PyUnicode_FromString(p == logging::Propagator::TraceContext ? "tracecontext" : "baggage")));
    SOLV_PY_CHECK(status(PyList_Append(out.get(), name.get())));
  }
  return out;
}

// emit(level, target, message, fields=()): one log event (level 1 = ERROR ... 5 = TRACE);
// fields are (name, value) pairs of str.
PyResult<PyRef> emit(PyObject*, PyObject* args, PyObject*) {
  int level = 0;
  const char *target = nullptr, *message = nullptr;
  PyObject* fields = nullptr;
  if (!PyArg_ParseTuple(args, "iss|O", &level, &target, &message, &fields)) return Err{PyErr::fetch()};
  std::vector<std::pair<std::string, std::string>> owned;
  if (fields != nullptr) {
    PyRef it = SOLV_TRY(new_ref(PyObject_GetIter(fields)));
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      const char *name = nullptr, *value = nullptr;
      if (!PyArg_ParseTuple(item.get(), "ss", &name, &value)) return Err{PyErr::fetch()};
      owned.emplace_back(name, value);
    }
    if (PyErr_Occurred()) return Err{PyErr::fetch()};
  }
  std::vector<log::Field> f;
  for (const auto& [n, v] : owned) f.push_back({n, v});
  const auto lvl = static_cast<log::Level>(level);
  if (log::enabled(lvl, target)) {
    // log::write takes its fields as an initializer list: up to two here.
    switch (f.size()) {
      case 0: log::write(lvl, target, message); break;
      case 1: log::write(lvl, target, message, {f[0]}); break;
      default: log::write(lvl, target, message, {f[0], f[1]}); break;
    }
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef g_functions[] = {
    noargs_method<one_time_setup>("one_time_setup", nullptr),
    noargs_method<preinstall_subscriber>("preinstall_subscriber", nullptr),
    noargs_method<installed_propagators>("installed_propagators", nullptr),
    varargs_method<emit>("emit", nullptr),
    fastcall_method<raise_recipe_error>("raise_recipe_error", nullptr),
    fastcall_method<recipe_error_debug>("recipe_error_debug", nullptr),
    varargs_method<refusal>("refusal_text", nullptr),
    onearg_method<ready>("ready", nullptr),
    onearg_method<failing>("failing", nullptr),
    noargs_method<faulting>("faulting", nullptr),
    fastcall_method<probe>("probe", nullptr),
    fastcall_method<probe_required>("probe_required", nullptr),
    varargs_method<probe_kwargs>("probe_kwargs", nullptr),
    fastcall_method<probe_types>("probe_types", nullptr),
    fastcall_method<probe_gate>("probe_gate", nullptr),
    fastcall_method<probe_numbers<std::uint32_t, kProbeTokens>>("probe_tokens", nullptr),
    fastcall_method<probe_numbers<float, kProbeFloats>>("probe_floats", nullptr),
    onearg_method<py_to_json>("py_to_json", nullptr),
    kMethodsEnd,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "_solvane_testhooks", nullptr, -1, g_functions,
                     nullptr, nullptr, nullptr, nullptr};

PyResult<PyRef> init() {
  PyRef m = SOLV_TRY(new_ref(PyModule_Create(&g_def)));
  PyTypeObject* gate = SOLV_TRY(PyClass<GateClass>::type());
  SOLV_PY_CHECK(status(PyModule_AddObjectRef(m.get(), "Gate", reinterpret_cast<PyObject*>(gate))));
  SOLV_PY_CHECK(add_thread_hooks(m.get()));
  return m;
}

}  // namespace
}  // namespace solvane::py::testhooks

PyMODINIT_FUNC PyInit__solvane_testhooks() { return solvane::py::guard_object(solvane::py::testhooks::init); }
