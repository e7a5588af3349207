// The wire of the lab's edge and origin doubles from the client's side, for
// the lab's tests: a blocking TCP client with reads bounded in time, orvo
// packages as they arrive, an edge on its own loopback address, and an
// HTTP GET whose body is de-chunked.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/lab_process.h"
#include "session/cdn/orvo_wire.h"

namespace lumora::lab_wire {

using lab_test::LabProcess;

inline constexpr uint32_t kChunkBytes = 32 * 864;  // ppc x psize of the edge's default
inline const char kStreamUrl[] = "http://live.lumora.test/live/lab.flv";

// 127.A.B.C from the pid, so that test processes running at once never
// share an address (the edge's port is always 3105).
inline std::string own_host() {
  unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(64 + ((pid >> 16) & 63)) + "." + std::to_string((pid >> 8) & 255) + "." +
         std::to_string(pid & 255);
}

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// A blocking TCP client with reads bounded in time.
class TcpClient {
 public:
  ~TcpClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connect_to(const std::string& host, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send_all(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until `in` holds n bytes. False at the end of the stream or when
  // no byte came for quiet_ms.
  bool fill(size_t n, int quiet_ms) {
    while (in.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) return false;
      char buf[65536];
      ssize_t got = recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        eof = true;
        return false;
      }
      in.append(buf, static_cast<size_t>(got));
    }
    return true;
  }
  std::string take(size_t n) {
    std::string out = in.substr(0, n);
    in.erase(0, n);
    return out;
  }

  std::string in;
  bool eof = false;

 private:
  int fd_ = -1;
};

// --- orvo from the client's side ---

struct Package {
  uint8_t type = 0;
  uint32_t body_length = 0;
  std::string body;  // empty when body_length is above the client's bound
  OrvoChunkView chunk() const {
    OrvoChunkView v;
    EXPECT_EQ(orvo_decode_chunk(u8(body), body.size(), &v), 0);
    return v;
  }
  bool is_chunk(uint8_t chunk_type) const {
    OrvoChunkView v;
    return type == kOrvoChunk && orvo_decode_chunk(u8(body), body.size(), &v) == 0 && v.type == chunk_type;
  }
};

struct Capture {
  std::vector<Package> packages;
  bool eof = false;
  bool oversize = false;  // stopped at a header announcing a body over the bound
  size_t data_chunks = 0;
  std::vector<const Package*> data() const {
    std::vector<const Package*> out;
    for (const Package& p : packages)
      if (p.is_chunk(kChunkTypeStreamData)) out.push_back(&p);
    return out;
  }
};

inline std::string request_package(uint32_t need_chunk_id) {
  uint8_t out[kOrvoRequestArea];
  int n = orvo_encode_request_for_url(kStreamUrl, need_chunk_id, out, sizeof out);
  EXPECT_GT(n, 0);
  return std::string(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
}

// Reads packages until the end of the stream, a silence of quiet_ms, an
// oversize header, or until `done` says enough.
inline void read_packages(TcpClient& c, Capture* cap, int quiet_ms, const std::function<bool(const Capture&)>& done) {
  while (!done(*cap)) {
    if (!c.fill(kOrvoHeaderSize, quiet_ms)) break;
    Package p;
    p.type = static_cast<uint8_t>(c.in[0]);
    p.body_length = be32(u8(c.in) + 1);
    if (p.body_length > kOrvoMaxBodyLength) {
      cap->oversize = true;
      cap->packages.push_back(p);
      return;
    }
    if (!c.fill(kOrvoHeaderSize + p.body_length, quiet_ms)) break;
    c.take(kOrvoHeaderSize);
    p.body = c.take(p.body_length);
    if (p.is_chunk(kChunkTypeStreamData)) ++cap->data_chunks;
    cap->packages.push_back(std::move(p));
  }
  cap->eof = c.eof;
}

inline Capture pull(const std::string& host, const std::string& request, int quiet_ms, size_t max_data_chunks) {
  TcpClient c;
  Capture cap;
  EXPECT_TRUE(c.connect_to(host, kOrvoPort));
  EXPECT_TRUE(c.send_all(request));
  read_packages(c, &cap, quiet_ms, [&](const Capture& k) { return k.data_chunks >= max_data_chunks; });
  return cap;
}

inline int32_t response_code(const Package& p) {
  OrvoResponse r;
  EXPECT_EQ(p.type, kOrvoResponse);
  EXPECT_EQ(orvo_decode_response(u8(p.body), p.body.size(), &r), 0);
  return r.code;
}

// --- the edge ---

struct EdgeRun {
  LabProcess origin, edge;
  std::string host = own_host();
  // Starts the edge on host:3105 with `args`; with via_origin, first an
  // origin double that the edge pulls.
  void start(std::vector<std::string> args, bool via_origin = false) {
    if (via_origin) {
      ASSERT_TRUE(origin.start("origin", host, {})) << origin.log();
      ASSERT_TRUE(origin.wait_for("[source] stream ready", 15000)) << origin.log();
      args.push_back("--source");
      args.push_back("http://" + host + ":" + std::to_string(origin.port) + "/live/lab.flv");
    }
    // The later --listen wins over LabProcess's port 0.
    args.insert(args.begin(), {"--listen", host + ":" + std::to_string(kOrvoPort)});
    ASSERT_TRUE(edge.start("edge", host, args)) << edge.log();
    ASSERT_EQ(edge.port, kOrvoPort);
    // Clients connect once chunks flow, so that a silence means a stall.
    ASSERT_TRUE(edge.wait_for("[edge] first chunk", 15000)) << edge.log();
  }
};

// --- HTTP ---

struct HttpAnswer {
  std::string head;
  std::string body;  // de-chunked
  bool eof = false;
  bool terminated = false;  // chunked body ended by its last chunk
};

// One chunk of a chunked body into a->body; false when the body ended or no
// more bytes came.
inline bool read_chunk(TcpClient& c, HttpAnswer* a, int quiet_ms) {
  while (c.in.find("\r\n") == std::string::npos)
    if (!c.fill(c.in.size() + 1, quiet_ms)) return false;
  size_t size = strtoul(c.in.c_str(), nullptr, 16);
  size_t line = c.in.find("\r\n") + 2;
  if (!c.fill(line + size + 2, quiet_ms)) return false;
  EXPECT_EQ(c.in.substr(line + size, 2), "\r\n") << "chunk framing";
  a->body += c.in.substr(line, size);
  c.take(line + size + 2);
  if (size != 0) return true;
  a->terminated = true;
  c.fill(1, quiet_ms);  // the connection closes after the last chunk
  return false;
}

// GETs `path`; reads the body until max_body bytes, the end, or a silence
// of quiet_ms.
inline HttpAnswer http_get(const std::string& host, uint16_t port, const std::string& path, const char* version,
                     size_t max_body, int quiet_ms) {
  HttpAnswer a;
  TcpClient c;
  EXPECT_TRUE(c.connect_to(host, port));
  EXPECT_TRUE(c.send_all("GET " + path + " " + version + "\r\nHost: " + host + "\r\n\r\n"));
  while (c.in.find("\r\n\r\n") == std::string::npos)
    if (!c.fill(c.in.size() + 1, quiet_ms)) return a;
  a.head = c.take(c.in.find("\r\n\r\n") + 4);
  bool chunked = a.head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  while (a.body.size() < max_body) {
    if (chunked) {
      if (!read_chunk(c, &a, quiet_ms)) break;
    } else {
      if (!c.fill(1, quiet_ms)) break;
      a.body += c.take(c.in.size());
    }
  }
  a.eof = c.eof;
  return a;
}


}  // namespace lumora::lab_wire
