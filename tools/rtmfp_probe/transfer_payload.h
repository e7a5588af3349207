// What a probe transfer carries: the deterministic filler bytes, their
// running SHA-256, and the three in-band messages of the transfer framing
// (docs/rtmfp.md, "Transfers"). Pure code over byte ranges, shared with the
// TCP baseline of bench/bench_rtmfp_transfer.sh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace lumora::probe {

constexpr size_t kSha256Size = 32;
// Seed of the filler bytes of every transfer, the TCP baseline's too.
constexpr uint64_t kPayloadSeed = 0x6c756d6f7261ULL;

// The first byte of every message of a transfer.
enum class TransferType : uint8_t {
  kData = 0x01,    // payload bytes follow
  kEnd = 0x02,     // 8-byte big-endian count of the payload bytes sent
  kResult = 0x03,  // the sink's answer: 8-byte count, then the 32-byte SHA-256
};

constexpr size_t kEndSize = 1 + 8;
constexpr size_t kResultSize = 1 + 8 + kSha256Size;

struct TransferMessage {
  TransferType type = TransferType::kData;
  const uint8_t* payload = nullptr;  // kData: into the parsed message
  size_t payload_length = 0;
  uint64_t count = 0;                // kEnd, kResult
  uint8_t sha256[kSha256Size] = {};  // kResult
};

// 0, or -1 for an empty message, an unknown type or a kEnd / kResult of the
// wrong length.
int parse_transfer_message(const uint8_t* data, size_t length, TransferMessage* out);
// Write the whole message into `out`; they return its length.
size_t encode_end(uint64_t count, uint8_t out[kEndSize]);
size_t encode_result(uint64_t count, const uint8_t sha256[kSha256Size], uint8_t out[kResultSize]);

// Filler bytes from splitmix64: the same seed gives the same byte stream
// however it is cut into Fill calls.
class PayloadStream {
 public:
  explicit PayloadStream(uint64_t seed) : state_(seed) {}
  void fill(uint8_t* out, size_t n);

 private:
  uint64_t next();

  uint64_t state_;
  uint8_t word_[8] = {};
  size_t word_used_ = 8;  // bytes of word_ already handed out
};

// Incremental SHA-256 through OpenSSL's EVP interface.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();

  // False once OpenSSL has failed; the digest is then meaningless.
  bool ok() const { return ok_; }
  void update(const uint8_t* data, size_t length);
  // Writes the digest of everything updated so far; the stream is then spent.
  bool final(uint8_t out[kSha256Size]);

 private:
  evp_md_ctx_st* ctx_;
  bool ok_;
};

std::string hex_of(const uint8_t* data, size_t length);

// The process's CPU seconds (user, system) and its largest resident set
// (VmHWM, kB) so far; the line both probe modes and the TCP baseline print
// at the end: "cpu user U s sys S s, vmhwm K kB".
std::string resource_line();

}  // namespace lumora::probe
