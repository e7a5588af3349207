/*
 * Checks the crypto wrappers against published test vectors, independent arithmetic and each
 * other: SHA-256 and HMAC, AES-CBC, random bytes, Diffie-Hellman and the parsing of a hex key.
 * Small helpers turn hex text into bytes, build fixed 128-byte private exponents, and run the key
 * functions while checking their return codes, so the tests can compare results as vectors or hex
 * strings. The Diffie-Hellman tests share the prime kPrime and rely on fixed exponents, which
 * makes their searches repeatable. The tests keep no state between them and can run in any order.
 */
#include "rtmfp/src/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "rtmfp/config.h"
#include "rtmfp/src/util.h"


namespace rtmfp::crypto {
namespace {

using Bytes = std::vector<uint8_t>;

// Whitespace is removed before the digits are paired, so vectors can be written in groups. A last
// digit without a partner is dropped: "0a 0b c" gives two bytes, 0x0a and 0x0b.
Bytes from_hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const uint8_t* data, size_t n) { return hex_string(data, static_cast<long>(n)); }
std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// RFC 2409 §6.2, copied from the RFC text (independent of OpenSSL's helper).
const Bytes kPrime = from_hex(
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1"
    "29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD"
    "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245"
    "E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED"
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE65381"
    "FFFFFFFF FFFFFFFF");

// Builds a big-endian private exponent with low in the last four bytes and fill in the rest. The
// fixed indices require kDhKeySize to be 128. For example, exponent(1024, 0) sets byte 126 to 4
// and leaves the others zero, which is the number 1024.
Bytes exponent(uint32_t low, uint8_t fill) {
  Bytes e(kDhKeySize, fill);
  e[124] = static_cast<uint8_t>(low >> 24);
  e[125] = static_cast<uint8_t>(low >> 16);
  e[126] = static_cast<uint8_t>(low >> 8);
  e[127] = static_cast<uint8_t>(low);
  return e;
}

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller still
// gets a 128-byte buffer.
Bytes public_of(const Bytes& priv) {
  Bytes pub(kDhKeySize);
  EXPECT_EQ(dh_public_key(priv.data(), pub.data()), 0);
  return pub;
}

// The remote length is passed separately so that tests can offer keys shorter or longer than 128
// bytes. The size of the returned vector is part of the result, since leading zeros are left out.
Bytes secret_of(const Bytes& priv, const uint8_t* remote, size_t n) {
  Bytes secret;
  EXPECT_EQ(dh_compute_secret(priv.data(), remote, n, &secret), 0);
  return secret;
}

// An input of only zeros, or an empty one, gives an empty vector.
Bytes strip_zeros(const Bytes& b) {
  auto first = std::find_if(b.begin(), b.end(), [](uint8_t x) { return x != 0; });
  return Bytes(first, b.end());
}

TEST(RtmfpCryptoDigest, KnownVectors) {
  uint8_t out[kSha256Size];
  ASSERT_EQ(sha256(reinterpret_cast<const uint8_t*>("abc"), 3, out), 0);
  EXPECT_EQ(hex(out, sizeof out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 §4.3, test case 2.
  const char* data = "what do ya want for nothing?";
  ASSERT_EQ(hmac_sha256(reinterpret_cast<const uint8_t*>("Jefe"), 4,
                       reinterpret_cast<const uint8_t*>(data), strlen(data), out),
            0);
  EXPECT_EQ(hex(out, sizeof out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// A key set once gives the same MACs as the one-shot function, message after
// message, and gives none once cleared or replaced by a refused key.
TEST(RtmfpCryptoDigest, ReusableHmacKey) {
  // RFC 4231 §4.2 and §4.3, test cases 1 and 2.
  const std::string case1 = "Hi There";
  const std::string case2 = "what do ya want for nothing?";
  const Bytes key1(20, 0x0b);
  uint8_t out[kSha256Size];
  HmacSha256Key key;
  EXPECT_FALSE(key.has_key());
  EXPECT_EQ(key.compute(reinterpret_cast<const uint8_t*>(case1.data()), case1.size(), out), -1);
  ASSERT_EQ(key.set_key(reinterpret_cast<const uint8_t*>("Jefe"), 4), 0);
  // The second round shows that computing a MAC does not use up the key: the same message must
  // give the same result again.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(key.compute(reinterpret_cast<const uint8_t*>(case2.data()), case2.size(), out), 0);
    EXPECT_EQ(hex(out, sizeof out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
  // Setting a key over a live one must replace it completely, so the first case's vector now has
  // to match.
  ASSERT_EQ(key.set_key(key1.data(), key1.size()), 0);
  ASSERT_EQ(key.compute(reinterpret_cast<const uint8_t*>(case1.data()), case1.size(), out), 0);
  EXPECT_EQ(hex(out, sizeof out), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  uint8_t one_shot[kSha256Size];
  // A null pointer is accepted as a message when its length is zero.
  ASSERT_EQ(key.compute(nullptr, 0, out), 0);
  ASSERT_EQ(hmac_sha256(key1.data(), key1.size(), nullptr, 0, one_shot), 0);
  EXPECT_TRUE(constant_time_equal(out, one_shot, sizeof out));
  // Only the last byte differs, so comparing 32 bytes must fail while comparing the first 31 must
  // still succeed.
  one_shot[31] ^= 1;
  EXPECT_FALSE(constant_time_equal(out, one_shot, sizeof out));
  EXPECT_TRUE(constant_time_equal(out, one_shot, 31));
  // A refused key also removes the one set before, so later calls fail instead of using the old
  // key.
  EXPECT_EQ(key.set_key(nullptr, 0), -1);
  EXPECT_FALSE(key.has_key());
  EXPECT_EQ(key.compute(key1.data(), key1.size(), out), -1);
}

TEST(RtmfpCryptoAes, CbcWithZeroIvAndNoPadding) {
  // FIPS-197 Appendix C.1: with a zero IV the first CBC block is AES itself.
  Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  Bytes p1 = from_hex("00112233445566778899aabbccddeeff");
  Bytes p2 = from_hex("0f0e0d0c0b0a09080706050403020100");
  Bytes data = p1;
  data.insert(data.end(), p2.begin(), p2.end());
  // Encryption works in place and adds no padding block, so 32 bytes stay 32 bytes.
  ASSERT_EQ(aes_cbc_encrypt(key.data(), key.size(), data.data(), data.size()), 0);
  ASSERT_EQ(data.size(), 32u);
  EXPECT_EQ(hex(data.data(), 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  // Second block chains: C2 = AES(P2 ^ C1).
  Bytes chained(16);
  for (int i = 0; i < 16; ++i) chained[i] = p2[i] ^ data[i];
  ASSERT_EQ(aes_cbc_encrypt(key.data(), key.size(), chained.data(), 16), 0);
  EXPECT_EQ(hex(data.data() + 16, 16), hex(chained));

  ASSERT_EQ(aes_cbc_decrypt(key.data(), key.size(), data.data(), data.size()), 0);
  EXPECT_EQ(hex(data.data(), 16), hex(p1));
  EXPECT_EQ(hex(data.data() + 16, 16), hex(p2));
}

TEST(RtmfpCryptoAes, RefusesBadKeyOrLengthWithoutTouchingData) {
  Bytes key(16, 0x42);
  Bytes data(20, 0x33);
  const Bytes original = data;
  // Each call breaks a single rule: key length 15 or 17, a null key, or a data length of 20 or 4
  // that is not a multiple of 16. One comparison after the five calls shows that none of them
  // wrote to the buffer.
  EXPECT_EQ(aes_cbc_encrypt(key.data(), 15, data.data(), 16), -1);
  EXPECT_EQ(aes_cbc_decrypt(key.data(), 17, data.data(), 16), -1);
  EXPECT_EQ(aes_cbc_encrypt(nullptr, 16, data.data(), 16), -1);
  EXPECT_EQ(aes_cbc_encrypt(key.data(), 16, data.data(), 20), -1);
  EXPECT_EQ(aes_cbc_decrypt(key.data(), 16, data.data(), 4), -1);
  EXPECT_EQ(data, original);
  // Zero is a multiple of the block size, so empty data is a success.
  EXPECT_EQ(aes_cbc_encrypt(key.data(), 16, data.data(), 0), 0);
}

TEST(RtmfpCryptoRandom, FillsAndDiffers) {
  uint8_t a[32] = {}, b[32] = {};
  ASSERT_EQ(random_bytes(a, sizeof a), 0);
  ASSERT_EQ(random_bytes(b, sizeof b), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(random_bytes(nullptr, 0), 0);
}

TEST(RtmfpCryptoDh, PublicValueIsTwoToThePrivateModP) {
  // 2^1 = 2 and 2^1024 mod p = 2^1024 - p (p lies between 2^1023 and 2^1024).
  Bytes two(kDhKeySize, 0);
  two[127] = 2;
  EXPECT_EQ(hex(public_of(exponent(1, 0))), hex(two));
  Bytes complement(kDhKeySize);
  unsigned carry = 1;
  // Computes 2^1024 - p as the two's complement of p: invert each byte and add one, carrying from
  // the last byte to the first. The last byte of p is 0xFF, which inverts to 0x00 and becomes 0x01
  // with no carry. The cast is needed because ~ works on a promoted int and would otherwise give a
  // negative value.
  for (size_t i = kDhKeySize; i-- > 0;) {
    unsigned v = static_cast<uint8_t>(~kPrime[i]) + carry;
    complement[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_EQ(hex(public_of(exponent(1024, 0))), hex(complement));
}

TEST(RtmfpCryptoDh, GeneratedPairsAgreeOnTheSecret) {
  uint8_t priv_a[kDhKeySize], pub_a[kDhKeySize], priv_b[kDhKeySize], pub_b[kDhKeySize];
  ASSERT_EQ(dh_generate_key_pair(priv_a, pub_a), 0);
  ASSERT_EQ(dh_generate_key_pair(priv_b, pub_b), 0);
  // Recomputing the public key from the private one shows that the generated halves belong
  // together.
  EXPECT_EQ(hex(public_of(Bytes(priv_a, priv_a + kDhKeySize))), hex(pub_a, kDhKeySize));
  Bytes ab = secret_of(Bytes(priv_a, priv_a + kDhKeySize), pub_b, kDhKeySize);
  Bytes ba = secret_of(Bytes(priv_b, priv_b + kDhKeySize), pub_a, kDhKeySize);
  EXPECT_EQ(ab, ba);
  ASSERT_FALSE(ab.empty());
  EXPECT_NE(ab[0], 0);  // never a leading zero byte
}

TEST(RtmfpCryptoDh, SecretWithLeadingZeroIsReturnedWithoutIt) {
  // Search fixed exponents for a pair whose shared secret is below 2^1016,
  // i.e. whose 128-byte form starts with 0x00 (about one pair in 256).
  const Bytes a = exponent(0x5EED, 0xA5);
  const Bytes pub_a = public_of(a);
  for (uint32_t n = 1; n < 20000; ++n) {
    Bytes b = exponent(n, 0x3C);
    Bytes pub_b = public_of(b);
    Bytes ab = secret_of(a, pub_b.data(), pub_b.size());
    // A full-length secret had no leading zero byte to drop, so this pair does not show the case;
    // try the next exponent.
    if (ab.size() == kDhKeySize) continue;
    SCOPED_TRACE(n);
    ASSERT_FALSE(ab.empty());
    EXPECT_NE(ab[0], 0);
    // The other side must drop the same byte, or the two peers would derive different keys from
    // one secret.
    EXPECT_EQ(secret_of(b, pub_a.data(), pub_a.size()), ab);
    return;
  }
  FAIL() << "no pair with a short secret found";
}

TEST(RtmfpCryptoDh, RemoteKeyShorterThan128BytesIsABigEndianInteger) {
  // Find a public value with a leading zero byte, then pass it both ways.
  const Bytes one = exponent(1, 0);  // secret = remote^1: shows the value itself
  const Bytes a = exponent(0xC0FFEE, 0x77);
  for (uint32_t n = 1; n < 20000; ++n) {
    Bytes b = exponent(n, 0x91);
    Bytes pub_b = public_of(b);
    if (pub_b[0] != 0) continue;
    SCOPED_TRACE(n);
    Bytes short_key = strip_zeros(pub_b);
    ASSERT_LT(short_key.size(), kDhKeySize);
    // With the exponent 1 the secret equals the remote value, so the padded and the short form
    // must both come back without leading zeros.
    EXPECT_EQ(secret_of(one, pub_b.data(), pub_b.size()), short_key);
    EXPECT_EQ(secret_of(one, short_key.data(), short_key.size()), short_key);
    // A large exponent gives equal secrets here only if the short key is read as the same number,
    // with the missing zeros at the front.
    EXPECT_EQ(secret_of(a, short_key.data(), short_key.size()), secret_of(a, pub_b.data(), pub_b.size()));
    return;
  }
  FAIL() << "no public value with a leading zero found";
}

TEST(RtmfpCryptoDh, RejectsDegenerateOrOversizedRemoteKeys) {
  const Bytes a = exponent(7, 0x11);
  Bytes p_minus1 = kPrime;
  p_minus1[127] -= 1;
  Bytes too_long(kDhKeySize + 1, 0);
  too_long[128] = 5;
  // The values 0, 1 and p-1 would give a secret of 0, 1 or p-1 whatever the private key is. The
  // next two are p itself and a number above it. The last one holds the small number 5, but in 129
  // bytes, so its length alone must get it refused.
  const Bytes bad[] = {{0x00}, {0x01}, Bytes(kDhKeySize, 0), p_minus1, kPrime, Bytes(kDhKeySize, 0xFF),
                       too_long};
  for (const Bytes& remote : bad) {
    // Starts non-empty to show that a refusal clears the output.
    Bytes secret{1, 2, 3};
    EXPECT_EQ(dh_compute_secret(a.data(), remote.data(), remote.size(), &secret), -1) << hex(remote);
    EXPECT_TRUE(secret.empty());
  }
  Bytes secret;
  EXPECT_EQ(dh_compute_secret(a.data(), nullptr, 0, &secret), -1);
  const uint8_t two = 2;
  EXPECT_EQ(dh_compute_secret(a.data(), &two, 1, &secret), 0);  // smallest valid value
}

TEST(RtmfpDefaultKey, ParsesThirtyTwoHexDigitsOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"000102030405060708090A0B0C0D0E0F", true},
      {"000102030405060708090a0b0c0d0e0", false},    // 31 digits
      {"000102030405060708090a0b0c0d0e0f0", false},  // 33
      {"000102030405060708090a0b0c0d0e0g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, kDefaultKeySize> key{};
    EXPECT_EQ(parse_key_hex(c.text, &key), c.ok) << c.text;
    if (c.ok) {
      // The text spells the bytes 00 to 0f in order, so each byte equals its index, in lower or
      // upper case.
      for (size_t i = 0; i < key.size(); ++i) EXPECT_EQ(key[i], i) << c.text;
    }
  }
}

}  // namespace
}  // namespace rtmfp::crypto
