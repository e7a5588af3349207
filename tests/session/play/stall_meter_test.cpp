#include "session/play/stall_meter.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumora {
namespace {

TEST(StallMeter, CountsTheWaitsBetweenWritesNotBeforeTheFirst) {
  struct Case {
    const char* name;
    std::vector<int64_t> writes;
    int64_t longest;
    uint32_t stalls;
  };
  const Case cases[] = {
      {"no write", {}, 0, 0},
      {"one write after a long start-up", {5000}, 0, 0},
      {"steady", {1000, 1040, 1080, 1120}, 40, 0},
      {"exactly 500 ms is no stall", {0, 500, 1000}, 500, 0},
      {"two stalls, the longest counted", {0, 501, 600, 1800, 1900}, 1200, 2},
      {"a clock that stands still", {100, 100, 100}, 0, 0},
  };
  for (const Case& c : cases) {
    StallMeter m;
    for (int64_t t : c.writes) m.note_write(t);
    EXPECT_EQ(m.longest_gap_ms(), c.longest) << c.name;
    EXPECT_EQ(m.stalls(), c.stalls) << c.name;
    EXPECT_EQ(m.writes(), c.writes.size()) << c.name;
  }
}

}  // namespace
}  // namespace lumora
