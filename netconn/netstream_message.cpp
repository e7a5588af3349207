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
bool read_name(BinaryReader& r, Message* out) {
  amf::AmfValue v;
  amf::read_value(r, &v, false);
  bool ok = r.error() == lumora::kIoOk && v.type == amf::kAmfString;
  if (ok) {
    out->name = v.bytes;
    out->name_length = v.length;
  }
  amf::reset_value(&v);
  return ok;
}

bool read_transaction_id(BinaryReader& r, Message* out) {
  amf::AmfValue v;
  amf::read_value(r, &v, false);
  bool ok = r.error() == lumora::kIoOk && v.type == amf::kAmfNumber;
  if (ok) out->transaction_id = v.number;
  amf::reset_value(&v);
  return ok;
}

// Skips a null that precedes the parameter. A null with nothing after it is
// left to be read as the parameter itself.
void skip_optional_null(BinaryReader& r) {
  if (r.available() > 1 && r.peek8() == amf::kAmfNull) r.skip(1);
}

void skip_trailing_null(BinaryReader& r) {
  if (r.available() > 0 && r.peek8() == amf::kAmfNull) r.skip(1);
}

int written_length(const BinaryWriter& w) {
  return w.error() == lumora::kIoOk ? static_cast<int>(w.position()) : -1;
}

void write_status_object(BinaryWriter& w, const char* code, const char* description) {
  amf::write_object_start(w);
  amf::write_named_string(w, "level", "status");
  amf::write_named_string(w, "code", code);
  amf::write_named_string(w, "description", description);
  amf::write_object_end(w);
}

}  // namespace

bool Message::is(const char* command) const {
  size_t n = std::strlen(command);
  return name != nullptr && name_length == n && std::memcmp(name, command, n) == 0;
}

int decode_message(const uint8_t* data, size_t length, Message* out) {
  amf::reset_value(&out->parameter);
  out->type = 0;
  out->name = nullptr;
  out->name_length = 0;
  out->transaction_id = 0;
  out->rest = nullptr;
  out->rest_length = 0;
  if (!data || length == 0) return -1;

  BinaryReader r(data, length);
  out->type = r.read8();
  switch (out->type) {
    case kAmf0Command:
      r.skip(4);  // time
      if (!read_name(r, out) || !read_transaction_id(r, out)) return -1;
      skip_optional_null(r);
      amf::read_value(r, &out->parameter, false);
      break;
    case kAmf3Command:
      r.skip(5);  // time and one byte
      if (!read_name(r, out)) return -1;
      if (out->is("createStream")) {
        amf::read_value(r, &out->parameter, false);
        if (r.error() == lumora::kIoOk) skip_trailing_null(r);
      } else {
        if (!read_transaction_id(r, out)) return -1;
        skip_optional_null(r);
        amf::read_value(r, &out->parameter, false);
      }
      break;
    case kAmf3Data:
      r.skip(5);
      if (!read_name(r, out)) return -1;
      amf::read_byte_array(r, &out->parameter);
      break;
    case kRawKeepAlive:
      // Six bytes follow (a shorter message is accepted as well).
      r.skip(r.available() < 6 ? r.available() : 6);
      out->name = reinterpret_cast<const uint8_t*>(kSetPeerInfoResp);
      out->name_length = sizeof kSetPeerInfoResp - 1;
      RTMFP_INFO("recv 0x04(setPeerInfoResp), server keep alive time:%d, client keep alive time:%d\n",
                 static_cast<int>(server_keep_alive_ms()), static_cast<int>(client_keep_alive_ms()));
      break;
    default:
      return -1;
  }
  if (r.error() != lumora::kIoOk) {
    amf::reset_value(&out->parameter);
    return -1;
  }
  out->rest = r.current();
  out->rest_length = r.available();
  return 0;
}

std::vector<std::string> peer_info_addresses(const std::vector<uint32_t>& addresses, uint16_t port) {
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

int encode_connect(uint8_t* out, size_t size, const char* tc_url, const char* page_host) {
  std::string swf_url = std::string("http://") + page_host + kSwfPath;
  std::string page_url = std::string("http://") + page_host + kPagePath;
  BinaryWriter w(out, size);
  amf::write_command(w, "connect");
  amf::write_number(w, 1);
  amf::write_object_start(w);
  amf::write_named_string(w, "app", "");
  amf::write_named_string(w, "flashVer", "Win 22,0,0,209");
  amf::write_named_string(w, "swfUrl", swf_url.c_str());
  amf::write_named_string(w, "tcUrl", tc_url);
  amf::write_named_boolean(w, "fpad", false);
  amf::write_named_number(w, "capabilities", 235);
  amf::write_named_number(w, "audioCodecs", 3575);
  amf::write_named_number(w, "videoCodecs", 252);
  amf::write_named_number(w, "videoFunction", 1);
  amf::write_named_string(w, "pageUrl", page_url.c_str());
  amf::write_named_number(w, "objectEncoding", 3);
  amf::write_object_end(w);
  return written_length(w);
}

int encode_set_peer_info(uint8_t* out, size_t size, const std::vector<std::string>& addresses) {
  BinaryWriter w(out, size);
  amf::write_command(w, "setPeerInfo");
  amf::write_number(w, 0);
  amf::write_null(w);
  for (const std::string& a : addresses) {
    amf::write_string(w, reinterpret_cast<const uint8_t*>(a.data()), a.size());
  }
  return written_length(w);
}

int encode_play(uint8_t* out, size_t size, const char* stream) {
  BinaryWriter w(out, size);
  amf::write_command_amf3(w, "play");
  amf::write_number(w, 0);
  amf::write_null(w);
  amf::write_string(w, stream);
  return written_length(w);
}

int encode_on_recv_bytes(uint8_t* out, size_t size, const uint8_t* bytes, size_t length) {
  BinaryWriter w(out, size);
  amf::write_command(w, "onRecvBytes");
  amf::write_number(w, 0);
  amf::write_null(w);
  amf::write_byte_array(w, bytes, length);
  return written_length(w);
}

int encode_on_status(uint8_t* out, size_t size, const char* code, const char* description) {
  BinaryWriter w(out, size);
  amf::write_command(w, "onStatus");
  amf::write_number(w, 0);
  amf::write_null(w);
  write_status_object(w, code, description);
  return written_length(w);
}

int encode_result(uint8_t* out, size_t size, double transaction_id, const char* code,
                 const char* description) {
  BinaryWriter w(out, size);
  amf::write_command(w, "_result");
  amf::write_number(w, transaction_id);
  amf::write_null(w);
  write_status_object(w, code, description);
  return written_length(w);
}

int encode_keep_alive(uint8_t* out, size_t size, uint32_t server_ms, uint32_t client_ms) {
  BinaryWriter w(out, size);
  w.write8(kRawKeepAlive);
  w.write32(0);
  w.write16(0x0029);
  w.write32(server_ms);
  w.write32(client_ms);
  return written_length(w);
}

}  // namespace rtmfp::netstream
