// Errors of the channels: a receive that found the sending side gone, and a send that
// found the receiving side gone (the refused value travels back to the caller).
#pragma once

#include <string>
#include <utility>

namespace solvane::runtime {

struct RecvError {
  static constexpr const char* kDisplay = "channel closed";
  static constexpr const char* kDebug = "RecvError(())";
  friend bool operator==(RecvError, RecvError) { return true; }
};

template <class T>
struct SendError {
  T value;
  static constexpr const char* kDisplay = "channel closed";
  // The refused value is never shown: it may hold anything, secrets included.
  static constexpr const char* kDebug = "SendError { .. }";
};

}  // namespace solvane::runtime
