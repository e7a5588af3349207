/*
 * Checks which log lines are written, in what form, and whether they go to standard output or to a
 * sink set with log_set_sink. A test sets the mask, captures standard output, logs, then compares
 * the captured text or what Seen recorded. The mask and the sink are shared by the whole process,
 * so MaskGuard and SinkGuard put them back on leaving the scope, also when an ASSERT returns
 * early. gtest allows one capture at a time, so each must be fetched before the next begins.
 */
#include "sdk/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace lumora {
namespace {

struct MaskGuard {
  unsigned saved;
  explicit MaskGuard(unsigned m) : saved(log_mask.exchange(m)) {}
  ~MaskGuard() { log_mask = saved; }
};

TEST(Log, LineHasTimestampTagAndMessage) {
  MaskGuard guard(kLogBitDebug | kLogBitState | kLogBitError | kLogBitDebug1);
  testing::internal::CaptureStdout();
  log_state("lumorasdk has %s.\n", "init");
  log_debug("a\n");
  log_error("b %d\n", 7);
  log_debug1("c\n");
  std::string out = testing::internal::GetCapturedStdout();
  // The first line pins the timestamp digit by digit, the others only its length: 10 characters of
  // date, a space and 12 of time make 23.
  std::regex line(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}:\d{3}\]\[STATE\]lumorasdk has init\.\n)"
      R"(\[[-: \d]{23}\]\[DEBUG\]a\n\[[-: \d]{23}\]\[ERROR\]b 7\n\[[-: \d]{23}\]\[DEBUG1\]c\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, EachLevelWritesOnlyWithItsBit) {
  MaskGuard guard(kLogBitError);
  testing::internal::CaptureStdout();
  log_debug("debug\n");
  log_state("state\n");
  log_error("error\n");
  log_debug1("debug1\n");
  std::string out = testing::internal::GetCapturedStdout();
  // Covers log_debug1 as well, whose message contains the same word; the tags are upper case and
  // cannot match.
  EXPECT_EQ(out.find("debug"), std::string::npos);
  EXPECT_EQ(out.find("state"), std::string::npos);
  EXPECT_NE(out.find("[ERROR]error\n"), std::string::npos);
}

TEST(Log, MaskZeroWritesAndFormatsNothing) {
  MaskGuard guard(0);
  testing::internal::CaptureStdout();
  // Formatting this would read through a wild pointer and crash.
  log_state("%s\n", reinterpret_cast<const char*>(16));
  log_error("%s\n", reinterpret_cast<const char*>(16));
  EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());
}

TEST(Log, OverlongMessageIsCutButWritten) {
  MaskGuard guard(kLogBitState);
  std::string big(kLogLineSize * 2, 'z');
  testing::internal::CaptureStdout();
  log_state("%s\n", big.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  // The limit holds for the whole line, timestamp and tag included, and the newline lay beyond the
  // cut, hence the final z.
  EXPECT_EQ(out.size(), kLogLineSize - 1);
  EXPECT_EQ(out.back(), 'z');
}

// What a host's sink saw: (level, line) pairs.
struct Seen {
  std::vector<std::pair<int, std::string>> lines;
  bool nested_set_refused = false;
  static void sink(int level, const char* line, void* user) {
    auto* self = static_cast<Seen*>(user);
    self->lines.emplace_back(level, line);
    // What the sink logs itself is dropped, and it cannot swap the sink.
    log_error("from inside the sink\n");
    // log_set_sink answers false from inside a sink. Each line overwrites the flag, so the test
    // sees the answer for the last one.
    self->nested_set_refused = !log_set_sink(nullptr, nullptr);
  }
};

struct SinkGuard {
  ~SinkGuard() { log_set_sink(nullptr, nullptr); }
};

TEST(LogSink, GetsEachLineWithItsLevelAndWithoutItsNewline) {
  MaskGuard guard(kLogBitState | kLogBitError);
  SinkGuard restore;
  Seen seen;
  ASSERT_TRUE(log_set_sink(&Seen::sink, &seen));
  testing::internal::CaptureStdout();
  log_state("one %d\n", 1);
  log_debug("not in the mask\n");
  // log_write takes a finished line: the mask still applies, but no timestamp or tag is added,
  // only the newline removed.
  log_write(kLogBitError, "ERROR [composed elsewhere]:two\n");
  log_write(kLogBitDebug, "DEBUG not in the mask\n");
  log_error("three, no newline");
  EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());
  // Five writes, less the two debug ones outside the mask; a nested log_error that got through
  // would raise the count.
  ASSERT_EQ(seen.lines.size(), 3u);
  EXPECT_EQ(seen.lines[0].first, static_cast<int>(kLogBitState));
  EXPECT_TRUE(std::regex_match(seen.lines[0].second, std::regex(R"(\[[-: \d]{23}\]\[STATE\]one 1)")))
      << seen.lines[0].second;
  EXPECT_EQ(seen.lines[1], std::make_pair(static_cast<int>(kLogBitError), std::string("ERROR [composed elsewhere]:two")));
  EXPECT_NE(seen.lines[2].second.find("[ERROR]three, no newline"), std::string::npos);
  EXPECT_TRUE(seen.nested_set_refused);

  // Null gives standard output back.
  ASSERT_TRUE(log_set_sink(nullptr, nullptr));
  testing::internal::CaptureStdout();
  log_state("four\n");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("[STATE]four\n"), std::string::npos);
  EXPECT_EQ(seen.lines.size(), 3u);
}

TEST(LogSink, MaskZeroReachesNeitherSinkNorStandardOutput) {
  MaskGuard guard(0);
  SinkGuard restore;
  Seen seen;
  ASSERT_TRUE(log_set_sink(&Seen::sink, &seen));
  testing::internal::CaptureStdout();
  log_error("%s\n", reinterpret_cast<const char*>(16));
  log_write(kLogBitError, "x\n");
  EXPECT_TRUE(testing::internal::GetCapturedStdout().empty());
  EXPECT_TRUE(seen.lines.empty());
}

}  // namespace
}  // namespace lumora
