#include "session/source/play_source.h"

namespace lumora {

const char* source_end_name(SourceEnd end) {
  switch (end) {
    case SourceEnd::kEnded: return "ended";
    case SourceEnd::kResolveFailed: return "resolve failed";
    case SourceEnd::kConnectFailed: return "connect failed";
    case SourceEnd::kRefused: return "refused";
    case SourceEnd::kBadData: return "bad data";
    case SourceEnd::kConnectionLost: return "connection lost";
    case SourceEnd::kTimedOut: return "timed out";
    case SourceEnd::kStalled: return "stalled";
    case SourceEnd::kNoMemory: return "out of memory";
  }
  return "unknown";
}

}  // namespace lumora
