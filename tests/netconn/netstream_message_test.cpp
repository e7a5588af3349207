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
Bytes h(const char* hex) {
  Bytes out;
  std::string digits;
  for (const char* p = hex; *p; ++p) {
    if (*p != ' ') digits += *p;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
Bytes t(const char* text) { return Bytes(text, text + std::strlen(text)); }
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string str(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

template <typename F>
Bytes encode(F f, size_t size = kCommandAreaSize) {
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
    double transaction_id;
    int32_t parameter_type;
  };
  const Case cases[] = {
      {"AMF0 command with null and object",
       encode([](uint8_t* o, size_t s) { return encode_result(o, s, 3, "NetConnection.Connect.Success", "ok"); }),
       kAmf0Command, "_result", 3, amf::kAmfObject},
      {"AMF0 command without the null",
       encode([](uint8_t* o, size_t s) { return encode_connect(o, s, "rtmfp://1.2.3.4:1935/x", "h.test"); }),
       kAmf0Command, "connect", 1, amf::kAmfObject},
      {"AMF0 command whose parameter is the null",
       h("14 00000000 02 0004") + t("ping") + h("00 4008000000000000 05"), kAmf0Command, "ping", 3,
       amf::kAmfNull},
      {"AMF3 play as this system writes it",
       encode([](uint8_t* o, size_t s) { return encode_play(o, s, "samples"); }), kAmf3Command, "play", 0,
       amf::kAmfString},
      {"AMF3 createStream: parameter, then a null",
       h("11 00 00000000 02 000C") + t("createStream") + h("00 4000000000000000 05"), kAmf3Command,
       "createStream", 0, amf::kAmfNumber},
      {"AMF3 data with a byte array", h("0F 00 00000000 02 000B") + t("onRecvBytes") + h("11 0C 07 010203"),
       kAmf3Data, "onRecvBytes", 0, amf::kAmfAvmplus},
      {"raw 0x04, whole", encode([](uint8_t* o, size_t s) { return encode_keep_alive(o, s, 10000, 10000); }),
       kRawKeepAlive, "setPeerInfoResp", 0, amf::kAmfInvalid},
      {"raw 0x04, short", h("04 0000"), kRawKeepAlive, "setPeerInfoResp", 0, amf::kAmfInvalid},
  };
  // One message for all: each decode starts from what the last one left.
  Message m;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    ASSERT_EQ(decode_message(k.bytes.data(), k.bytes.size(), &m), 0);
    EXPECT_EQ(m.type, k.type);
    EXPECT_EQ(str(m.name, m.name_length), k.name);
    EXPECT_TRUE(m.is(k.name.c_str()));
    EXPECT_EQ(m.transaction_id, k.transaction_id);
    EXPECT_EQ(m.parameter.type, k.parameter_type);
  }
}

TEST(NetStreamMessage, DecodedValues) {
  Message m;
  Bytes play = encode([](uint8_t* o, size_t s) { return encode_play(o, s, "samples"); });
  ASSERT_EQ(decode_message(play.data(), play.size(), &m), 0);
  EXPECT_EQ(str(m.parameter.bytes, m.parameter.length), "samples");
  EXPECT_FALSE(m.is("pla"));
  EXPECT_FALSE(m.is("player"));

  Bytes result = encode([](uint8_t* o, size_t s) { return encode_result(o, s, 1, "NetConnection.Connect.Success", "ok"); });
  ASSERT_EQ(decode_message(result.data(), result.size(), &m), 0);
  const amf::AmfValue* code = amf::find_property(m.parameter.object, "code");
  ASSERT_EQ(code->type, amf::kAmfString);
  EXPECT_EQ(str(code->bytes, code->length), "NetConnection.Connect.Success");

  // setPeerInfo: the first address is the parameter, the others follow in `rest`.
  Bytes info = encode([](uint8_t* o, size_t s) { return encode_set_peer_info(o, s, {"a:1", "b:2", "c:3"}); });
  ASSERT_EQ(decode_message(info.data(), info.size(), &m), 0);
  EXPECT_EQ(str(m.parameter.bytes, m.parameter.length), "a:1");
  EXPECT_EQ(Bytes(m.rest, m.rest + m.rest_length), h("02 0003") + t("b:2") + h("02 0003") + t("c:3"));

  Bytes data = h("0F 00 00000000 02 000B") + t("onRecvBytes") + h("11 0C 07 0A0B0C");
  ASSERT_EQ(decode_message(data.data(), data.size(), &m), 0);
  EXPECT_EQ(Bytes(m.parameter.bytes, m.parameter.bytes + m.parameter.length), h("0A0B0C"));
}

TEST(NetStreamMessage, KeepAliveLogsTheSessionTimes) {
  Message m;
  Bytes raw = h("04");
  testing::internal::CaptureStdout();
  ASSERT_EQ(decode_message(raw.data(), raw.size(), &m), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("recv 0x04(setPeerInfoResp), server keep alive time:10000, client keep alive time:10000\n"),
            std::string::npos)
      << out;
}

TEST(NetStreamMessage, RefusesOtherTypesAndCutMessages) {
  const Bytes cases[] = {
      {},
      h("01 00000000"),
      h("14 00000000 02 0004") + t("play"),               // no transaction id
      h("14 00000000 00 3FF0000000000000 00 0000000000000000 05 02 0001") + t("x"),  // name is a number
      h("0F 00 00000000 02 0001") + t("x") + h("11 0C 09 01"),                      // byte array cut
  };
  Message m;
  for (const Bytes& b : cases) EXPECT_EQ(decode_message(b.data(), b.size(), &m), -1) << ::testing::PrintToString(b);
}

TEST(NetStreamMessage, EncodersExactBytes) {
  const Bytes zero = h("00 0000000000000000");
  struct Case {
    const char* label;
    Bytes got;
    Bytes want;
  };
  const Case cases[] = {
      {"play", encode([](uint8_t* o, size_t s) { return encode_play(o, s, "samples"); }),
       h("11 04 00000000 02 0004") + t("play") + zero + h("05 02 0007") + t("samples")},
      {"onRecvBytes",
       encode([](uint8_t* o, size_t s) {
         const uint8_t b[] = {1, 2, 3};
         return encode_on_recv_bytes(o, s, b, 3);
       }),
       h("14 00000000 02 000B") + t("onRecvBytes") + zero + h("05 11 0C 07 010203")},
      {"setPeerInfo", encode([](uint8_t* o, size_t s) { return encode_set_peer_info(o, s, {"1.2.3.4:5", "6.7.8.9:10"}); }),
       h("14 00000000 02 000B") + t("setPeerInfo") + zero + h("05 02 0009") + t("1.2.3.4:5") + h("02 000A") +
           t("6.7.8.9:10")},
      {"onStatus", encode([](uint8_t* o, size_t s) { return encode_on_status(o, s, "NetStream.Play.Start", "playing"); }),
       h("14 00000000 02 0008") + t("onStatus") + zero + h("05 03 0005") + t("level") + h("02 0006") + t("status") +
           h("0004") + t("code") + h("02 0014") + t("NetStream.Play.Start") + h("000B") + t("description") +
           h("02 0007") + t("playing") + h("000009")},
      {"_result", encode([](uint8_t* o, size_t s) { return encode_result(o, s, 1, "C", "D"); }),
       h("14 00000000 02 0007") + t("_result") + h("00 3FF0000000000000 05 03 0005") + t("level") + h("02 0006") +
           t("status") + h("0004") + t("code") + h("02 0001") + t("C") + h("000B") + t("description") +
           h("02 0001") + t("D") + h("000009")},
      {"keep-alive", encode([](uint8_t* o, size_t s) { return encode_keep_alive(o, s, 10000, 20000); }),
       h("04 00000000 0029 00002710 00004E20")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    EXPECT_EQ(k.got, k.want);
  }
}

// "connect": the command object's properties, in order, with their values.
TEST(NetStreamMessage, ConnectCommandObject) {
  Bytes b = encode([](uint8_t* o, size_t s) { return encode_connect(o, s, "rtmfp://1.2.3.4:1935/x", "lab.example"); });
  ASSERT_GT(b.size(), 25u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 25), h("14 00000000 02 0007") + t("connect") + h("00 3FF0000000000000 03"));
  Message m;
  ASSERT_EQ(decode_message(b.data(), b.size(), &m), 0);
  struct Property {
    const char* name;
    int32_t type;
    std::string text;
    double number;
  };
  const Property want[] = {
      {"app", amf::kAmfString, "", 0},
      {"flashVer", amf::kAmfString, "Win 22,0,0,209", 0},
      {"swfUrl", amf::kAmfString, "http://lab.example/flashp2p_chat_demo/flashp2pchatdemo.swf", 0},
      {"tcUrl", amf::kAmfString, "rtmfp://1.2.3.4:1935/x", 0},
      {"fpad", amf::kAmfBoolean, "", 0},
      {"capabilities", amf::kAmfNumber, "", 235},
      {"audioCodecs", amf::kAmfNumber, "", 3575},
      {"videoCodecs", amf::kAmfNumber, "", 252},
      {"videoFunction", amf::kAmfNumber, "", 1},
      {"pageUrl", amf::kAmfString, "http://lab.example/flashp2p_chat_demo/", 0},
      {"objectEncoding", amf::kAmfNumber, "", 3},
  };
  ASSERT_EQ(m.parameter.object.count, static_cast<int32_t>(std::size(want)));
  for (int32_t i = 0; i < m.parameter.object.count; ++i) {
    const amf::AmfValue& v = m.parameter.object.values[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(str(v.name, v.name_length), want[i].name);
    EXPECT_EQ(v.type, want[i].type);
    if (v.type == amf::kAmfString) {
      EXPECT_EQ(str(v.bytes, v.length), want[i].text);
    } else {
      EXPECT_EQ(v.number, want[i].number);
    }
  }
}

TEST(NetStreamMessage, EncodersRefuseWhatDoesNotFit) {
  uint8_t small[10];
  EXPECT_EQ(encode_play(small, sizeof small, "samples"), -1);
  EXPECT_EQ(encode_keep_alive(small, sizeof small, 1, 2), -1);
  Bytes payload(kMaxRecvBytesPayload, 0x5A);
  Bytes buffer(kOnRecvBytesBufferSize);
  EXPECT_EQ(encode_on_recv_bytes(buffer.data(), buffer.size(), payload.data(), payload.size()),
            static_cast<int>(kOnRecvBytesBufferSize));
  EXPECT_EQ(encode_on_recv_bytes(buffer.data(), buffer.size() - 1, payload.data(), payload.size()), -1);
}

uint32_t ip(const char* text) { return inet_addr(text); }

TEST(NetStreamMessage, PeerInfoAddresses) {
  EXPECT_EQ(peer_info_addresses({ip("127.0.0.1"), ip("10.1.2.3")}, 4242), std::vector<std::string>{"10.1.2.3:4242"});
  EXPECT_EQ(peer_info_addresses({ip("127.0.0.1")}, 1), std::vector<std::string>{});
  EXPECT_EQ(peer_info_addresses({ip("127.0.0.5"), ip("127.0.0.1"), ip("127.0.0.6")}, 7),
            (std::vector<std::string>{"127.0.0.5:7", "127.0.0.6:7"}));
  std::vector<uint32_t> many;
  for (int i = 1; i <= 12; ++i) many.push_back(ip(("10.0.0." + std::to_string(i)).c_str()));
  std::vector<std::string> got = peer_info_addresses(many, 9);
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
  for (const Case& k : cases) EXPECT_EQ(is_server_target(k.target.data(), k.target.size()), k.server) << k.target;
}

}  // namespace
