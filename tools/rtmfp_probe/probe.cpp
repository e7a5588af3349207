#include "tools/rtmfp_probe/probe.h"

#include <event2/event.h>

#include "rtmfp/session.h"

namespace lumora::probe {

void stop(Probe* p) {
  p->done = true;
  event_base_loopbreak(p->base);
}

const char* event_name(int event) {
  switch (event) {
    case rtmfp::kSessionEventCreated: return "session created, keying";
    case rtmfp::kSessionEventEstablished: return "session established";
    case rtmfp::kSessionEventPeerClosed: return "peer closed the session";
    case rtmfp::kSessionEventHandshakeFailed: return "handshake failed";
    case rtmfp::kSessionEventIdleTimeout: return "idle time-out";
    case rtmfp::kSessionEventFlowException: return "flow exception from the peer";
    default: return "unknown event";
  }
}

bool parse_epd(const std::string& text, std::vector<uint8_t>* epd) {
  if (text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    for (size_t i = 0; i < 64; i += 2) epd->push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return true;
  }
  if (text.size() > 8 && (text.rfind("rtmfp://", 0) == 0 || text.rfind("RTMFP://", 0) == 0)) {
    epd->assign(text.begin(), text.end());
    return true;
  }
  return false;
}

}  // namespace lumora::probe
