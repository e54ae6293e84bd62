#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace solvane::logging {
namespace {

using log::Level;

struct Case {
  const char* text;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, DecidesByMostSpecificMatchingDirective) {
  const Case cases[] = {
      {"info", Level::Info, "korvu::client", true},
      {"info", Level::Debug, "korvu::client", false},
      {"INFO", Level::Info, "x", true},
      {"Debug", Level::Debug, "x", true},
      {"3", Level::Info, "x", true},
      {"3", Level::Debug, "x", false},
      {"0", Level::Error, "x", false},
      {"off", Level::Error, "x", false},
      {"5", Level::Trace, "x", true},
      // Target prefixes: the longest matching one decides; other targets fall to the global one.
      {"warn,korvu=debug", Level::Debug, "korvu::client", true},
      {"warn,korvu=debug", Level::Debug, "solvane::model", false},
      {"warn,korvu=debug", Level::Warn, "solvane::model", true},
      {"korvu=error,korvu::client=trace", Level::Trace, "korvu::client", true},
      {"korvu=error,korvu::client=trace", Level::Warn, "korvu::other", false},
      // Only target directives: other targets are off.
      {"korvu=debug", Level::Error, "solvane::job", false},
      // A target alone enables all its levels; "target=" as well.
      {"solvane::model", Level::Trace, "solvane::model", true},
      {"solvane::model=", Level::Trace, "solvane::model", true},
      // The later of two directives for the same target wins.
      {"debug,error", Level::Info, "x", false},
      // Span filters never match events.
      {"[span]=trace", Level::Error, "x", false},
      {"korvu[span]=trace,warn", Level::Info, "korvu", false},
      // No valid directive: WARN and ERROR pass.
      {"", Level::Warn, "x", true},
      {"", Level::Info, "x", false},
      {"nonsense=xx", Level::Error, "x", true},
      {",,", Level::Info, "x", false},
  };
  for (const Case& c : cases) {
    std::string complaints;
    Filter f = Filter::parse_lossy(c.text, complaints);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << "filter '" << c.text << "' target " << c.target;
  }
}

TEST(LogFilter, InvalidPiecesAreSkippedWithOneLineEach) {
  std::string complaints;
  Filter f = Filter::parse_lossy("warn,nonsense=xx,,=info, info,a=b=c", complaints);
  EXPECT_EQ(complaints,
            "ignoring `nonsense=xx`: invalid filter directive\n"
            "ignoring `=info`: invalid filter directive\n"
            "ignoring ` info`: invalid filter directive\n"
            "ignoring `a=b=c`: invalid filter directive\n");
  EXPECT_TRUE(f.enabled(Level::Warn, "korvu::client"));
  EXPECT_FALSE(f.enabled(Level::Info, "korvu::client"));
}

TEST(LogFilter, ValidTextsProduceNoComplaint) {
  for (const char* text : {"info", "korvu::client=debug,warn", "my-crate=TRACE", "x[y]=1", ""}) {
    std::string complaints;
    (void)Filter::parse_lossy(text, complaints);
    EXPECT_EQ(complaints, "") << text;
  }
}

}  // namespace
}  // namespace solvane::logging
