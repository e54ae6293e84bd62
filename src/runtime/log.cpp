#include "runtime/log.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "runtime/fork.hpp"

namespace solvane::log {

namespace {

// The sink behind a mutex (held only to copy the pointer), with a flag that lets events
// skip the lock entirely while no sink is installed.
struct SinkCell {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
  std::atomic<bool> installed{false};

  void forked_child() {}
};

// Never destroyed: the runtimes' threads log until the process ends, and some of them (those
// of sessions still open when the interpreter exits) outlive the static destructors.
SinkCell& cell() { return runtime::process_static<SinkCell>(); }

std::shared_ptr<Sink> current_sink() {
  auto& c = cell();
  if (!c.installed.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lk(c.mutex);
  return c.sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_sink(std::shared_ptr<Sink> sink) {
  auto& c = cell();
  std::shared_ptr<Sink> previous;  // released after the lock: its destructor may log
  std::lock_guard lk(c.mutex);
  c.installed.store(sink != nullptr, std::memory_order_release);
  previous = std::exchange(c.sink, std::move(sink));
}

bool enabled(Level level, std::string_view target) {
  auto sink = current_sink();
  return sink && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto sink = current_sink();
  if (!sink || !sink->enabled(level, target)) return;
  sink->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace solvane::log
