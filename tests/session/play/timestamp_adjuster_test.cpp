#include "session/play/timestamp_adjuster.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/log.h"

namespace lumora {
namespace {

constexpr uint8_t kA = 8;   // audio
constexpr uint8_t kV = 9;   // video
constexpr uint8_t kS = 18;  // script: the audio track

struct Step {
  uint8_t type;
  uint32_t in;
  uint32_t out;
};

// Feeds the steps in order and checks every output.
void run(int algorithm, const std::vector<Step>& steps) {
  auto adjuster = TimestampAdjuster::create(algorithm);
  ASSERT_NE(adjuster, nullptr);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(adjuster->adjust(steps[i].type, steps[i].in), steps[i].out)
        << adjuster->name() << ", step " << i << ": type " << int{steps[i].type} << " in " << steps[i].in;
  }
}

class BothAlgorithms : public ::testing::TestWithParam<int> {};

// On one track both algorithms agree: they differ only in how they look at
// the other track.
TEST_P(BothAlgorithms, BackwardJumpContinuesJustPastThePreviousOutput) {
  run(GetParam(), {{kV, 20000, 0}, {kV, 20040, 40}, {kV, 20080, 80}, {kV, 5000, 81}, {kV, 5040, 121}});
}

TEST_P(BothAlgorithms, ForwardStepOfExactly10000IsAJumpAnd9999IsNot) {
  // A track starting below 10000 keeps its timestamps until the first jump.
  run(GetParam(), {{kA, 1000, 1000}, {kA, 1040, 1040}, {kA, 11040, 1041}, {kA, 11080, 1081}});
  run(GetParam(), {{kA, 1000, 1000}, {kA, 1040, 1040}, {kA, 11039, 11039}, {kA, 11079, 11079}});
}

// The forward step is a difference, so the test holds where last_in + 10000
// would pass 2^32; the input's own wrap to 0 is a backward jump.
TEST_P(BothAlgorithms, TimelineNearTheTopOf32BitsKeepsAdvancing) {
  run(GetParam(), {{kV, 0xFFFFF000u, 0}, {kV, 0xFFFFF028u, 40}, {kV, 0xFFFFF050u, 80}, {kV, 0x10, 81},
                   {kV, 0x38, 121}});
}

INSTANTIATE_TEST_SUITE_P(Adjuster, BothAlgorithms,
                         ::testing::Values(TimestampAdjuster::kFfmpeg, TimestampAdjuster::kFfmpegMod));

TEST(TimestampAdjusterTest, FfmpegAlgorithmAdjustsTracksIndependently) {
  auto adjuster = TimestampAdjuster::create(TimestampAdjuster::kFfmpeg);
  ASSERT_NE(adjuster, nullptr);
  const std::vector<Step> steps = {
      {kA, 20000, 0},  {kV, 20010, 0},   // each track starts at 0 on its own
      {kS, 20020, 20},                   // script tags share the audio track
      {kA, 20040, 40}, {kV, 20050, 40},
      {kV, 3000, 41},                    // video jumps back...
      {kA, 20060, 60},                   // ...audio is untouched
      {kV, 3040, 81},  {kA, 20100, 100},
  };
  for (const Step& s : steps) EXPECT_EQ(adjuster->adjust(s.type, s.in), s.out) << int{s.type} << " " << s.in;
  EXPECT_EQ(adjuster->last_audio_out(), 100u);
  EXPECT_EQ(adjuster->last_video_out(), 81u);
}

// Under the mod algorithm a discontinuity that lands within 10000 ms of the
// other track's last input is not a jump: the track takes the other track's
// mapping. Under the plain algorithm each of these is a jump of its own.
TEST(TimestampAdjusterTest, ModAlgorithmFollowsTheOtherTrackWithin10000) {
  // Both tracks start together above 10000: video starts on audio's mapping.
  run(TimestampAdjuster::kFfmpegMod,
      {{kA, 20000, 0}, {kV, 20040, 40}, {kA, 20020, 20}, {kV, 20080, 80}});
  // Video starting just before audio's first tag is held at 0, not wrapped.
  run(TimestampAdjuster::kFfmpegMod, {{kA, 20000, 0}, {kV, 19990, 0}, {kV, 20030, 40}});
  run(TimestampAdjuster::kFfmpeg, {{kA, 20000, 0}, {kV, 20040, 0}, {kA, 20020, 20}});

  // Audio pauses for 12 s while video runs on: audio resumes in step with
  // video under mod, at its previous output under the plain algorithm.
  const std::vector<Step> gap = {{kA, 20000, 0}, {kV, 20000, 0}, {kV, 26000, 6000}, {kV, 32000, 12000},
                                 {kA, 32020, 12020}, {kA, 32040, 12040}};
  run(TimestampAdjuster::kFfmpegMod, gap);
  run(TimestampAdjuster::kFfmpeg, {{kA, 20000, 0}, {kV, 20000, 0}, {kV, 26000, 6000}, {kV, 32000, 12000},
                                   {kA, 32020, 1}, {kA, 32040, 21}});

  // The source restarts at 5000: video, far from audio's 20080, is re-based
  // just past its previous output; audio then lands near video and follows it.
  run(TimestampAdjuster::kFfmpegMod, {{kA, 20000, 0}, {kV, 20000, 0}, {kA, 20080, 80}, {kV, 20080, 80},
                                      {kV, 5000, 81}, {kA, 5010, 91}, {kV, 5040, 121}, {kA, 5050, 131}});
}

// At a switch of source each track's first tag lands after what that track
// sent last, whether the new source repeats the last timestamp, goes back
// (its cached GOP, or a timeline from 0) or goes on; a later timestamp
// within 10000 ms keeps the mapping. Without a switch, tags sharing a time
// (a sequence header and its key frame) keep it.
TEST(TimestampAdjusterTest, AtASwitchOfSourceEachTrackLandsAfterItsLastOutput) {
  struct Tag {
    uint8_t type;
    uint32_t in;
    uint32_t ffmpeg, mod;  // the output under each algorithm
  };
  struct Case {
    const char* name;
    std::vector<Tag> before, after;  // begin_source() between them
    bool switched = true;
  };
  // Both sources: video 1000, 1040, 1080 and audio 1020, 1043 before.
  const std::vector<Tag> first = {{kV, 1000, 1000, 1000}, {kA, 1020, 1020, 1020}, {kV, 1040, 1040, 1040},
                                   {kA, 1043, 1043, 1043}, {kV, 1080, 1080, 1080}};
  const Case cases[] = {
      {"both tracks repeat their last timestamp",
       first,
       {{kV, 1080, 1081, 1081}, {kA, 1043, 1044, 1044}, {kV, 1120, 1121, 1121}, {kA, 1066, 1067, 1067}}},
      {"the new source starts its GOP again, script tag first",
       first,
       {{kS, 1000, 1044, 1044}, {kV, 1000, 1081, 1081}, {kA, 1020, 1064, 1064}, {kV, 1040, 1121, 1121},
        {kA, 1043, 1087, 1087}}},
      {"the new source starts its GOP again, video first",
       first,
       // Under mod, audio lands near video's new mapping and follows it.
       {{kV, 1000, 1081, 1081}, {kA, 1020, 1044, 1101}, {kV, 1040, 1121, 1121}, {kA, 1043, 1067, 1124}}},
      {"the new source goes on later within 10000 ms",
       first,
       {{kV, 1120, 1120, 1120}, {kA, 1066, 1066, 1066}}},
      {"the new source is 10000 ms or more ahead",
       first,
       {{kV, 31000, 1081, 1081}, {kA, 31020, 1044, 1101}, {kV, 31040, 1121, 1121}}},
      {"the new source starts from 0",
       first,
       {{kA, 0, 1044, 1044}, {kV, 0, 1081, 1081}, {kA, 20, 1064, 1064}, {kV, 40, 1121, 1121}}},
      {"one track repeats, the other goes on",
       first,
       {{kA, 1066, 1066, 1066}, {kV, 1080, 1081, 1081}, {kV, 1120, 1121, 1121}}},
      {"no switch: a repeated timestamp is kept",
       {{kV, 0, 0, 0}, {kV, 0, 0, 0}, {kA, 0, 0, 0}, {kA, 0, 0, 0}},
       {{kV, 40, 40, 40}, {kA, 23, 23, 23}},
       false},
  };
  for (int algorithm : {TimestampAdjuster::kFfmpeg, TimestampAdjuster::kFfmpegMod}) {
    for (const Case& k : cases) {
      auto adjuster = TimestampAdjuster::create(algorithm);
      ASSERT_NE(adjuster, nullptr);
      SCOPED_TRACE(std::string(adjuster->name()) + ": " + k.name);
      auto check = [&](const std::vector<Tag>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
          const Tag& s = steps[i];
          uint32_t want = algorithm == TimestampAdjuster::kFfmpeg ? s.ffmpeg : s.mod;
          EXPECT_EQ(adjuster->adjust(s.type, s.in), want) << "step " << i << ": type " << int{s.type} << " in " << s.in;
        }
      };
      check(k.before);
      if (k.switched) adjuster->begin_source();
      check(k.after);
    }
  }
}

TEST(TimestampAdjusterTest, NamesAndUnknownIndex) {
  EXPECT_STREQ(TimestampAdjuster::create(0)->name(), "ffmpeg algorithm");
  EXPECT_STREQ(TimestampAdjuster::create(1)->name(), "ffmpeg mod algorithm");
  for (int index : {-1, 2, 7}) {
    log_mask = kLogBitError;
    testing::internal::CaptureStdout();
    auto adjuster = TimestampAdjuster::create(index);
    std::string log = testing::internal::GetCapturedStdout();
    log_mask = 0;
    EXPECT_EQ(adjuster, nullptr);
    // No line end of its own.
    EXPECT_EQ(log.substr(log.find("[ERROR]")), "[ERROR]unknow timestamp adjust algorithm");
  }
}

}  // namespace
}  // namespace lumora
