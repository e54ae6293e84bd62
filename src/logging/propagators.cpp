/*
 * Keeps the process-wide list of propagators behind a mutex; select_propagators picks them from a
 * selection text, and the setter and getter copy the list under the lock.
 */
#include "logging/propagators.hpp"

#include <mutex>

namespace solvane::logging {
namespace {
std::mutex g_mutex;
std::vector<Propagator>& installed() {
  static std::vector<Propagator> v;
  return v;
}
}  // namespace

std::vector<Propagator> select_propagators(std::string_view selection) {
  std::vector<Propagator> out;
  // The order is fixed, so "baggage,tracecontext" still gives TraceContext first.
  if (selection.find("tracecontext") != std::string_view::npos) out.push_back(Propagator::TraceContext);
  if (selection.find("baggage") != std::string_view::npos) out.push_back(Propagator::Baggage);
  return out;
}

void install_propagators(std::vector<Propagator> propagators) {
  std::lock_guard lock(g_mutex);
  installed() = std::move(propagators);
}

std::vector<Propagator> installed_propagators() {
  std::lock_guard lock(g_mutex);
  return installed();
}

}  // namespace solvane::logging
