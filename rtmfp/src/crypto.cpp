/*
 * Wraps OpenSSL big-number, cipher, digest, MAC and random calls behind functions that report 0 or
 * -1, plus a few bool helpers and wipes. A key exchange starts with dh_generate_key_pair, which
 * draws the private exponent and derives the public value through dh_public_key; dh_compute_secret
 * then combines that exponent with the peer's value. Both exponentiations share one prime, and
 * owning pointers release their temporaries on every return path. Packet encryption and decryption
 * meet in one in-place CBC routine. HmacSha256Key holds a keyed MAC state between messages, so
 * set_key must succeed before compute.
 */
#include "rtmfp/src/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>
#include <string>

#include "rtmfp/config.h"
#include "rtmfp/src/util.h"

namespace rtmfp::crypto {

namespace {

// Zeroes the number before freeing it, because these objects hold private exponents and shared
// secrets.
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// RFC 2409 §6.2, Second Oakley Group (1024-bit MODP), generator 2. Made once,
// never freed.
const BIGNUM* dh_prime() {
  // A failed first call leaves null here for good, so both DH functions test the pointer before
  // using it.
  static const BIGNUM* prime = BN_get_rfc2409_prime_1024(nullptr);
  return prime;
}

// Shared body of encrypt and decrypt, working in place. Argument errors return before the data is
// touched, but a failure inside the cipher can leave the buffer partly transformed, so its
// contents are meaningless after -1.
int aes_cbc(bool encrypt, const uint8_t* key, size_t key_length, uint8_t* data, size_t length) {
  if (key == nullptr || key_length != kAesKeySize) return -1;
  // The cipher takes its length as an int, and with padding off only whole blocks can be finished:
  // 32 bytes pass, 33 do not.
  if (length % kAesBlockSize != 0 || length > static_cast<size_t>(INT_MAX)) return -1;
  if (length == 0) return 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return -1;
  static const uint8_t kZeroIv[kAesBlockSize] = {};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) != 1)
    return -1;
  // The packet carries its own 0xFF padding; the cipher must not add any.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out_length = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &out_length, data, static_cast<int>(length)) != 1) return -1;
  int final_length = 0;
  // With padding off this adds no bytes; it fails if a partial block is left over.
  if (EVP_CipherFinal_ex(ctx.get(), data + out_length, &final_length) != 1) return -1;
  return static_cast<size_t>(out_length + final_length) == length ? 0 : -1;
}

// The HMAC algorithm of the default provider; fetched once, never freed.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit, so callers must test the sign
// before combining digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

int random_bytes(uint8_t* out, size_t n) {
  if (n == 0) return 0;
  // RAND_bytes takes an int count, so larger requests are refused rather than narrowed.
  if (out == nullptr || n > static_cast<size_t>(INT_MAX)) return -1;
  return RAND_bytes(out, static_cast<int>(n)) == 1 ? 0 : -1;
}

int aes_cbc_encrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) {
  return aes_cbc(true, key, key_length, data, length);
}

int aes_cbc_decrypt(const uint8_t* key, size_t key_length, uint8_t* data, size_t length) {
  return aes_cbc(false, key, key_length, data, length);
}

int sha256(const uint8_t* data, size_t length, uint8_t out[kSha256Size]) {
  // Gives OpenSSL a valid pointer when data is null; a null pointer must therefore come with
  // length 0.
  static const uint8_t kEmpty = 0;
  unsigned int out_length = 0;
  if (EVP_Digest(data != nullptr ? data : &kEmpty, length, out, &out_length, EVP_sha256(),
                 nullptr) != 1)
    return -1;
  return out_length == kSha256Size ? 0 : -1;
}

int hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data, size_t length,
               uint8_t out[kSha256Size]) {
  // A null key would make HMAC() reuse state; an empty key is a real key.
  static const uint8_t kEmpty = 0;
  if (key_length > static_cast<size_t>(INT_MAX)) return -1;
  unsigned int out_length = 0;
  if (HMAC(EVP_sha256(), key != nullptr ? key : &kEmpty, static_cast<int>(key_length),
           data != nullptr ? data : &kEmpty, length, out, &out_length) == nullptr)
    return -1;
  return out_length == kSha256Size ? 0 : -1;
}

HmacSha256Key::~HmacSha256Key() { clear(); }

// The old key goes first, so any failure leaves the object without a key and compute returns -1.
// Unlike hmac_sha256, an empty key is refused.
int HmacSha256Key::set_key(const uint8_t* key, size_t length) {
  clear();
  if (key == nullptr || length == 0 || hmac_algorithm() == nullptr) return -1;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
  if (ctx == nullptr) return -1;
  char digest[] = "SHA256";
  // Length 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key, length, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return -1;
  }
  // Stored only once initialised, so a non-null ctx_ always means a usable key.
  ctx_ = ctx;
  return 0;
}

