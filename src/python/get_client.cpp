#include "python/get_client.hpp"

#include <map>

#include "logging/env.hpp"
#include "python/args.hpp"
#include "python/awaitable.hpp"
#include "python/last_thread.hpp"
#include "python/method_decls.hpp"
#include "python/one_time_setup.hpp"
#include "python/recipe_error.hpp"
#include "python/solvane_client.hpp"
#include "python/solvane_error.hpp"
#include "python/trampoline.hpp"

namespace solvane::py {
namespace {

// The converted arguments; the environment fills the gaps when the awaitable first runs.
struct ClientArgs {
  std::string addr;
  std::uint64_t num_gpus = 0;
  std::optional<std::string> api_key;
  std::optional<std::string> use_case;
  std::optional<std::string> compute_pool;
  std::optional<TextMapping> default_headers;
};

connection::ConnectOptions resolve_settings(ClientArgs args) {
  connection::ConnectOptions o;
  o.addr = std::move(args.addr);
  o.num_gpus = args.num_gpus;
  o.api_key = args.api_key ? std::move(args.api_key) : env::text("BREVANTO_API_KEY");
  o.use_case = args.use_case ? std::move(*args.use_case) : env::text("BREVANTO_USE_CASE").value_or("default");
  o.compute_pool =
      args.compute_pool ? std::move(*args.compute_pool) : env::text("BREVANTO_COMPUTE_POOL").value_or("default");
  std::map<std::string, std::string> headers =
      args.default_headers ? std::move(args.default_headers->entries) : std::map<std::string, std::string>{};
  if (auto token = env::text("CF_ACCESS_TOKEN")) headers.insert_or_assign("cf-access-token", std::move(*token));
  o.default_headers.emplace(headers.begin(), headers.end());
  return o;
}

// Once the interpreter's exit has stopped every runtime (daemon threads still run until
// finalisation), no session can be opened: the caller gets SolvaneError, which it can catch as
// any other failure. Any other refusal is a fault of the system. In a process that runs no
// interpreter exit, the runtimes stop with its last Python thread instead, which a runtime's
// start makes sure to see (see last_thread.hpp).
PyResult<SessionRuntime> build_runtime() {
  SOLV_PY_CHECK(watch_for_the_last_thread());
  auto rt = runtime::Runtime::create(runtime::RuntimeOptions{.workers = 3});
  if (!rt) {
    if (runtime::stopped_for_exit()) return Err{process_exiting_error()};
    throw InternalFault("unable to build the session runtime: " + rt.error());
  }
  return SessionRuntime(std::move(rt).value());
}

// The awaited steps: set-up, the session's runtime, the settings, then the connect task.
// Releasing the awaitable before the task ends releases the runtime, which aborts the task.
PyOp open_session(ClientArgs args) {
  ensure_one_time_setup();
  SessionRuntime rt = SOLV_CO_TRY(build_runtime());
  connection::ConnectOptions options = resolve_settings(std::move(args));
  std::string use_case = *options.use_case;
  auto task = rt->spawn([options = std::move(options), handle = rt->handle()](runtime::AbortSignal abort) mutable {
    return connection::ProtocolClient::connect(handle, std::move(abort), std::move(options));
  });
  auto join = task.wait();
  OnRuntime wait(*rt, join);
  auto ended = co_await wait;
  if (!ended) {
    // The exit stopped the runtime under the connect task.
    if (runtime::stopped_for_exit()) co_return Err{process_exiting_error()};
    throw InternalFault("unrecoverable join error");
  }
  auto connected = std::move(ended).value();
  if (!connected) {
    RecipeError err = recipe_error_from_connect_error(std::move(connected).error());
    rt.release();
    co_return Err{recipe_error_into_py_err(std::move(err))};
  }
  auto session = ClientShared::make(std::move(use_case), std::move(connected).value(), std::move(rt));
  co_return new_solvane_client_object(std::move(session));
}

PyResult<PyRef> get_client(PyObject*, const FastArgs& call) {
  constexpr const Signature& sig = signature<decl::kGetClient>();
  Bound b = SOLV_TRY(bind(sig, call));
  ClientArgs args;
  args.addr = SOLV_TRY(extract<std::string>(sig, b, 0));
  args.num_gpus = SOLV_TRY(extract<std::uint64_t>(sig, b, 1));
  args.api_key = SOLV_TRY(extract<std::optional<std::string>>(sig, b, 2));
  args.use_case = SOLV_TRY(extract<std::optional<std::string>>(sig, b, 3));
  args.compute_pool = SOLV_TRY(extract<std::optional<std::string>>(sig, b, 4));
  args.default_headers = SOLV_TRY(extract<std::optional<TextMapping>>(sig, b, 5));
  return make_awaitable(open_session(std::move(args)), "get_client", nullptr);
}

// Never freed: the function object refers to it for as long as it exists.
PyMethodDef g_get_client_def = function_def<decl::kGetClient, get_client>();

}  // namespace

PyResult<PyRef> new_get_client_function(PyObject* module) {
  PyRef name = SOLV_TRY(new_ref(PyModule_GetNameObject(module)));
  return new_ref(PyCFunction_NewEx(&g_get_client_def, module, name.get()));
}

}  // namespace solvane::py
