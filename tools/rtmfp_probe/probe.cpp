#include "tools/rtmfp_probe/probe.h"

#include <event2/event.h>

#include "rtmfp/session.h"

namespace lumora::probe {

void Stop(Probe* p) {
  p->done = true;
  event_base_loopbreak(p->base);
}

const char* EventName(int event) {
  switch (event) {
    case rtmfp::SessionEvent_Created: return "session created, keying";
    case rtmfp::SessionEvent_Established: return "session established";
    case rtmfp::SessionEvent_PeerClosed: return "peer closed the session";
    case rtmfp::SessionEvent_HandshakeFailed: return "handshake failed";
    case rtmfp::SessionEvent_IdleTimeout: return "idle time-out";
    case rtmfp::SessionEvent_FlowException: return "flow exception from the peer";
    default: return "unknown event";
  }
}

bool ParseEpd(const std::string& text, std::vector<uint8_t>* epd) {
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
