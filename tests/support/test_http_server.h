// Test helpers for the HTTP client: a scripted HTTP/HTTPS server on a
// loopback address (its own thread, blocking sockets), a loopback port that
// nobody listens on, a throw-away PKI made with the OpenSSL API, and a probe
// that records a request's listener calls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http_request.h"

namespace lumora::test {

// What the server does with one accepted connection, after reading the
// request head (and a body of its Content-Length).
struct Reply {
  std::vector<std::string> pieces;  // written in order, `pause_ms` apart
  int pause_ms = 20;
  bool wait_for_client = false;  // after the pieces, stay until the client closes
  bool close_notify = true;      // TLS: send close_notify before closing
  bool read_request = true;      // false: read nothing at all (the client's sends back up)
  bool endless = false;          // after the pieces, write filler until the client goes
};

inline Reply respond(std::vector<std::string> pieces, int pause_ms = 20) {
  Reply r;
  r.pieces = std::move(pieces);
  r.pause_ms = pause_ms;
  return r;
}

class TestHttpServer {
 public:
  // Listens on ip, port chosen by the system; TLS when `tls` is given.
  explicit TestHttpServer(const char* ip = "127.0.0.1", SSL_CTX* tls = nullptr) : ip_(ip), tls_(tls) {
    signal(SIGPIPE, SIG_IGN);  // the server's own TLS writes to a closed client
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) {
      perror("test server bind");
      return;
    }
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string origin() const {
    return std::string(tls_ ? "https://" : "http://") + ip_ + ":" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return origin() + path; }

  // Replies are used one per connection, in order; the last one repeats.
  void push(Reply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_.push_back(std::move(r));
  }
  // Everything received on each connection (head and body), in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  int handshake_failures() const { return handshake_failures_; }

 private:
  bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(listen_fd_, 20)) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      handle(fd);
      close(fd);
    }
  }

  int read_some(SSL* ssl, int fd, char* buf, int n) {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
  }
  bool write_all(SSL* ssl, int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      int chunk = static_cast<int>(std::min<size_t>(s.size() - off, 1 << 16));
      int n = ssl ? SSL_write(ssl, s.data() + off, chunk)
                  : static_cast<int>(::send(fd, s.data() + off, static_cast<size_t>(chunk), MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  static size_t content_length(const std::string& head) {
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\ncontent-length:");
    return at == std::string::npos ? 0 : strtoul(lower.c_str() + at + 16, nullptr, 10);
  }

  void handle(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ++handshake_failures_;
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    Reply r;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!replies_.empty()) r = replies_.front();
    }
    std::string got;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (r.read_request && (head_end == std::string::npos || got.size() < head_end + 4 + content_length(got))) {
      int n = read_some(ssl, fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      head_end = got.find("\r\n\r\n");
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(got);
      if (replies_.size() > 1) replies_.pop_front();
    }
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      if (i > 0 && r.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.pause_ms));
      if (!write_all(ssl, fd, r.pieces[i])) break;
    }
    if (r.endless) {
      const std::string filler(1 << 16, '7');
      while (!stop_ && write_all(ssl, fd, filler)) {
      }
    }
    if (!r.read_request) {
      pollfd p{fd, POLLRDHUP, 0};  // unread data stays; wait for the client's close
      while (!stop_ && !(poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))) {
      }
    } else if (r.wait_for_client) {
      while (!stop_) {
        if (!wait_readable(fd, 20)) continue;
        if (read_some(ssl, fd, buf, sizeof buf) <= 0) break;
      }
    }
    if (ssl) {
      if (r.close_notify) SSL_shutdown(ssl);
      ERR_clear_error();
      SSL_free(ssl);
    }
  }

  std::string ip_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshake_failures_{0};
  std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port of 127.0.0.1 that nothing listens on: the system's choice for a
// socket bound and closed at once, so a connect there is refused. 0 when
// no port could be had.
inline uint16_t unused_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// --- a CA and a server certificate, made at test time ---

struct TestPki {
  EVP_PKEY* ca_key = nullptr;
  X509* ca = nullptr;
  std::string ca_file;  // PEM of the CA certificate

  TestPki() {
    ca_key = EVP_EC_gen("P-256");
    ca = make_cert(ca_key, nullptr, ca_key, "Lumora Test CA", "");
    char path[] = "/tmp/lumora-test-ca-XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, ca);
    fclose(f);
    ca_file = path;
  }
  ~TestPki() {
    unlink(ca_file.c_str());
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // A server context whose certificate, signed by this CA (or self-signed
  // when `by_ca` is false), names `san` ("IP:127.0.0.1,DNS:localhost").
  SSL_CTX* server_ctx(const char* san, bool by_ca = true) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = by_ca ? make_cert(key, ca, ca_key, "lumora test server", san)
                       : make_cert(key, nullptr, key, "lumora test server", san);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
  }

