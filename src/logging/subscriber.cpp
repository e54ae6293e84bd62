/*
 * Writes each event that passes the filter as one formatted line to an output function, standard
 * output by default, and installs one such subscriber as the global log sink.
 */
#include "logging/subscriber.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "logging/line_format.hpp"

namespace solvane::logging {

LineSubscriber::LineSubscriber(Filter filter, bool color, Output out)
    : filter_(std::move(filter)), color_(color), out_(out ? std::move(out) : Output(write_stdout)) {}

bool LineSubscriber::enabled(log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void LineSubscriber::write(const log::Event& event) {
  try {
    out_(format_line(event, utc_timestamp(), color_));
  } catch (...) {
    // A log line that cannot be made is dropped; the emitting operation goes on.
  }
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the rest is retried; an interrupted call is
    // repeated, and any other error gives up.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_stdout(std::string_view line) { write_all(STDOUT_FILENO, line); }

bool install_global_subscriber(std::shared_ptr<LineSubscriber> subscriber) {
  static std::atomic<bool> installed{false};
  // The exchange lets exactly one caller, even across threads, see false and install; every later
  // caller leaves the sink as it was.
  if (installed.exchange(true)) return false;
  log::set_sink(std::move(subscriber));
  return true;
}

}  // namespace solvane::logging
