// Every peer-command decoder on arbitrary bytes. A successful decode must
// re-encode to the bytes it consumed: the header's version, and the body
// (a handshake's 3 trailing bytes are written as zeros).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/log.h"
#include "session/p2p/ptl_command.h"

namespace {

const uint8_t kIds[] = {
    lumora::kPtlIdHandshake,   lumora::kPtlIdHandshakeResp, lumora::kPtlIdPing,
    lumora::kPtlIdFInterested, lumora::kPtlIdFmissdata,     lumora::kPtlIdFPieceRequest,
    lumora::kPtlIdFPieceEx,    lumora::kPtlIdOssSwitch,
};

void check_round_trip(const lumora::PtlCommand& cmd, const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  if (lumora::ptl_encode(cmd, out) != 0 || out.size() > size) abort();
  size_t body_end = out.size();
  if (cmd.id() == lumora::kPtlIdHandshake) {
    if (out[body_end - 1] | out[body_end - 2] | out[body_end - 3]) abort();
    body_end -= 3;
  }
  if (std::memcmp(out.data(), data, 4) != 0) abort();
  if (std::memcmp(out.data() + 5, data + 5, body_end - 5) != 0) abort();
  if (out[4] != cmd.id()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumora::log_mask = 0;
  for (uint8_t id : kIds) {
    std::unique_ptr<lumora::PtlCommand> cmd = lumora::ptl_make_command(id);
    if (cmd->decode(data, size) == 0) check_round_trip(*cmd, data, size);
  }
  return 0;
}