 private:
  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }

  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, const char* san) {
    static long serial = 1;
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    if (!issuer && *san == '\0') {
      add_ext(cert, nullptr, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, nullptr, NID_key_usage, "critical,keyCertSign,cRLSign");
      add_ext(cert, nullptr, NID_subject_key_identifier, "hash");
    } else {
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
      add_ext(cert, issuer, NID_subject_alt_name, san);
    }
    X509_sign(cert, issuer_key, EVP_sha256());
    return cert;
  }
};

// --- recording a request's listener calls ---

// Records every call, runs the standard behaviour (the listener's defaults),
// then the hook. Owns its request.
struct Probe : lumora::HttpListener {
  std::vector<std::string> events;  // "connect:0", "body" (runs merged), "complete", ...
  std::string body;                 // the body buffer at the end
  int body_pieces = 0;
  uint32_t body_peak = 0;  // the most bytes the body buffer held
  int status = -1;
  int redirects = -1;
  int ends = 0;         // on_end calls
  int end_result = 1;   // the last on_end's result (1: none yet)
  bool json = false;    // the end checks the body with body_is_json
  // Runs after each step's standard behaviour; a non-negative result
  // replaces the step's own result.
  std::function<int(lumora::HttpRequest&, const std::string& event)> hook;
  std::unique_ptr<lumora::HttpRequest> request;

  // Ended, or closed by a hook or the test.
  bool done() const { return !request || request->closed(); }

  std::string trace() const {
    std::string out;
    for (const auto& e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  bool saw(const std::string& e) const {
    for (const auto& x : events)
      if (x == e) return true;
    return false;
  }

  // Records the event, runs the step's standard behaviour, then the hook.
  int record(lumora::HttpRequest& r, const std::string& event, const std::function<int()>& standard) {
    if (event != "body" || events.empty() || events.back() != "body") events.push_back(event);
    int rc = standard();
    if (hook) {
      int over = hook(r, event);
      if (over >= 0) return over;
    }
    return rc;
  }
  static std::string with_result(const char* name, int result) { return std::string(name) + ":" + std::to_string(result); }

  int on_resolve(lumora::HttpRequest& r, int result) override {
    return record(r, with_result("resolve", result), [&] { return HttpListener::on_resolve(r, result); });
  }
  int on_connect(lumora::HttpRequest& r, int result) override {
    return record(r, with_result("connect", result), [&] { return HttpListener::on_connect(r, result); });
  }
  int on_handshake(lumora::HttpRequest& r, int result) override {
    return record(r, with_result("handshake", result), [&] { return HttpListener::on_handshake(r, result); });
  }
  int on_send_head(lumora::HttpRequest& r, int result) override {
    return record(r, with_result("send_head", result), [&] { return HttpListener::on_send_head(r, result); });
  }
  int on_send_body(lumora::HttpRequest& r, int result) override {
    return record(r, with_result("send_body", result), [&] { return HttpListener::on_send_body(r, result); });
  }
  int on_response_head(lumora::HttpRequest& r, int result) override {
    status = r.status();
    redirects = r.redirects();
    return record(r, with_result("response_head", result), [&] { return HttpListener::on_response_head(r, result); });
  }
  int on_body(lumora::HttpRequest& r, const uint8_t* data, size_t size, int result) override {
    if (result == 0) ++body_pieces;
    int rc = record(r, result == 0 ? "body" : with_result("body", result),
                    [&] { return HttpListener::on_body(r, data, size, result); });
    body_peak = std::max(body_peak, r.body()->size);
    return rc;
  }
  void on_error(lumora::HttpRequest& r) override {
    events.push_back("error");
    HttpListener::on_error(r);
  }
  void on_end(lumora::HttpRequest& r, int result) override {
    ++ends;
    end_result = result;
    redirects = r.redirects();
    body.assign(reinterpret_cast<const char*>(lumora::buffer_read_ptr(r.body())), r.body()->size);
    if (result == 0) events.push_back(!json || lumora::body_is_json(r) ? "complete" : "complete:-1");
  }
};

// Starts a request recorded (and owned) by `p`. 0, or -1 when it could not
// be made.
inline int start_probe_request(Probe* p, const std::string& url, int method = lumora::kHttpGet,
                               const std::string& post_body = "", const lumora::HeaderMap& fields = {},
                               uint64_t max_body = lumora::kMaxBodyBytes) {
  p->request = lumora::HttpRequest::create(url, method, *p, post_body, fields, max_body);
  if (!p->request) return -1;
  p->request->start();
  return 0;
}

}  // namespace lumora::test
