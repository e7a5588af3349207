#include "sdk/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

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
  EXPECT_EQ(out.size(), kLogLineSize - 1);
  EXPECT_EQ(out.back(), 'z');
}

}  // namespace
}  // namespace lumora
