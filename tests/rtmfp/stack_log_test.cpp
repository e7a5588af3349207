// The stack's log line: its format, and the SDK's mask deciding each level.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "rtmfp/log.h"
#include "sdk/log.h"

namespace rtmfp {
namespace {

struct MaskGuard {
  unsigned saved;
  explicit MaskGuard(unsigned m) : saved(lumora::log_mask.exchange(m)) {}
  ~MaskGuard() { lumora::log_mask = saved; }
};

TEST(RtmfpStackLog, LineFormatPerLevel) {
  MaskGuard guard(lumora::kLogBitsAll);
  struct Case {
    LogLevel level;
    const char* prefix;
  } cases[] = {{LogLevel::kDebug, "DEBUG"},
               {LogLevel::kInfo, "INFO"},
               {LogLevel::kWarn, "WARN"},
               {LogLevel::kError, "ERROR"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    rtmfp_log(c.level, "file.cpp", 42, "value:%d\n", 7);
    std::string out = testing::internal::GetCapturedStdout();
    std::regex line(std::string(c.prefix) +
                    R"( \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] \[file\.cpp:42\]:value:7\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
  }
}

// The macros name the call site by its base name: no build path in a line.
TEST(RtmfpStackLog, MacroNamesTheFileByItsBaseNameAndLongLinesAreCut) {
  MaskGuard guard(lumora::kLogBitState);
  testing::internal::CaptureStdout();
  RTMFP_INFO("written\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" [stack_log_test.cpp:"), std::string::npos) << out;
  EXPECT_EQ(out.find('/'), std::string::npos) << out;
  EXPECT_NE(out.find("]:written\n"), std::string::npos) << out;

  std::string long_text(20000, 'x');
  testing::internal::CaptureStdout();
  RTMFP_INFO("%s\n", long_text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 10238u);
}

// DEBUG goes with the SDK's DEBUG bit, INFO with STATE, WARN and ERROR with
// ERROR; a level that is off formats nothing.
TEST(RtmfpStackLog, EachLevelFollowsItsBitOfTheMask) {
  struct Case {
    unsigned mask;
    bool debug, info, warn, error;
  } cases[] = {{0u, false, false, false, false},
               {lumora::kLogBitDebug, true, false, false, false},
               {lumora::kLogBitState, false, true, false, false},
               {lumora::kLogBitError, false, false, true, true},
               {lumora::kLogBitDebug1, false, false, false, false},
               {lumora::kLogBitsAll, true, true, true, true}};
  for (const Case& c : cases) {
    MaskGuard guard(c.mask);
    testing::internal::CaptureStdout();
    RTMFP_DEBUG("debug line\n");
    RTMFP_INFO("info line\n");
    RTMFP_WARN("warn line\n");
    RTMFP_ERROR("error line\n");
    if (c.mask == 0) RTMFP_ERROR("%s\n", reinterpret_cast<const char*>(16));  // not formatted
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("]:debug line") != std::string::npos, c.debug) << c.mask << ": " << out;
    EXPECT_EQ(out.find("]:info line") != std::string::npos, c.info) << c.mask << ": " << out;
    EXPECT_EQ(out.find("]:warn line") != std::string::npos, c.warn) << c.mask << ": " << out;
    EXPECT_EQ(out.find("]:error line") != std::string::npos, c.error) << c.mask << ": " << out;
  }
}

}  // namespace
}  // namespace rtmfp
