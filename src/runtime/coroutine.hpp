// Asio's C++20 coroutine support, as every coroutine of the core includes it.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 reports Asio's coroutine frames, which come from the frame's own operator new
// and go back to its matching operator delete through a recycling allocator, as a
// new/delete mismatch (a known false positive). Silenced for the files that define
// coroutines, and only there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
