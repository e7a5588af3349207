#include "tools/rtmfp_probe/transfer_payload.h"

#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "rtmfp/src/binary.h"

namespace lumora::probe {

namespace {

void write64(rtmfp::binary::BinaryWriter& w, uint64_t value) {
  w.write32(static_cast<uint32_t>(value >> 32));
  w.write32(static_cast<uint32_t>(value));
}

uint64_t read64(rtmfp::binary::BinaryReader& r) {
  uint64_t high = r.read32();
  return high << 32 | r.read32();
}

}  // namespace

int parse_transfer_message(const uint8_t* data, size_t length, TransferMessage* out) {
  rtmfp::binary::BinaryReader r(data, length);
  uint8_t type = r.read8();
  if (r.error()) return -1;
  switch (type) {
    case static_cast<uint8_t>(TransferType::kData):
      out->type = TransferType::kData;
      out->payload = r.current();
      out->payload_length = r.available();
      return 0;
    case static_cast<uint8_t>(TransferType::kEnd):
      if (length != kEndSize) return -1;
      out->type = TransferType::kEnd;
      out->count = read64(r);
      return 0;
    case static_cast<uint8_t>(TransferType::kResult): {
      if (length != kResultSize) return -1;
      out->type = TransferType::kResult;
      out->count = read64(r);
      std::memcpy(out->sha256, r.read_bytes(kSha256Size), kSha256Size);
      return 0;
    }
    default:
      return -1;
  }
}

size_t encode_end(uint64_t count, uint8_t out[kEndSize]) {
  rtmfp::binary::BinaryWriter w(out, kEndSize);
  w.write8(static_cast<uint8_t>(TransferType::kEnd));
  write64(w, count);
  return w.position();
}

size_t encode_result(uint64_t count, const uint8_t sha256[kSha256Size], uint8_t out[kResultSize]) {
  rtmfp::binary::BinaryWriter w(out, kResultSize);
  w.write8(static_cast<uint8_t>(TransferType::kResult));
  write64(w, count);
  w.write_bytes(sha256, kSha256Size);
  return w.position();
}

uint64_t PayloadStream::next() {
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void PayloadStream::fill(uint8_t* out, size_t n) {
  while (n > 0 && word_used_ < 8) {
    *out++ = word_[word_used_++];
    --n;
  }
  for (; n >= 8; n -= 8, out += 8) {
    uint64_t v = next();
    std::memcpy(out, &v, 8);
  }
  if (n > 0) {
    uint64_t v = next();
    std::memcpy(word_, &v, 8);
    std::memcpy(out, word_, n);
    word_used_ = n;
  }
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(const uint8_t* data, size_t length) {
  if (ok_ && length > 0) ok_ = EVP_DigestUpdate(ctx_, data, length) == 1;
}

bool Sha256Stream::final(uint8_t out[kSha256Size]) {
  unsigned int n = 0;
  if (ok_) ok_ = EVP_DigestFinal_ex(ctx_, out, &n) == 1 && n == kSha256Size;
  return ok_;
}

std::string hex_of(const uint8_t* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0f];
  }
  return text;
}

std::string resource_line() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  long hwm_kb = -1;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwm_kb = std::atol(line.c_str() + 6);
  }
  char text[128];
  std::snprintf(text, sizeof text, "cpu user %.3f s sys %.3f s, vmhwm %ld kB",
                usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
                usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6, hwm_kb);
  return text;
}

}  // namespace lumora::probe
