// The NetConnection messages: decoding of every message type into a name
// and one parameter, the exact bytes of the encoders, the address strings
// of "setPeerInfo", and which targets are rendezvous servers.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netconn/connector.h"
#include "netconn/netstream_message.h"

namespace {

using namespace rtmfp;
using namespace rtmfp::netstream;
using Bytes = std::vector<uint8_t>;

// Hex digits (spaces ignored).
Bytes H(const char* hex) {
  Bytes out;
  std::string digits;
  for (const char* p = hex; *p; ++p) {
    if (*p != ' ') digits += *p;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
Bytes T(const char* text) { return Bytes(text, text + std::strlen(text)); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

template <typename F>
Bytes Encode(F f, size_t size = kCommandAreaSize) {
  Bytes out(size);
  int n = f(out.data(), out.size());
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(NetStreamMessage, DecodesEachType) {
  struct Case {
    const char* label;
    Bytes bytes;
    uint8_t type;
    std::string name;
    double transactionId;
    int32_t parameterType;
  };
  const Case cases[] = {
      {"AMF0 command with null and object",
       Encode([](uint8_t* o, size_t s) { return EncodeResult(o, s, 3, "NetConnection.Connect.Success", "ok"); }),
       kAmf0Command, "_result", 3, amf::AMF_OBJECT},
      {"AMF0 command without the null",
       Encode([](uint8_t* o, size_t s) { return EncodeConnect(o, s, "rtmfp://1.2.3.4:1935/x", "h.test"); }),
       kAmf0Command, "connect", 1, amf::AMF_OBJECT},
      {"AMF0 command whose parameter is the null",
       H("14 00000000 02 0004") + T("ping") + H("00 4008000000000000 05"), kAmf0Command, "ping", 3,
       amf::AMF_NULL},
      {"AMF3 play as this system writes it",
       Encode([](uint8_t* o, size_t s) { return EncodePlay(o, s, "samples"); }), kAmf3Command, "play", 0,
       amf::AMF_STRING},
      {"AMF3 createStream: parameter, then a null",
       H("11 00 00000000 02 000C") + T("createStream") + H("00 4000000000000000 05"), kAmf3Command,
       "createStream", 0, amf::AMF_NUMBER},
      {"AMF3 data with a byte array", H("0F 00 00000000 02 000B") + T("onRecvBytes") + H("11 0C 07 010203"),
       kAmf3Data, "onRecvBytes", 0, amf::AMF_AVMPLUS},
      {"raw 0x04, whole", Encode([](uint8_t* o, size_t s) { return EncodeKeepAlive(o, s, 10000, 10000); }),
       kRawKeepAlive, "setPeerInfoResp", 0, amf::AMF_INVALID},
      {"raw 0x04, short", H("04 0000"), kRawKeepAlive, "setPeerInfoResp", 0, amf::AMF_INVALID},
  };
  // One message for all: each decode starts from what the last one left.
  Message m;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ASSERT_EQ(DecodeMessage(k.bytes.data(), k.bytes.size(), &m), 0);
    EXPECT_EQ(m.type, k.type);
    EXPECT_EQ(Str(m.name, m.nameLength), k.name);
    EXPECT_TRUE(m.Is(k.name.c_str()));
    EXPECT_EQ(m.transactionId, k.transactionId);
    EXPECT_EQ(m.parameter.type, k.parameterType);
  }
}

TEST(NetStreamMessage, DecodedValues) {
  Message m;
  Bytes play = Encode([](uint8_t* o, size_t s) { return EncodePlay(o, s, "samples"); });
  ASSERT_EQ(DecodeMessage(play.data(), play.size(), &m), 0);
  EXPECT_EQ(Str(m.parameter.bytes, m.parameter.length), "samples");
  EXPECT_FALSE(m.Is("pla"));
  EXPECT_FALSE(m.Is("player"));

  Bytes result = Encode([](uint8_t* o, size_t s) { return EncodeResult(o, s, 1, "NetConnection.Connect.Success", "ok"); });
  ASSERT_EQ(DecodeMessage(result.data(), result.size(), &m), 0);
  const amf::AmfValue* code = amf::findProperty(m.parameter.object, "code");
  ASSERT_EQ(code->type, amf::AMF_STRING);
  EXPECT_EQ(Str(code->bytes, code->length), "NetConnection.Connect.Success");

  // setPeerInfo: the first address is the parameter, the others follow in `rest`.
  Bytes info = Encode([](uint8_t* o, size_t s) { return EncodeSetPeerInfo(o, s, {"a:1", "b:2", "c:3"}); });
  ASSERT_EQ(DecodeMessage(info.data(), info.size(), &m), 0);
  EXPECT_EQ(Str(m.parameter.bytes, m.parameter.length), "a:1");
  EXPECT_EQ(Bytes(m.rest, m.rest + m.restLength), H("02 0003") + T("b:2") + H("02 0003") + T("c:3"));

  Bytes data = H("0F 00 00000000 02 000B") + T("onRecvBytes") + H("11 0C 07 0A0B0C");
  ASSERT_EQ(DecodeMessage(data.data(), data.size(), &m), 0);
  EXPECT_EQ(Bytes(m.parameter.bytes, m.parameter.bytes + m.parameter.length), H("0A0B0C"));
}

TEST(NetStreamMessage, KeepAliveLogsTheSessionTimes) {
  Message m;
  Bytes raw = H("04");
  testing::internal::CaptureStdout();
  ASSERT_EQ(DecodeMessage(raw.data(), raw.size(), &m), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("recv 0x04(setPeerInfoResp), server keep alive time:10000, client keep alive time:10000\n"),
            std::string::npos)
      << out;
}

TEST(NetStreamMessage, RefusesOtherTypesAndCutMessages) {
  const Bytes cases[] = {
      {},
      H("01 00000000"),
      H("14 00000000 02 0004") + T("play"),               // no transaction id
      H("14 00000000 00 3FF0000000000000 00 0000000000000000 05 02 0001") + T("x"),  // name is a number
      H("0F 00 00000000 02 0001") + T("x") + H("11 0C 09 01"),                      // byte array cut
  };
  Message m;
  for (const Bytes& b : cases) EXPECT_EQ(DecodeMessage(b.data(), b.size(), &m), -1) << ::testing::PrintToString(b);
}

TEST(NetStreamMessage, EncodersExactBytes) {
  const Bytes zero = H("00 0000000000000000");
  struct Case {
    const char* label;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"play", Encode([](uint8_t* o, size_t s) { return EncodePlay(o, s, "samples"); }),
       H("11 04 00000000 02 0004") + T("play") + zero + H("05 02 0007") + T("samples")},
      {"onRecvBytes",
       Encode([](uint8_t* o, size_t s) {
         const uint8_t b[] = {1, 2, 3};
         return EncodeOnRecvBytes(o, s, b, 3);
       }),
       H("14 00000000 02 000B") + T("onRecvBytes") + zero + H("05 11 0C 07 010203")},
      {"setPeerInfo", Encode([](uint8_t* o, size_t s) { return EncodeSetPeerInfo(o, s, {"1.2.3.4:5", "6.7.8.9:10"}); }),
       H("14 00000000 02 000B") + T("setPeerInfo") + zero + H("05 02 0009") + T("1.2.3.4:5") + H("02 000A") +
           T("6.7.8.9:10")},
      {"onStatus", Encode([](uint8_t* o, size_t s) { return EncodeOnStatus(o, s, "NetStream.Play.Start", "playing"); }),
       H("14 00000000 02 0008") + T("onStatus") + zero + H("05 03 0005") + T("level") + H("02 0006") + T("status") +
           H("0004") + T("code") + H("02 0014") + T("NetStream.Play.Start") + H("000B") + T("description") +
           H("02 0007") + T("playing") + H("000009")},
      {"_result", Encode([](uint8_t* o, size_t s) { return EncodeResult(o, s, 1, "C", "D"); }),
       H("14 00000000 02 0007") + T("_result") + H("00 3FF0000000000000 05 03 0005") + T("level") + H("02 0006") +
           T("status") + H("0004") + T("code") + H("02 0001") + T("C") + H("000B") + T("description") +
           H("02 0001") + T("D") + H("000009")},
      {"keep-alive", Encode([](uint8_t* o, size_t s) { return EncodeKeepAlive(o, s, 10000, 20000); }),
       H("04 00000000 0029 00002710 00004E20")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(k.got, k.want);
  }
}

// "connect": the command object's properties, in order, with their values.
TEST(NetStreamMessage, ConnectCommandObject) {
  Bytes b = Encode([](uint8_t* o, size_t s) { return EncodeConnect(o, s, "rtmfp://1.2.3.4:1935/x", "lab.example"); });
  ASSERT_GT(b.size(), 25u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 25), H("14 00000000 02 0007") + T("connect") + H("00 3FF0000000000000 03"));
  Message m;
  ASSERT_EQ(DecodeMessage(b.data(), b.size(), &m), 0);
  struct Property {
    const char* name;
    int32_t type;
    std::string text;
    double number;
  };
  const Property want[] = {
      {"app", amf::AMF_STRING, "", 0},
      {"flashVer", amf::AMF_STRING, "Win 22,0,0,209", 0},
      {"swfUrl", amf::AMF_STRING, "http://lab.example/flashp2p_chat_demo/flashp2pchatdemo.swf", 0},
      {"tcUrl", amf::AMF_STRING, "rtmfp://1.2.3.4:1935/x", 0},
      {"fpad", amf::AMF_BOOLEAN, "", 0},
      {"capabilities", amf::AMF_NUMBER, "", 235},
      {"audioCodecs", amf::AMF_NUMBER, "", 3575},
      {"videoCodecs", amf::AMF_NUMBER, "", 252},
      {"videoFunction", amf::AMF_NUMBER, "", 1},
      {"pageUrl", amf::AMF_STRING, "http://lab.example/flashp2p_chat_demo/", 0},
      {"objectEncoding", amf::AMF_NUMBER, "", 3},
  };
  ASSERT_EQ(m.parameter.object.count, static_cast<int32_t>(std::size(want)));
  for (int32_t i = 0; i < m.parameter.object.count; ++i) {
    const amf::AmfValue& v = m.parameter.object.values[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(Str(v.name, v.nameLength), want[i].name);
    EXPECT_EQ(v.type, want[i].type);
    if (v.type == amf::AMF_STRING) {
      EXPECT_EQ(Str(v.bytes, v.length), want[i].text);
    } else {
      EXPECT_EQ(v.number, want[i].number);
    }
  }
}

TEST(NetStreamMessage, EncodersRefuseWhatDoesNotFit) {
  uint8_t small[10];
  EXPECT_EQ(EncodePlay(small, sizeof small, "samples"), -1);
  EXPECT_EQ(EncodeKeepAlive(small, sizeof small, 1, 2), -1);
  Bytes payload(kMaxRecvBytesPayload, 0x5A);
  Bytes buffer(kOnRecvBytesBufferSize);
  EXPECT_EQ(EncodeOnRecvBytes(buffer.data(), buffer.size(), payload.data(), payload.size()),
            static_cast<int>(kOnRecvBytesBufferSize));
  EXPECT_EQ(EncodeOnRecvBytes(buffer.data(), buffer.size() - 1, payload.data(), payload.size()), -1);
}

uint32_t Ip(const char* text) { return inet_addr(text); }

TEST(NetStreamMessage, PeerInfoAddresses) {
  EXPECT_EQ(PeerInfoAddresses({Ip("127.0.0.1"), Ip("10.1.2.3")}, 4242), std::vector<std::string>{"10.1.2.3:4242"});
  EXPECT_EQ(PeerInfoAddresses({Ip("127.0.0.1")}, 1), std::vector<std::string>{});
  EXPECT_EQ(PeerInfoAddresses({Ip("127.0.0.5"), Ip("127.0.0.1"), Ip("127.0.0.6")}, 7),
            (std::vector<std::string>{"127.0.0.5:7", "127.0.0.6:7"}));
  std::vector<uint32_t> many;
  for (int i = 1; i <= 12; ++i) many.push_back(Ip(("10.0.0." + std::to_string(i)).c_str()));
  std::vector<std::string> got = PeerInfoAddresses(many, 9);
  ASSERT_EQ(got.size(), kMaxPeerInfoAddresses);
  EXPECT_EQ(got.front(), "10.0.0.1:9");
  EXPECT_EQ(got.back(), "10.0.0.10:9");
}

TEST(NetStreamMessage, ServerTargets) {
  struct Case {
    std::string target;
    bool server;
  };
  const Case cases[] = {
      {"rtmfp://1.2.3.4:1935/x", true},
      {"rtmfp://1.2.3.4:1935?type=zadoz", true},
      {"RTMFP://host", true},
      {"rtmfp://x", true},
      {"rtmfp://", false},
      {"rtmfp:/", false},
      {std::string(64, 'a'), false},
      {"", false},
  };
  for (const Case& k : cases) EXPECT_EQ(IsServerTarget(k.target.data(), k.target.size()), k.server) << k.target;
}

}  // namespace
