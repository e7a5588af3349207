// The TCP baseline of bench/bench_rtmfp_transfer.sh: the same transfer as
// lumora-rtmfp-probe's send and listen --sink (the same filler bytes, the
// same message size, the same answer and output lines), over one TCP
// connection. The sender's end of stream (shutdown) takes the place of the
// kEnd message; the sink answers with one kResult message.
//   bench_tcp_transfer sink ADDR:PORT
//       Prints "listening on IP:PORT", takes one connection, reads it to the
//       end, answers, prints "received N bytes sha256 HEX" and its CPU and
//       VmHWM line, exits.
//   bench_tcp_transfer send ADDR:PORT --bytes N [--message-bytes M]
//       Writes N bytes in writes of M (16384), waits for the answer; the last
//       line is "sent N bytes in S s, goodput X Mbit/s". Exit status 0 only
//       when the sink confirmed the count and the hash.
// Only loopback addresses are meant (the benchmark runs in a namespace).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/rtmfp_probe/transfer_payload.h"

namespace {

using namespace lumora::probe;

bool parse_address(const char* text, sockaddr_in* a) {
  std::string s(text);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a->sin_addr) == 1;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int sink(const char* address) {
  sockaddr_in a;
  if (!parse_address(address, &a)) return 2;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::printf("tcp: cannot listen on %s: %s\n", address, std::strerror(errno));
    return 1;
  }
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  std::printf("listening on %s:%u\n", ip, ntohs(a.sin_port));
  std::fflush(stdout);
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  if (fd < 0) return 1;
  Sha256Stream hash;
  uint64_t bytes = 0;
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    ssize_t r = read(fd, buffer.data(), buffer.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      std::printf("tcp: read failed: %s\n", std::strerror(errno));
      close(fd);
      return 1;
    }
    if (r == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(r));
    bytes += static_cast<uint64_t>(r);
  }
  uint8_t digest[kSha256Size] = {};
  hash.final(digest);
  uint8_t answer[kResultSize];
  size_t n = encode_result(bytes, digest, answer);
  bool answered = write_all(fd, answer, n);
  close(fd);
  std::printf("received %" PRIu64 " bytes sha256 %s\n", bytes, hex_of(digest, sizeof digest).c_str());
  std::printf("tcp: %s\n", resource_line().c_str());
  return answered ? 0 : 1;
}

int send(const char* address, uint64_t total, size_t message_bytes) {
  sockaddr_in a;
  if (!parse_address(address, &a)) return 2;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::printf("tcp: cannot connect to %s: %s\n", address, std::strerror(errno));
    return 1;
  }
  PayloadStream payload(kPayloadSeed);
  Sha256Stream hash;
  std::vector<uint8_t> message(message_bytes);
  auto start = std::chrono::steady_clock::now();
  for (uint64_t written = 0; written < total;) {
    size_t n = total - written < message_bytes ? static_cast<size_t>(total - written) : message_bytes;
    payload.fill(message.data(), n);
    hash.update(message.data(), n);
    if (!write_all(fd, message.data(), n)) {
      std::printf("tcp: write failed: %s\n", std::strerror(errno));
      return 1;
    }
    written += n;
  }
  shutdown(fd, SHUT_WR);
  uint8_t answer[kResultSize];
  TransferMessage m;
  bool ok = read_all(fd, answer, sizeof answer) && parse_transfer_message(answer, sizeof answer, &m) == 0 &&
            m.type == TransferType::kResult;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  uint8_t digest[kSha256Size] = {};
  hash.final(digest);
  std::printf("tcp: %s\n", resource_line().c_str());
  if (!ok || m.count != total || std::memcmp(m.sha256, digest, kSha256Size) != 0) {
    std::printf("tcp: failed: the sink's answer is missing or differs\n");
    return 1;
  }
  std::printf("sent %" PRIu64 " bytes in %.3f s, goodput %.2f Mbit/s\n", total, seconds,
              static_cast<double>(total) * 8 / seconds / 1e6);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_tcp_transfer sink ADDR:PORT\n"
               "       bench_tcp_transfer send ADDR:PORT --bytes N [--message-bytes M]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 3 && std::strcmp(argv[1], "sink") == 0) return sink(argv[2]);
  if (argc < 5 || std::strcmp(argv[1], "send") != 0) return usage();
  uint64_t bytes = 0;
  size_t message_bytes = 16384;
  bool have_bytes = false;
  for (int i = 3; i + 1 < argc; i += 2) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
    if (*end != '\0') return usage();
    if (std::strcmp(argv[i], "--bytes") == 0) {
      bytes = v;
      have_bytes = true;
    } else if (std::strcmp(argv[i], "--message-bytes") == 0 && v > 0 && v <= (1u << 20)) {
      message_bytes = static_cast<size_t>(v);
    } else {
      return usage();
    }
  }
  if (!have_bytes || argc % 2 == 0) return usage();
  return send(argv[2], bytes, message_bytes);
}