void HmacSha256Key::clear() {
  // The provider wipes its copy of the key when the state is freed.
  EVP_MAC_CTX_free(ctx_);
  ctx_ = nullptr;
}

// Restarting at the beginning drops any bytes left by an earlier call that failed midway. Calls
// change the shared state, so one object must not compute on two threads at once.
int HmacSha256Key::compute(const uint8_t* data, size_t length, uint8_t out[kSha256Size]) {
  static const uint8_t kEmpty = 0;
  if (ctx_ == nullptr) return -1;
  // A null key restarts the MAC with the key already set.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return -1;
  if (EVP_MAC_update(ctx_, data != nullptr ? data : &kEmpty, length) != 1) return -1;
  size_t out_length = 0;
  if (EVP_MAC_final(ctx_, out, &out_length, kSha256Size) != 1) return -1;
  return out_length == kSha256Size ? 0 : -1;
}

bool constant_time_equal(const uint8_t* a, const uint8_t* b, size_t length) {
  return CRYPTO_memcmp(a, b, length) == 0;
}

void wipe(void* data, size_t length) {
  if (data != nullptr && length > 0) OPENSSL_cleanse(data, length);
}

int dh_public_key(const uint8_t private_key[kDhKeySize], uint8_t public_key[kDhKeySize]) {
  const BIGNUM* p = dh_prime();
  BnCtx ctx(BN_CTX_new());
  Bn priv(BN_bin2bn(private_key, static_cast<int>(kDhKeySize), nullptr));
  Bn g(BN_new());
  Bn pub(BN_new());
  if (p == nullptr || !ctx || !priv || !g || !pub || BN_set_word(g.get(), 2) != 1) return -1;
  // Makes BN_mod_exp take its constant-time path, so timing does not reveal the private exponent;
  // it must be set before the exponentiation.
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(pub.get(), g.get(), priv.get(), p, ctx.get()) != 1) return -1;
  return BN_bn2binpad(pub.get(), public_key, static_cast<int>(kDhKeySize)) ==
                 static_cast<int>(kDhKeySize)
             ? 0
             : -1;
}

int dh_generate_key_pair(uint8_t private_key[kDhKeySize], uint8_t public_key[kDhKeySize]) {
  if (random_bytes(private_key, kDhKeySize) != 0) return -1;
  if (dh_public_key(private_key, public_key) != 0) {
    // A caller that ignores the error is not left holding a usable private key.
    OPENSSL_cleanse(private_key, kDhKeySize);
    return -1;
  }
  return 0;
}

int dh_compute_secret(const uint8_t private_key[kDhKeySize], const uint8_t* remote_key,
                    size_t remote_length, std::vector<uint8_t>* secret) {
  secret->clear();
  if (remote_key == nullptr || remote_length == 0 || remote_length > kDhKeySize) return -1;
  const BIGNUM* p = dh_prime();
  BnCtx ctx(BN_CTX_new());
  Bn priv(BN_bin2bn(private_key, static_cast<int>(kDhKeySize), nullptr));
  Bn remote(BN_bin2bn(remote_key, static_cast<int>(remote_length), nullptr));
  Bn limit(BN_dup(p));
  Bn shared(BN_new());
  if (p == nullptr || !ctx || !priv || !remote || !limit || !shared) return -1;
  // A remote value outside [2, p-2] would force a secret of 0, 1 or +-1 that
  // anyone can compute (RFC 2631 §2.1.5 style range check).
  if (BN_sub_word(limit.get(), 1) != 1) return -1;
  // limit is now p-1 and both comparisons exclude their bound, so 1 and p-1 are rejected while 2
  // and p-2 pass.
  if (BN_cmp(remote.get(), BN_value_one()) <= 0 || BN_cmp(remote.get(), limit.get()) >= 0)
    return -1;
  BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(shared.get(), remote.get(), priv.get(), p, ctx.get()) != 1) return -1;
  // RFC 7425 §4.6.2: DH_SECRET is the integer's minimal big-endian form.
  secret->resize(static_cast<size_t>(BN_num_bytes(shared.get())));
  if (BN_bn2bin(shared.get(), secret->data()) != static_cast<int>(secret->size())) {
    secret->clear();
    return -1;
  }
  return secret->empty() ? -1 : 0;
}

}  // namespace rtmfp::crypto

namespace rtmfp {

// Needs exactly two digits per key byte, in either case, with no prefix or separators. Bytes are
// written as they are parsed, so after false the key may be partly overwritten and must not be
// used.
bool parse_key_hex(std::string_view hex, std::array<uint8_t, kDefaultKeySize>* key) {
  if (hex.size() != 2 * kDefaultKeySize) return false;
  for (size_t i = 0; i < kDefaultKeySize; ++i) {
    // The first digit of a pair is the high half: "a7" gives 10 and 7, and 10 << 4 | 7 is 167.
    int hi = crypto::hex_digit(hex[2 * i]);
    int lo = crypto::hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*key)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace rtmfp

