// The Python callables of the module function get_client, the client class and the awaitable
// objects, each declared once (see python/callable_decl.hpp); the method tables, the argument
// binding and the type-stub records take their names and parameters from here.
#pragma once

#include "python/callable_decl.hpp"

namespace solvane::py::decl {

inline constexpr auto kGetClient = function(
    "get_client", {"addr", "num_gpus", optional("api_key"), optional("use_case"), optional("compute_pool"),
                   optional("default_headers")});

// SolvaneClient.model is declared with the builder it makes (model/method_decls.hpp).
inline constexpr auto kClientClose = method("SolvaneClient", "close");
inline constexpr auto kClientEnter = method("SolvaneClient", "__enter__");
inline constexpr auto kClientExit = method("SolvaneClient", "__exit__", {"_exc_type", "_exc_value", "_traceback"});
inline constexpr auto kClientSessionId = method("SolvaneClient", "session_id");
inline constexpr auto kGetGraderConfig = method("SolvaneClient", "get_grader_config", {"grader_key"});

inline constexpr auto kAwaitableSend = method("Awaitable", "send", {"_value"});
inline constexpr auto kAwaitableThrow = method("Awaitable", "throw", {"exc"});
inline constexpr auto kAwaitableClose = method("Awaitable", "close");

}  // namespace solvane::py::decl
