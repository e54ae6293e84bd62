// The process's one log subscriber: the filter and the line writer, installed as the sink of
// the core's log events. Each line reaches its output in one write, so lines written by
// different threads never mix.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "logging/filter.hpp"

namespace solvane::logging {

class LineSubscriber final : public log::Sink {
 public:
  // Lines go to `out` (by default one write(2) of the whole line to standard output).
  using Output = std::function<void(std::string_view line)>;
  LineSubscriber(Filter filter, bool color, Output out = {});

  bool enabled(log::Level level, std::string_view target) const override;
  void write(const log::Event& event) override;

 private:
  Filter filter_;
  bool color_;
  Output out_;
};

// Writes all of `text` to a file descriptor; failures are ignored (nobody to report them to).
void write_all(int fd, std::string_view text);
void write_stdout(std::string_view line);

// Installs `subscriber` as the process's global sink. False, changing nothing, when one was
// installed before.
bool install_global_subscriber(std::shared_ptr<LineSubscriber> subscriber);

}  // namespace solvane::logging
