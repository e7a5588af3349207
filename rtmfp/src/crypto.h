// The stack's cryptography adapter over OpenSSL: the only file that calls it.
// Diffie-Hellman over the 1024-bit MODP group of RFC 2409 §6.2 with
// generator 2, AES-128-CBC with a zero IV and no padding (RFC 7425 §4.7.1),
// SHA-256, HMAC-SHA256 and a strong random source. Results are 0 or -1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct evp_mac_ctx_st;

namespace rtmfp::crypto {

constexpr size_t kDhKeySize = 128;     // private exponent and public value
constexpr size_t kAesKeySize = 16;
constexpr size_t kAesBlockSize = 16;
constexpr size_t kSha256Size = 32;

// Cryptographically strong random bytes.
int random_bytes(uint8_t* out, size_t n);

// In place, zero IV, no padding. -1 without touching the data when the key
// is not 16 bytes or `length` is not a multiple of 16.
int aes_cbc_encrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length);
int aes_cbc_decrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length);

int sha256(const uint8_t* data, size_t length, uint8_t out[kSha256Size]);
int hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length,
               uint8_t out[kSha256Size]);

// HMAC-SHA256 under one key, set up once and used for many messages (the
// packet HMAC keys of RFC 7425 §4.6.4). The key material lives only inside
// the MAC state, which is wiped when the key is replaced or cleared and on
// destruction.
class HmacSha256Key {
 public:
  HmacSha256Key() = default;
  HmacSha256Key(const HmacSha256Key&) = delete;
  HmacSha256Key& operator=(const HmacSha256Key&) = delete;
  ~HmacSha256Key();

  int set_key(const uint8_t* key, size_t length);
  void clear();
  bool has_key() const { return ctx_ != nullptr; }
  // -1 without a key.
  int compute(const uint8_t* data, size_t length, uint8_t out[kSha256Size]);

 private:
  evp_mac_ctx_st* ctx_ = nullptr;
};

// Compares in time that depends only on `length` (for MACs).
bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t length);

// Overwrites secret bytes in a way the compiler keeps.
void wipe(void* data, size_t length);

// New key pair: 128 random bytes as the private exponent, public value
// 2^private mod p as exactly 128 big-endian bytes (left-padded with zeros).
int dh_generate_key_pair(uint8_t private_key[kDhKeySize], uint8_t public_key[kDhKeySize]);
// The public value of a given private exponent (as above).
int dh_public_key(const uint8_t private_key[kDhKeySize], uint8_t public_key[kDhKeySize]);
// Shared secret remote^private mod p. The remote value is an unsigned
// big-endian integer of 1 to 128 bytes; it must lie in [2, p-2]. The secret
// is returned as its minimal big-endian bytes, with NO leading zero bytes
// (RFC 7425 §4.6.2, DH_SECRET), so it may be shorter than 128 bytes.
int dh_compute_secret(const uint8_t private_key[kDhKeySize], const uint8_t* remote_key,
                    size_t remote_length, std::vector<uint8_t>* secret);

}  // namespace rtmfp::crypto
