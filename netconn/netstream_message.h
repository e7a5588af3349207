// The messages of the NetConnection / NetStream dialogue carried on RTMFP
// flows: the decoder of one whole flow message into a command name and one
// parameter, and the encoders of every message either side sends. Shared by
// the client (`Connector`) and the lab's far sides (rendezvous server and
// serving peer), so both speak exactly the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netconn/amf.h"

namespace rtmfp::netstream {

// Message types (the first byte of a flow message).
constexpr uint8_t kAmf0Command = 0x14;
constexpr uint8_t kAmf3Command = 0x11;
constexpr uint8_t kAmf3Data = 0x0F;
constexpr uint8_t kRawKeepAlive = 0x04;  // read as "setPeerInfoResp"

// The NetConnection flow's metadata: one per-flow metadata option (length 5,
// type 0) whose value is 0x54 0x43 0x04 0x00.
constexpr uint8_t kNetConnectionSignature[6] = {0x05, 0x00, 0x54, 0x43, 0x04, 0x00};

// Work areas: every command is built in kCommandAreaSize bytes, except
// "onRecvBytes" which uses the send buffer; its payload is at most
// kMaxRecvBytesPayload bytes.
constexpr size_t kCommandAreaSize = 4096;
constexpr size_t kSendBufferSize = 49152;
constexpr size_t kMaxRecvBytesPayload = kSendBufferSize - 24;  // 49128
// What "onRecvBytes" adds to a payload of up to kMaxRecvBytesPayload bytes:
// the command (19 bytes), transaction id (9), null (1), the byte array's two
// markers and its 3-byte length. The largest message needs a send buffer of
// kOnRecvBytesBufferSize bytes, a little more than kSendBufferSize.
constexpr size_t kOnRecvBytesOverhead = 34;
constexpr size_t kOnRecvBytesBufferSize = kMaxRecvBytesPayload + kOnRecvBytesOverhead;

// setPeerInfo lists at most this many addresses.
constexpr size_t kMaxPeerInfoAddresses = 10;

// One decoded message. The name, the parameter's strings and `rest` point
// into the decoded bytes; the parameter's nested arrays are owned.
struct Message {
  Message() = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { amf::reset_value(&parameter); }

  uint8_t type = 0;
  const uint8_t* name = nullptr;
  uint32_t name_length = 0;
  double transaction_id = 0;
  amf::AmfValue parameter;          // type AMF_INVALID when there is none
  const uint8_t* rest = nullptr;    // bytes after the parameter (further values)
  size_t rest_length = 0;

  // The command name equals `command` (compared over the received name's
  // length, as the dialogue does).
  bool is(const char* command) const;
};

// Decodes one whole flow message (see the table of message types). 0, or -1
// for another type or a read error.
int decode_message(const uint8_t* data, size_t length, Message* out);

// The strings of "setPeerInfo": "%s:%d" for each address (network order)
// other than 127.0.0.1, at most kMaxPeerInfoAddresses of them, with `port`.
std::vector<std::string> peer_info_addresses(const std::vector<uint32_t>& addresses, uint16_t port);

// Encoders: each writes one whole message into out[0..size) and returns its
// length, or -1 when it does not fit (nothing usable is written).
int encode_connect(uint8_t* out, size_t size, const char* tc_url, const char* page_host);
int encode_set_peer_info(uint8_t* out, size_t size, const std::vector<std::string>& addresses);
int encode_play(uint8_t* out, size_t size, const char* stream);
int encode_on_recv_bytes(uint8_t* out, size_t size, const uint8_t* bytes, size_t length);
// "onStatus", transaction 0, null, {level "status", code, description}.
int encode_on_status(uint8_t* out, size_t size, const char* code, const char* description);

// Far-side messages (what a rendezvous server or serving peer sends).
// "_result" with the transaction id, null, {level "status", code, description}.
int encode_result(uint8_t* out, size_t size, double transaction_id, const char* code,
                 const char* description);
// The raw 0x04 keep-alive message: 0x04, 32-bit 0, 16-bit 0x0029, then the
// server and client keep-alive periods in milliseconds (32-bit each).
int encode_keep_alive(uint8_t* out, size_t size, uint32_t server_ms, uint32_t client_ms);

}  // namespace rtmfp::netstream
