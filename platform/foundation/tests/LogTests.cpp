// Tests of structured logging.
#include "platform/foundation/Log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pf = platform::foundation;

// Nothing hands the capture to the loggers, so it has to exist before the first line is logged.
// Comparing the whole vector checks the order of the lines as well as their fields.
TEST(Log, CaptureRecordsSubsystemCategoryLevelAndText) {
  pf::ScopedLogCapture capture;
  pf::Logger log{"com.sonarel", "ModelCache"};
  log.info("Using cached model: /tmp/x");
  log.faultf("Swept %d orphaned ANE bundle-cache temporaries", 3);
  // Recorded at notice level, as the third expected entry shows.
  log.default_("plain");
  pf::Logger("app.zelk.veyra.nc", "pipeline").error("boom");

  const std::vector<pf::LogEntry> expected = {
      {"com.sonarel", "ModelCache", pf::LogLevel::info, "Using cached model: /tmp/x"},
      {"com.sonarel", "ModelCache", pf::LogLevel::fault,
       "Swept 3 orphaned ANE bundle-cache temporaries"},
      {"com.sonarel", "ModelCache", pf::LogLevel::notice, "plain"},
      {"app.zelk.veyra.nc", "pipeline", pf::LogLevel::error, "boom"},
  };
  EXPECT_EQ(capture.entries(), expected);
  EXPECT_TRUE(
      capture.contains(pf::LogLevel::fault, "Swept 3 orphaned ANE bundle-cache temporaries"));
  // The text was logged, but at error level, so contains() has to match level and text together.
  EXPECT_FALSE(capture.contains(pf::LogLevel::info, "boom"));
  EXPECT_TRUE(capture.containsSubstring("cached model"));
  EXPECT_EQ(capture.count("plain"), 1u);
  capture.clear();
  EXPECT_TRUE(capture.entries().empty());
}

// While two captures are alive, only the newer one receives lines. Once it is destroyed the older
// one takes over again, so outer ends with one entry, not two.
TEST(Log, NestedCaptureTakesLinesUntilItEnds) {
  pf::Logger log{"s", "c"};
  pf::ScopedLogCapture outer;
  {
    pf::ScopedLogCapture inner;
    log.info("inner");
    EXPECT_TRUE(inner.contains("inner"));
  }
  log.info("outer");
  EXPECT_EQ(outer.entries().size(), 1u);
  EXPECT_TRUE(outer.contains("outer"));
}

TEST(Log, CaptureIsThreadSafe) {
  pf::ScopedLogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads may still be
    // running.
    threads.emplace_back([t] {
      pf::Logger log{"s", "thread"};
      for (int i = 0; i < 200; ++i) log.debugf("t%d i%d", t, i);
    });
  }
  // All writers must finish before the count is read: 4 threads times 200 lines gives 800.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.entries().size(), 800u);
  EXPECT_TRUE(capture.contains("t3 i199"));
}

TEST(Log, FormatsLongTextAndLevelNames) {
  // The formatted result is 1007 characters: 1000 from the string, one bar and six for 0.5000.
  const std::string longText(1000, 'x');
  EXPECT_EQ(pf::stringPrintf("%s|%.4f", longText.c_str(), 0.5), longText + "|0.5000");
  EXPECT_EQ(pf::logLevelName(pf::LogLevel::fault), "fault");
  EXPECT_EQ(pf::logLevelName(pf::LogLevel::notice), "notice");
}

TEST(Log, WithoutCaptureLinesDoNotThrow) {
  pf::Logger log{"com.sonarel", "test"};
  EXPECT_NO_THROW(log.notice("line reaching the journal or standard error"));
}
