/*
 * Tests turning one log event into a text line, along with the UTC timestamp, the line subscriber
 * and propagator selection. A line holds the timestamp, the level right-aligned to five
 * characters, the target, the message, then the fields as name=value. With colour on, ANSI codes
 * dim the timestamp, target and separators, colour the level and italicise field names. The
 * subscriber checks its filter and passes each whole line to its sink.
 */
#include "logging/line_format.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "logging/propagators.hpp"
#include "logging/subscriber.hpp"

namespace solvane::logging {
namespace {

// A fixed timestamp makes the expected lines exact.
constexpr const char* kTs = "2024-05-06T07:08:09.012345Z";

TEST(LogLine, PlainFormatPadsLevelAndJoinsFields) {
  const log::Field fields[] = {{"id", "3"}, {"error", "\"x\""}};
  struct Case {
    log::Level level;
    std::span<const log::Field> fields;
    const char* want;
  } cases[] = {
      {log::Level::Info, {}, "2024-05-06T07:08:09.012345Z  INFO korvu::client: hello\n"},
      {log::Level::Warn, {}, "2024-05-06T07:08:09.012345Z  WARN korvu::client: hello\n"},
      {log::Level::Error, fields, "2024-05-06T07:08:09.012345Z ERROR korvu::client: hello id=3 error=\"x\"\n"},
      {log::Level::Debug, {}, "2024-05-06T07:08:09.012345Z DEBUG korvu::client: hello\n"},
      {log::Level::Trace, {}, "2024-05-06T07:08:09.012345Z TRACE korvu::client: hello\n"},
  };
  // Levels are right-aligned to five characters, so INFO and WARN gain a leading space.
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(log::Event{c.level, "korvu::client", "hello", c.fields}, kTs, false), c.want);
  }
}

TEST(LogLine, ColourDimsTimestampAndTargetAndItalicisesFieldNames) {
  const log::Field fields[] = {{"id", "3"}};
  const std::string line = format_line(log::Event{log::Level::Info, "solvane::model", "m", fields}, kTs, true);
  EXPECT_EQ(line,
            "\x1b[2m2024-05-06T07:08:09.012345Z\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2msolvane::model\x1b[0m"
            "\x1b[2m:\x1b[0m m \x1b[3mid\x1b[0m\x1b[2m=\x1b[0m3\n");
}

TEST(LogLine, TimestampIsUtcWithMicroseconds) {
  // The pattern requires six fractional digits and a trailing Z.
  EXPECT_TRUE(std::regex_match(utc_timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
}

TEST(LogSubscriber, FiltersAndWritesWholeLines) {
  std::vector<std::string> lines;
  std::string complaints;
  // The sink receives each formatted line together with its newline.
  LineSubscriber sub(Filter::parse_lossy("warn", complaints), false,
                     [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(sub.enabled(log::Level::Info, "korvu::client"));
  EXPECT_TRUE(sub.enabled(log::Level::Warn, "korvu::client"));
  sub.write(log::Event{log::Level::Warn, "korvu::client", "w", {}});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("  WARN korvu::client: w\n"));
}

// A propagator is chosen when its lowercase name occurs anywhere in the text, matched
// case-sensitively. Results come in a fixed order with TraceContext first, whatever the input
// order.
TEST(Propagators, SelectedBySubstringInFixedOrder) {
  using P = Propagator;
  struct Case {
    const char* text;
    std::vector<P> want;
  } cases[] = {
      {"tracecontext", {P::TraceContext}},
      {"baggage,tracecontext", {P::TraceContext, P::Baggage}},
      {"xbaggagey", {P::Baggage}},
      {"none", {}},
      {"TraceContext", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_propagators(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace solvane::logging
