#include "netconn/netstream_message.h"

#include <cstdio>
#include <cstring>

#include "rtmfp/log.h"
#include "rtmfp/session.h"
#include "sdk/byte_io.h"
#include "sdk/platform.h"

namespace rtmfp::netstream {

namespace {

using lumora::BinaryReader;
using lumora::BinaryWriter;

constexpr char kSetPeerInfoResp[] = "setPeerInfoResp";
constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in network order
constexpr char kSwfPath[] = "/flashp2p_chat_demo/flashp2pchatdemo.swf";
constexpr char kPagePath[] = "/flashp2p_chat_demo/";

// The command name: an AMF0 string.
bool ReadName(BinaryReader& r, Message* out) {
  amf::AmfValue v;
  amf::readValue(r, &v, false);
  bool ok = r.error() == lumora::E_NONE && v.type == amf::AMF_STRING;
  if (ok) {
    out->name = v.bytes;
    out->nameLength = v.length;
  }
  amf::resetValue(&v);
  return ok;
}

bool ReadTransactionId(BinaryReader& r, Message* out) {
  amf::AmfValue v;
  amf::readValue(r, &v, false);
  bool ok = r.error() == lumora::E_NONE && v.type == amf::AMF_NUMBER;
  if (ok) out->transactionId = v.number;
  amf::resetValue(&v);
  return ok;
}

// Skips a null that precedes the parameter. A null with nothing after it is
// left to be read as the parameter itself.
void SkipOptionalNull(BinaryReader& r) {
  if (r.available() > 1 && r.peek8() == amf::AMF_NULL) r.skip(1);
}

void SkipTrailingNull(BinaryReader& r) {
  if (r.available() > 0 && r.peek8() == amf::AMF_NULL) r.skip(1);
}

int Length(const BinaryWriter& w) {
  return w.error() == lumora::E_NONE ? static_cast<int>(w.position()) : -1;
}

void WriteStatusObject(BinaryWriter& w, const char* code, const char* description) {
  amf::writeObjectStart(w);
  amf::writeNamedString(w, "level", "status");
  amf::writeNamedString(w, "code", code);
  amf::writeNamedString(w, "description", description);
  amf::writeObjectEnd(w);
}

}  // namespace

bool Message::Is(const char* command) const {
  size_t n = std::strlen(command);
  return name != nullptr && nameLength == n && std::memcmp(name, command, n) == 0;
}

int DecodeMessage(const uint8_t* data, size_t length, Message* out) {
  amf::resetValue(&out->parameter);
  out->type = 0;
  out->name = nullptr;
  out->nameLength = 0;
  out->transactionId = 0;
  out->rest = nullptr;
  out->restLength = 0;
  if (!data || length == 0) return -1;

  BinaryReader r(data, length);
  out->type = r.read8();
  switch (out->type) {
    case kAmf0Command:
      r.skip(4);  // time
      if (!ReadName(r, out) || !ReadTransactionId(r, out)) return -1;
      SkipOptionalNull(r);
      amf::readValue(r, &out->parameter, false);
      break;
    case kAmf3Command:
      r.skip(5);  // time and one byte
      if (!ReadName(r, out)) return -1;
      if (out->Is("createStream")) {
        amf::readValue(r, &out->parameter, false);
        if (r.error() == lumora::E_NONE) SkipTrailingNull(r);
      } else {
        if (!ReadTransactionId(r, out)) return -1;
        SkipOptionalNull(r);
        amf::readValue(r, &out->parameter, false);
      }
      break;
    case kAmf3Data:
      r.skip(5);
      if (!ReadName(r, out)) return -1;
      amf::readByteArray(r, &out->parameter);
      break;
    case kRawKeepAlive:
      // Six bytes follow (a shorter message is accepted as well).
      r.skip(r.available() < 6 ? r.available() : 6);
      out->name = reinterpret_cast<const uint8_t*>(kSetPeerInfoResp);
      out->nameLength = sizeof kSetPeerInfoResp - 1;
      RTMFP_INFO("recv 0x04(setPeerInfoResp), server keep alive time:%d, client keep alive time:%d\n",
                 static_cast<int>(ServerKeepAliveMs()), static_cast<int>(ClientKeepAliveMs()));
      break;
    default:
      return -1;
  }
  if (r.error() != lumora::E_NONE) {
    amf::resetValue(&out->parameter);
    return -1;
  }
  out->rest = r.current();
  out->restLength = r.available();
  return 0;
}

std::vector<std::string> PeerInfoAddresses(const std::vector<uint32_t>& addresses, uint16_t port) {
  std::vector<std::string> out;
  for (uint32_t address : addresses) {
    if (out.size() == kMaxPeerInfoAddresses) break;
    if (address == kLoopback) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%s:%d", lumora::platform::ipv4_text(address).c_str(), port);
    out.emplace_back(text);
  }
  return out;
}

int EncodeConnect(uint8_t* out, size_t size, const char* tcUrl, const char* pageHost) {
  std::string swfUrl = std::string("http://") + pageHost + kSwfPath;
  std::string pageUrl = std::string("http://") + pageHost + kPagePath;
  BinaryWriter w(out, size);
  amf::writeCommand(w, "connect");
  amf::writeNumber(w, 1);
  amf::writeObjectStart(w);
  amf::writeNamedString(w, "app", "");
  amf::writeNamedString(w, "flashVer", "Win 22,0,0,209");
  amf::writeNamedString(w, "swfUrl", swfUrl.c_str());
  amf::writeNamedString(w, "tcUrl", tcUrl);
  amf::writeNamedBoolean(w, "fpad", false);
  amf::writeNamedNumber(w, "capabilities", 235);
  amf::writeNamedNumber(w, "audioCodecs", 3575);
  amf::writeNamedNumber(w, "videoCodecs", 252);
  amf::writeNamedNumber(w, "videoFunction", 1);
  amf::writeNamedString(w, "pageUrl", pageUrl.c_str());
  amf::writeNamedNumber(w, "objectEncoding", 3);
  amf::writeObjectEnd(w);
  return Length(w);
}

int EncodeSetPeerInfo(uint8_t* out, size_t size, const std::vector<std::string>& addresses) {
  BinaryWriter w(out, size);
  amf::writeCommand(w, "setPeerInfo");
  amf::writeNumber(w, 0);
  amf::writeNull(w);
  for (const std::string& a : addresses) {
    amf::writeString(w, reinterpret_cast<const uint8_t*>(a.data()), a.size());
  }
  return Length(w);
}

int EncodePlay(uint8_t* out, size_t size, const char* stream) {
  BinaryWriter w(out, size);
  amf::writeCommandAmf3(w, "play");
  amf::writeNumber(w, 0);
  amf::writeNull(w);
  amf::writeString(w, stream);
  return Length(w);
}

int EncodeOnRecvBytes(uint8_t* out, size_t size, const uint8_t* bytes, size_t length) {
  BinaryWriter w(out, size);
  amf::writeCommand(w, "onRecvBytes");
  amf::writeNumber(w, 0);
  amf::writeNull(w);
  amf::writeByteArray(w, bytes, length);
  return Length(w);
}

int EncodeOnStatus(uint8_t* out, size_t size, const char* code, const char* description) {
  BinaryWriter w(out, size);
  amf::writeCommand(w, "onStatus");
  amf::writeNumber(w, 0);
  amf::writeNull(w);
  WriteStatusObject(w, code, description);
  return Length(w);
}

int EncodeResult(uint8_t* out, size_t size, double transactionId, const char* code,
                 const char* description) {
  BinaryWriter w(out, size);
  amf::writeCommand(w, "_result");
  amf::writeNumber(w, transactionId);
  amf::writeNull(w);
  WriteStatusObject(w, code, description);
  return Length(w);
}

int EncodeKeepAlive(uint8_t* out, size_t size, uint32_t serverMs, uint32_t clientMs) {
  BinaryWriter w(out, size);
  w.write8(kRawKeepAlive);
  w.write32(0);
  w.write16(0x0029);
  w.write32(serverMs);
  w.write32(clientMs);
  return Length(w);
}

}  // namespace rtmfp::netstream
