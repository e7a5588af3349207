#include "session/p2p/rtmfp_config.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "rtmfp/context.h"
#include "sdk/log.h"
#include "sdk/settings.h"

namespace lumora {
namespace {

class RtmfpConfigFromSettings : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = settings(); }
  void TearDown() override { settings_for_test() = saved_; }
  Settings saved_;
};

TEST_F(RtmfpConfigFromSettings, CarriesTheKeyAndTheRHelloLimits) {
  Settings& s = settings_for_test();
  s.rtmfp_default_key_hex = "00112233445566778899AABBCCDDEEFF";
  s.rtmfp_rhello_host_rate = 3;
  s.rtmfp_rhello_host_burst = 4;
  s.rtmfp_rhello_total_rate = 5;
  s.rtmfp_rhello_total_burst = 6;
  rtmfp::ContextConfig c = rtmfp_context_config();
  for (size_t i = 0; i < c.default_key.size(); ++i) EXPECT_EQ(c.default_key[i], 0x11 * i) << i;
  EXPECT_EQ(c.rhello_limits.address_rate, 3u);
  EXPECT_EQ(c.rhello_limits.address_burst, 4u);
  EXPECT_EQ(c.rhello_limits.total_rate, 5u);
  EXPECT_EQ(c.rhello_limits.total_burst, 6u);
  EXPECT_EQ(c.accept_sessions, 0u);  // the SDK serves no session it did not open
}

// A key setting that is no key leaves the endpoint without one: it is
// logged, and the context refuses to bind (the play stays on the CDN)
// rather than ending the process.
TEST_F(RtmfpConfigFromSettings, ABadKeyIsLoggedAndTheEndpointRefusesToBind) {
  settings_for_test().rtmfp_default_key_hex = "not a key";
  unsigned mask = log_mask.exchange(kLogBitError);
  testing::internal::CaptureStdout();
  rtmfp::ContextConfig c = rtmfp_context_config();
  event_base* base = event_base_new();
  int rc = 0;
  {
    rtmfp::Context context;
    context.set_event_base(base);
    context.set_config(c);
    rc = context.bind("127.0.0.1:0");
  }
  event_base_free(base);
  std::string out = testing::internal::GetCapturedStdout();
  log_mask = mask;
  EXPECT_EQ(c.default_key, (std::array<uint8_t, rtmfp::kDefaultKeySize>{}));
  EXPECT_EQ(rc, -1);
  EXPECT_NE(out.find("rtmfp_default_key_hex is not 32 hex digits."), std::string::npos) << out;
  EXPECT_NE(out.find("rtmfp context has no default key"), std::string::npos) << out;
}

}  // namespace
}  // namespace lumora
