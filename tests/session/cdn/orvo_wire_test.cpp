/*
 * Pins the Orvo wire format to exact bytes: varints, stream paths taken from URLs, request,
 * response and chunk bodies, and the cutting of packages out of a byte stream. Expected wires are
 * assembled by hand, so the encoders are held to literal bytes and not only to their own decoders.
 * Received bytes are cut into packages first, and a body then goes to the decoder for its type.
 * Package bodies and chunk data come back as pointers into the input buffer, so that buffer must
 * outlive them.
 */
#include "session/cdn/orvo_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/log.h"
#include "support/log_capture.h"

namespace lumora {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A package is one type byte, the body length in four bytes with the highest first, then the body.
// The length leaves out the five header bytes: a 3-byte body is announced as 00 00 00 03 and takes
// 8 bytes in all.
Bytes package(uint8_t type, const Bytes& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return cat({{type, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
              body});
}

// Last line written to standard output while fn ran with every level on.
std::string logged(const std::function<void()>& fn) {
  const std::string out = test::logged_while(kLogBitDebug | kLogBitState | kLogBitError, fn);
  // Expects a prefix of bracketed tags, as in "[a][b]text". The last "][" finds the start of the
  // final tag and the next ']' ends the prefix, which leaves "text" and its newline. A message
  // that itself contains "][" would be cut too late. Output without such a pair is returned whole.
  size_t tag = out.rfind("][");
  return tag == std::string::npos ? out : out.substr(out.find(']', tag + 2) + 1);
}

// Groups hold seven bits, and the top bit says that another byte follows. 404 is 3 * 128 + 20, so
// 20 goes first with the top bit set, 0x94, and 0x03 ends the varint.
TEST(OrvoVarint, EncodesAndDecodesGroupsLowFirst) {
  struct Case {
    uint64_t value;
    Bytes wire;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {200, {0xC8, 0x01}},
      {404, {0x94, 0x03}},
      {0xFFFFFFFFu, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    uint8_t out[kVarintMaxSize];
    // Must be an assert, because the next comparison reads this many bytes from out.
    ASSERT_EQ(varint_encode(c.value, out, sizeof out), c.wire.size()) << c.value;
    EXPECT_EQ(Bytes(out, out + c.wire.size()), c.wire);
    // With one byte too little room the encoder reports 0. For the one-byte values this tries a
    // capacity of 0.
    EXPECT_EQ(varint_encode(c.value, out, c.wire.size() - 1), 0u);
    // Starts at 1 so that the case for value 0 fails if the decoder leaves the result unwritten.
    uint64_t back = 1;
    EXPECT_EQ(varint_decode(c.wire.data(), c.wire.size(), &back), c.wire.size());
    EXPECT_EQ(back, c.value);
  }
}

TEST(OrvoVarint, DecodeFailsWhenTheVarintDoesNotEnd) {
  Bytes cut = {0xC8};
  // Ten groups of seven bits already cover 64 bits, so an eleven-byte varint is refused even
  // though its last byte has the top bit clear.
  Bytes eleven(11, 0x80);
  eleven.back() = 0x01;
  uint64_t v = 0;
  EXPECT_EQ(varint_decode(cut.data(), cut.size(), &v), 0u);
  EXPECT_EQ(varint_decode(eleven.data(), eleven.size(), &v), 0u);
  EXPECT_EQ(varint_decode(nullptr, 0, &v), 0u);
}

// The host is the domain, without its port, unless it is an IPv4 literal; then the first path
// segment is the domain and the rest moves along by one. The stream name ends at its first dot, so
// abc.x.flv gives abc, and a name without a dot is refused. Empty parts and schemes other than
// http and https, or no scheme, fail too.
TEST(OrvoStreamPath, DomainAppAndStreamFromTheUrl) {
  struct Case {
    const char* url;
    const char* path;  // null: cannot be built
  } cases[] = {
      {"http://H/live/abc.flv?t=1", "H/live/abc"},
      {"http://H:8080/live/abc.flv", "H/live/abc"},
      {"https://H/live/abc.flv", "H/live/abc"},
      {"http://10.0.0.1/H/live/abc.flv", "H/live/abc"},
      {"http://10.0.0.1:80/H/live/abc.flv?x=1", "H/live/abc"},
      {"http://H/live/abc.x.flv/more", "H/live/abc"},
      {"http://300.0.0.1/live/abc.flv", "300.0.0.1/live/abc"},  // not an IPv4 literal
      {"http://1.2.3/live/abc.flv", "1.2.3/live/abc"},
      {"http://H/live/abc?x=a.b", nullptr},  // the query is not part of the path
      {"http://H/live", nullptr},
      {"http://H/live/abc", nullptr},
      {"http://H//abc.flv", nullptr},
      {"http://H/live/.flv", nullptr},
      {"http:///live/abc.flv", nullptr},
      {"http://10.0.0.1/live/abc.flv", nullptr},  // domain live, app abc.flv, no stream
      {"http://H", nullptr},
      {"ftp://H/live/abc.flv", nullptr},
      {"H/live/abc.flv", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    OrvoStreamPath p;
    int rc = orvo_parse_stream_path(c.url, &p);
    if (c.path == nullptr) {
      EXPECT_EQ(rc, -1) << c.url;
    } else {
      ASSERT_EQ(rc, 0) << c.url;
      EXPECT_EQ(p.joined(), c.path) << c.url;
    }
  }
}

// The body is 2 bytes for the version, 12 for the path, 21 for the parameter text and 2 for the
// empty field 4, which makes 37, and the header brings it to 42. The stream_param wrapper is sent
// even when there is nothing to put in it.
TEST(OrvoRequest, BytesForNeedIdZeroWithoutQuery) {
  uint8_t area[kOrvoRequestArea];
  int n = orvo_encode_request_for_url("http://H/live/abc.flv", 0, area, sizeof area);
  Bytes body = cat({{0x08, 0x02, 0x12, 0x0A},
                    bytes("H/live/abc"),
                    {0x1A, 0x13},
                    bytes("{\"stream_param\":\"\"}"),
                    {0x22, 0x00}});
  ASSERT_EQ(n, 42);
  EXPECT_EQ(Bytes(area, area + n), package(kOrvoRequest, body));
}

// The query starts after the first '?', so a later '?' stays in it. need_chunk_id is added only
// when it is not zero, and '&' only when a query stands before it. Quotes in the query go into the
// text unescaped, so the parser has to give back a="b" whole instead of stopping at the first
// inner quote.
TEST(OrvoRequest, ParameterTextCarriesQueryAndNeedChunkId) {
  struct Case {
    const char* url;
    uint32_t need;
    const char* q;
  } cases[] = {
      {"http://H/live/abc.flv", 0, ""},
      {"http://H/live/abc.flv", 7, "need_chunk_id=7"},
      {"http://H/live/abc.flv?a=1", 0, "a=1"},
      {"http://H/live/abc.flv?a=1", 7, "a=1&need_chunk_id=7"},
      {"http://H/live/abc.flv?", 7, "need_chunk_id=7"},
      {"http://H/live/abc.flv?a=\"b\"&c=?", 4294967295u, "a=\"b\"&c=?&need_chunk_id=4294967295"},
  };
  for (const Case& c : cases) {
    uint8_t area[kOrvoRequestArea];
    int n = orvo_encode_request_for_url(c.url, c.need, area, sizeof area);
    ASSERT_GT(n, 0) << c.url;
    OrvoPackage pkg;
    ASSERT_EQ(orvo_cut_package(area, static_cast<size_t>(n), &pkg), n);
    EXPECT_EQ(pkg.type, kOrvoRequest);
    OrvoRequest req;
    ASSERT_EQ(orvo_decode_request(pkg.body, pkg.body_length, &req), 0);
    EXPECT_EQ(req.stream_path, "H/live/abc");
    EXPECT_EQ(req.parameter_text, std::string("{\"stream_param\":\"") + c.q + "\"}");
    std::string q;
    // Starts at a value that no case expects, so a text without need_chunk_id has to set it to 0
    // explicitly.
    uint32_t need = 99;
    ASSERT_EQ(orvo_parse_parameter_text(req.parameter_text, &q, &need), 0) << c.url;
    EXPECT_EQ(q, c.q);
    EXPECT_EQ(need, c.need);
  }
}

// The 42 bytes of a request with no query grow to 43 here because the parameter text, 19 + 2005 =
// 2024 bytes, needs a two-byte length varint. 43 + 2005 is exactly 2048.
TEST(OrvoRequest, MustFitIn2048Bytes) {
  // 43 bytes of framing and fixed text around the query.
  std::string fits = "http://H/live/abc.flv?" + std::string(2005, 'a');
  std::string over = fits + "a";
  uint8_t area[kOrvoRequestArea + 16];
  EXPECT_EQ(orvo_encode_request_for_url(fits, 0, area, sizeof area), 2048);
  EXPECT_EQ(orvo_encode_request_for_url(over, 0, area, sizeof area), -1);
  // The capacity passed in is a limit of its own: a request of 2048 bytes fails with room for
  // 2047.
  EXPECT_EQ(orvo_encode_request_for_url(fits, 0, area, 2047), -1);
  EXPECT_EQ(orvo_encode_request_for_url("http://H/live", 0, area, sizeof area), -1);
}

// Field order, version and the empty last field are fixed, and nothing may follow. 0x82 0x00 also
// decodes to 2 but is refused, so the version has to be the single byte 0x02.
TEST(OrvoRequest, DecoderAcceptsOnlyTheSdkLayout) {
  Bytes good = cat({{0x08, 0x02, 0x12, 0x01}, bytes("p"), {0x1A, 0x01}, bytes("q"), {0x22, 0x00}});
  OrvoRequest req;
  ASSERT_EQ(orvo_decode_request(good.data(), good.size(), &req), 0);
  EXPECT_EQ(req.stream_path, "p");
  EXPECT_EQ(req.parameter_text, "q");
  Bytes bad[] = {
      cat({{0x08, 0x03}, Bytes(good.begin() + 2, good.end())}),        // version 3
      cat({{0x08, 0x82, 0x00}, Bytes(good.begin() + 2, good.end())}),  // long varint
      cat({{0x12, 0x01}, bytes("p"), {0x08, 0x02, 0x1A, 0x01}, bytes("q"), {0x22, 0x00}}),
      cat({good, {0x00}}),                                      // trailing byte
      Bytes(good.begin(), good.end() - 1),                      // field 4 cut
      cat({Bytes(good.begin(), good.end() - 1), {0x01, 'x'}}),  // field 4 not empty
      cat({{0x08, 0x02, 0x12, 0x09}, bytes("p")}),              // path past the end
  };
  for (const Bytes& b : bad) EXPECT_EQ(orvo_decode_request(b.data(), b.size(), &req), -1);
  std::string q;
  uint32_t need = 0;
  // The number must have digits and fit in 32 bits; 4294967296 is one more than the largest value.
  // A text without the complete stream_param wrapper is refused as well.
  for (const char* t :
       {"{\"stream_param\":\"need_chunk_id=x\"}", "{\"stream_param\":\"need_chunk_id=4294967296\"}",
        "{\"stream_param\":\"need_chunk_id=\"}", "{\"stream_param\":\"", "{}"}) {
    EXPECT_EQ(orvo_parse_parameter_text(t, &q, &need), -1) << t;
  }
}

// Keys are single bytes, not varints: in the 206 case that starts with 0x10, the bytes 0x10, 0x05
// and 0x88 are passed over one by one, though 0x88 has its top bit set, and 0x08 is then taken as
// the code key. The code and text may come in either order. An empty body decodes without error to
// code 0, which does not count as success, so callers must check the code as well as the return
// value.
TEST(OrvoResponse, DecodesCodesTextAndPassesOverUnknownKeys) {
  struct Case {
    Bytes body;
    int32_t code;
    const char* text;
    bool ok;
  } cases[] = {
      {{0x08, 0xC8, 0x01}, 200, "", true},
      {{0x08, 0xCE, 0x01}, 206, "", true},
      {{0x08, 0x94, 0x03}, 404, "", false},
      {cat({{0x08, 0xC8, 0x01, 0x12, 0x02}, bytes("ok")}), 200, "ok", true},
      {cat({{0x12, 0x02}, bytes("no"), {0x08, 0x93, 0x03}}), 403, "no", false},
      // 0x1A and its length byte are passed over one at a time, so its
      // content is read as keys.
      {{0x1A, 0x03, 0x08, 0xC8, 0x01}, 200, "", true},
      {{0x10, 0x05, 0x88, 0x08, 0xCE, 0x01}, 206, "", true},
      {{0x08, 0x94, 0x03, 0x08, 0xC8, 0x01}, 200, "", true},  // the last code counts
      {{}, 0, "", false},
      {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1, "", false},
  };
  for (const Case& c : cases) {
    OrvoResponse rsp;
    // Left over from an earlier use of the object; the decoder must clear it when the body holds
    // no text.
    rsp.text = "stale";
    ASSERT_EQ(orvo_decode_response(c.body.data(), c.body.size(), &rsp), 0);
    EXPECT_EQ(rsp.code, c.code);
    EXPECT_EQ(rsp.text, c.text);
    EXPECT_EQ(orvo_response_ok(rsp.code), c.ok);
  }
}

// The longest text accepted is 2047 bytes. 0xFF 0x0F is 127 + 15 * 128 = 2047, and 0x80 0x10 is 16
// * 128 = 2048, which fails although the bytes are present.
TEST(OrvoResponse, UndecodableBodiesFailWithDebugLine) {
  Bytes text2047 = cat({{0x12, 0xFF, 0x0F}, Bytes(2047, 'x')});
  Bytes text2048 = cat({{0x12, 0x80, 0x10}, Bytes(2048, 'x')});
  OrvoResponse rsp;
  ASSERT_EQ(orvo_decode_response(text2047.data(), text2047.size(), &rsp), 0);
  EXPECT_EQ(rsp.text.size(), 2047u);

  // In order: a code varint that does not end, a code key without a value, a text key without a
  // length, a text shorter than its length, a text length of 4294967295 after a valid code, and a
  // text over the bound. A valid code earlier in the body does not rescue it.
  Bytes bad[] = {
      {0x08, 0xC8},
      {0x08},
      {0x12},
      {0x12, 0x03, 'a', 'b'},
      {0x08, 0xC8, 0x01, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
      text2048,
  };
  for (const Bytes& b : bad) {
    int rc = 0;
    std::string line = logged([&] { rc = orvo_decode_response(b.data(), b.size(), &rsp); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(line, "Orvo receive RSP type package decode fail, bodylen: " +
                        std::to_string(b.size()) + "\n");
  }
}

TEST(OrvoResponse, EncodeWritesThePackageTheDecoderReads) {
  uint8_t out[64];
  int n = orvo_encode_response(200, "", out, sizeof out);
  // An empty text is left out altogether, with no key and no zero length, so the body is just the
  // code field.
  EXPECT_EQ(Bytes(out, out + n), package(kOrvoResponse, {0x08, 0xC8, 0x01}));
  for (int32_t code : {206, 404, -1}) {
    n = orvo_encode_response(code, "refused", out, sizeof out);
    ASSERT_GT(n, 0);
    OrvoPackage pkg;
    ASSERT_EQ(orvo_cut_package(out, static_cast<size_t>(n), &pkg), n);
    EXPECT_EQ(pkg.type, kOrvoResponse);
    EXPECT_EQ(pkg.body_length, orvo_response_body_size(code, 7));
    OrvoResponse rsp;
    ASSERT_EQ(orvo_decode_response(pkg.body, pkg.body_length, &rsp), 0);
    EXPECT_EQ(rsp.code, code);
    EXPECT_EQ(rsp.text, "refused");
  }
  // The package needs 5 + 3 + 2 + 7 = 17 bytes.
  EXPECT_EQ(orvo_encode_response(200, "refused", out, 14), -1);
  std::vector<uint8_t> big(4096);
  // There is ample room here, so what refuses the text is the same 2047-byte bound the decoder
  // applies.
  EXPECT_EQ(orvo_encode_response(200, std::string(2048, 'x'), big.data(), big.size()), -1);
}

// The chunk body opens with 17 bytes: type, a 4-byte id, a 4-byte data length and the 8-byte
// extra, all with the highest byte first. With the package header and 10 data bytes that makes 5 +
// 17 + 10 = 32.
TEST(OrvoChunk, PackageLayoutBothWays) {
  Bytes data = bytes("0123456789");
  Bytes wire =
      package(kOrvoChunk, cat({{5, 0, 0, 0x01, 0x02, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8}, data}));
  OrvoChunkView c{kChunkTypeStreamData, 0x0102, 10, 0x0102030405060708u, data.data()};
  Bytes out(orvo_chunk_package_size(10));
  ASSERT_EQ(orvo_encode_chunk(c, out.data(), out.size()), 32);
  EXPECT_EQ(out, wire);
  EXPECT_EQ(orvo_encode_chunk(c, out.data(), out.size() - 1), -1);

  OrvoPackage pkg;
  ASSERT_EQ(orvo_cut_package(wire.data(), wire.size(), &pkg), 32);
  OrvoChunkView d;
  ASSERT_EQ(orvo_decode_chunk(pkg.body, pkg.body_length, &d), 0);
  EXPECT_EQ(d.type, kChunkTypeStreamData);
  EXPECT_EQ(d.chunk_id, 0x0102u);
  EXPECT_EQ(d.length, 10u);
  EXPECT_EQ(d.extra, 0x0102030405060708u);
  // The view points into the wire, past 5 + 17 bytes of headers, so no data is copied and the view
  // lasts only as long as the buffer.
  EXPECT_EQ(d.data, wire.data() + 22);
}

TEST(OrvoChunk, DataLengthMustFitTheBody) {
  // A chunk header announcing 4 data bytes. Type 99 decodes like the others, so refusing unknown
  // types is left to the caller.
  Bytes head = {99, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes exact = cat({head, bytes("abcd")});
  Bytes longer = cat({head, bytes("abcdef")});  // bytes after the data are ignored
  OrvoChunkView d;
  ASSERT_EQ(orvo_decode_chunk(exact.data(), exact.size(), &d), 0);
  ASSERT_EQ(orvo_decode_chunk(longer.data(), longer.size(), &d), 0);
  EXPECT_EQ(d.length, 4u);

  Bytes past = cat({head, bytes("abc")});
  std::string line =
      logged([&] { EXPECT_EQ(orvo_decode_chunk(past.data(), past.size(), &d), -1); });
  EXPECT_EQ(line, "orvo chunk data length 4 exceeds package, bodylen:20\n");
  // In 32 bits, 17 + 0xFFFFFFFF would wrap to 16 and seem to fit this 18-byte body, so the length
  // check must not add that way.
  Bytes huge = {6, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 'x'};
  EXPECT_EQ(orvo_decode_chunk(huge.data(), huge.size(), &d), -1);
  // 16 is one byte less than the fixed part of a chunk body.
  line = logged([&] { EXPECT_EQ(orvo_decode_chunk(head.data(), 16, &d), -1); });
  EXPECT_EQ(line, "orvo chunk package too short, bodylen:16\n");
}

// A receive buffer as a session keeps it: reads are appended, whole
// packages handled and removed, a partial one kept.
struct Receiver {
  Bytes buffer;
  std::vector<std::pair<uint8_t, Bytes>> handled;
  // Returned to the cutter after each package; 0 lets it go on, and -1 ends the cutting and
  // becomes the result of read.
  int handler_result = 0;

  int read(const uint8_t* p, size_t n) {
    buffer.insert(buffer.end(), p, p + n);
    size_t consumed = 0;
    int rc =
        orvo_cut_packages(buffer.data(), buffer.size(), &consumed, [&](const OrvoPackage& pkg) {
          // The body is copied because it points into buffer, which the erase below shifts.
          handled.emplace_back(pkg.type, Bytes(pkg.body, pkg.body + pkg.body_length));
          return handler_result;
        });
    // Removal waits until cutting is over, since the cutter is still reading from buffer while it
    // calls the handler. After a failure nothing is removed, so packages already handled stay in
    // buffer and another read would hand them over again.
    if (rc == 0) buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(consumed));
    return rc;
  }
};

// Splits fall inside the header as well as the body, so a length field that arrives in pieces must
// also make the cutter wait with result 0 and consume nothing.
TEST(OrvoCutter, PackageSplitOverReadsIsHandledOnceWhenItsLastByteArrives) {
  Bytes chunk_data(100, 'd');
  OrvoChunkView c{kChunkTypeStreamData, 6, 100, 0, chunk_data.data()};
  Bytes chunk(orvo_chunk_package_size(100));
  orvo_encode_chunk(c, chunk.data(), chunk.size());
  Bytes response = package(kOrvoResponse, {0x08, 0xC8, 0x01});
  for (const Bytes& wire : {response, chunk}) {
    for (size_t split = 1; split < wire.size(); ++split) {
      Receiver r;
      ASSERT_EQ(r.read(wire.data(), split), 0);
      EXPECT_TRUE(r.handled.empty()) << split;
      ASSERT_EQ(r.read(wire.data() + split, wire.size() - split), 0);
      ASSERT_EQ(r.handled.size(), 1u) << split;
      EXPECT_EQ(r.handled[0].second, Bytes(wire.begin() + 5, wire.end()));
      EXPECT_TRUE(r.buffer.empty());
    }
  }
  // One byte per read.
  Receiver r;
  for (uint8_t b : chunk) ASSERT_EQ(r.read(&b, 1), 0);
  ASSERT_EQ(r.handled.size(), 1u);
  OrvoChunkView d;
  ASSERT_EQ(orvo_decode_chunk(r.handled[0].second.data(), r.handled[0].second.size(), &d), 0);
  EXPECT_EQ(d.chunk_id, 6u);
  EXPECT_EQ(Bytes(d.data, d.data + d.length), chunk_data);
}

// The cutter does not judge types or bodies: type 3 with an empty body is handed over, and so is
// the final response, whose body 0x08 would not decode.
TEST(OrvoCutter, SeveralPackagesInOneReadAreHandledInOrder) {
  Bytes wire = cat({package(kOrvoResponse, {0x08, 0xC8, 0x01}), package(kOrvoPiece, bytes("piece")),
                    package(3, {}), package(kOrvoClose, bytes("x")), package(kOrvoChunk, Bytes(17)),
                    package(kOrvoResponse, {0x08})});  // the last one is partial
  Receiver r;
  ASSERT_EQ(r.read(wire.data(), wire.size() - 1), 0);
  ASSERT_EQ(r.handled.size(), 5u);
  EXPECT_EQ(r.handled[0].first, kOrvoResponse);
  EXPECT_EQ(r.handled[1].first, kOrvoPiece);
  EXPECT_EQ(r.handled[1].second, bytes("piece"));
  EXPECT_EQ(r.handled[2].first, 3);
  EXPECT_TRUE(r.handled[2].second.empty());
  EXPECT_EQ(r.handled[3].first, kOrvoClose);
  EXPECT_EQ(r.handled[4].first, kOrvoChunk);
  // What stays is the 5-byte header of the last package, still waiting for its single body byte.
  EXPECT_EQ(r.buffer, Bytes(wire.end() - 6, wire.end() - 1));
  ASSERT_EQ(r.read(&wire.back(), 1), 0);
  EXPECT_EQ(r.handled.size(), 6u);
  EXPECT_TRUE(r.buffer.empty());
}

TEST(OrvoCutter, AnyPackageEncodes) {
  uint8_t out[8];
  EXPECT_EQ(orvo_encode_package(kOrvoClose, reinterpret_cast<const uint8_t*>("xyz"), 3, out, 8), 8);
  EXPECT_EQ(Bytes(out, out + 8), package(kOrvoClose, bytes("xyz")));
  EXPECT_EQ(orvo_encode_package(kOrvoClose, reinterpret_cast<const uint8_t*>("xyz"), 3, out, 7),
            -1);
  // A null body is accepted when its length is 0, and the result is the header alone.
  EXPECT_EQ(orvo_encode_package(kOrvoPiece, nullptr, 0, out, 5), 5);
}

TEST(OrvoCutter, HandlerResultStopsCuttingAtOnce) {
  Bytes wire = cat({package(kOrvoPiece, {}), package(kOrvoPiece, {})});
  Receiver r;
  r.handler_result = -1;
  EXPECT_EQ(r.read(wire.data(), wire.size()), -1);
  EXPECT_EQ(r.handled.size(), 1u);
}

// 0x00400000 is 4194304, the largest body length allowed. A longer one is refused from the header
// alone, so a receiver does not go on buffering for a body it would never accept.
TEST(OrvoCutter, BodyLengthAbove4MiBFailsAsSoonAsTheHeaderArrives) {
  Bytes at_bound = {kOrvoChunk, 0x00, 0x40, 0x00, 0x00};
  Bytes above = {kOrvoChunk, 0x00, 0x40, 0x00, 0x01};
  OrvoPackage pkg;
  // 0 means that more bytes are needed, not an error: the length is allowed but the body has not
  // arrived.
  EXPECT_EQ(orvo_cut_package(at_bound.data(), at_bound.size(), &pkg), 0);
  std::string line;
  line = logged([&] { EXPECT_EQ(orvo_cut_package(above.data(), above.size(), &pkg), -1); });
  EXPECT_EQ(line, "orvo package body too long, type:6, bodylen:4194305\n");
  Bytes ahead = cat({package(kOrvoPiece, {}), Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF}});
  Receiver r;
  EXPECT_EQ(r.read(ahead.data(), ahead.size()), -1);
  EXPECT_EQ(r.handled.size(), 1u);  // packages before the bad header are still handled

  Bytes body(kOrvoMaxBodyLength, 'z');
  Bytes largest = package(kOrvoPiece, body);
  EXPECT_EQ(orvo_cut_package(largest.data(), largest.size(), &pkg),
            static_cast<int>(kOrvoMaxBodyLength + 5));
  // The 17 fixed bytes count towards the body, so this data makes 4194304 - 16 + 17 = 4194305
  // bytes, one over the bound.
  OrvoChunkView c{kChunkTypeStreamData, 1, kOrvoMaxBodyLength - 16, 0, body.data()};
  EXPECT_EQ(orvo_encode_chunk(c, largest.data(), largest.size() + 100), -1);
}

}  // namespace
}  // namespace lumora
