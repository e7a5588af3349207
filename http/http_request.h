// The HTTP/HTTPS client: one HttpRequest per exchange. The owner makes the
// request, keeps it (std::unique_ptr), starts it and hears about every step
// through its HttpListener. The request ends exactly once, through
// on_end, unless the owner closed it first; the owner then retires it.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/http_codec.h"
#include "sdk/buffer.h"
#include "sdk/connection.h"
#include "sdk/lifetime.h"

namespace lumora {

constexpr int kMaxRedirects = 10;

// The most response body bytes a request takes unless its owner gives its
// own cap: a body that would pass the cap fails the request (logged).
constexpr uint64_t kMaxBodyBytes = 1u << 20;
// A stream read as it arrives and never collected (the origin's FLV).
constexpr uint64_t kNoBodyCap = UINT64_MAX;

class HttpRequest;
class TlsStream;

// The steps of an exchange as its owner sees them. Each step method gets
// result 0 when the step worked or -1 when it failed; a non-zero return
// ends the exchange (as failed). The defaults are the standard behaviour:
// a failure is logged and reported to on_error, and on_body collects the
// body in request.body(). Any method may close the request: nothing is
// called afterwards.
class HttpListener {
 public:
  virtual ~HttpListener() = default;

  virtual int on_resolve(HttpRequest& request, int result);
  virtual int on_connect(HttpRequest& request, int result);
  virtual int on_handshake(HttpRequest& request, int result);
  virtual int on_send_head(HttpRequest& request, int result);
  virtual int on_send_body(HttpRequest& request, int result);
  // The response head has been read (request.status(), response()); not
  // called for a redirect that is followed.
  virtual int on_response_head(HttpRequest& request, int result);
  // `size` body bytes at `data` (valid for the call only), or result -1
  // when the body could not be read to its end.
  virtual int on_body(HttpRequest& request, const uint8_t* data, size_t size, int result);
  // The bytes of one receive have all been handed to on_body, so that what
  // they produced can be passed on at once.
  virtual int on_received(HttpRequest&) { return 0; }
  // A step failed (called by the default step methods).
  virtual void on_error(HttpRequest& request);
  // The end: 0 when the response is complete, -1 when the exchange failed
  // or was refused by a step. The request is closed already (its body and
  // response stay readable); the owner retires it.
  virtual void on_end(HttpRequest& request, int result) = 0;
};

// The standard completion for answers that must be JSON: true when the
// collected body parses (logged when it does not).
bool body_is_json(HttpRequest& request);

// Owns exchanges nobody else waits for (one-way posts, the configuration
// fetch, the queries of the shared resolver cache): each is kept until it
// ends, then retired.
class DetachedSet {
 public:
  // Keeps the object until release(object).
  void keep(std::unique_ptr<Retirable> object);
  // Retires a kept object: it is destroyed at the loop's next turn.
  void release(Retirable* object);
  size_t size() const { return objects_.size(); }

 private:
  std::vector<std::unique_ptr<Retirable>> objects_;
};

class DetachedExchange;

// Makes the exchange's request (as HttpRequest::create, with the exchange
// as its listener), keeps the exchange in `set` and starts the request.
// False when the request could not be made: the exchange is destroyed
// here, and nothing is kept.
bool launch_detached(DetachedSet& set, std::unique_ptr<DetachedExchange> exchange, const std::string& url,
                     int method, const std::string& body = std::string(),
                     const HeaderMap& fields = HeaderMap(), uint64_t max_body = kMaxBodyBytes);

// The listener of one exchange nobody waits for; see launch_detached.
class DetachedExchange : public Retirable, public HttpListener {
 public:
  ~DetachedExchange() override;

 protected:
  // Ends the exchange (at the end of on_end): it leaves its set and is
  // destroyed at the loop's next turn.
  void finish();

 private:
  friend bool launch_detached(DetachedSet&, std::unique_ptr<DetachedExchange>, const std::string&, int,
                              const std::string&, const HeaderMap&, uint64_t);
  DetachedSet* set_ = nullptr;
  std::unique_ptr<HttpRequest> request_;
};

class HttpRequest : public Retirable {
 public:
  // A GET (method 0) or POST (1) of `url`, with `fields` added to the
  // standard header fields and `body` sent after a POST's head. A response
  // body of more than `max_body` bytes fails the request as it passes the
  // cap (on_body gets result -1). Null when the URL cannot be parsed or the
  // head built (logged), or memory runs out. Nothing happens before start().
  static std::unique_ptr<HttpRequest> create(const std::string& url, int method, HttpListener& listener,
                                             const std::string& body = std::string(),
                                             const HeaderMap& fields = HeaderMap(),
                                             uint64_t max_body = kMaxBodyBytes);
  ~HttpRequest() override;

  // Resolves the host and runs the exchange. The end may be reported
  // before this returns.
  void start();
  // Stops everything (watchers, timers, a pending lookup, TLS) and closes
  // the socket; no listener call afterwards. Idempotent.
  void close();
  bool closed() const { return closed_; }

  // The URL of the current exchange (the last redirect's target).
  const std::string& url() const { return url_; }
  const std::string& host() const { return target_.host; }
  int port() const { return target_.port; }
  int status() const { return summary_.status; }
  int redirects() const { return redirects_; }
  const HeaderMap& response() const { return response_; }
  // Collected by the default on_body.
  Buffer* body() { return &body_; }
  // The address connected to (or being connected to).
  const sockaddr_in& peer() const { return connection_.peer; }

 private:
  HttpRequest(HttpListener& listener, int method);

  struct Io;  // the connection, resolver and timer callbacks
  friend struct Io;

  // Runs one listener call unless the request is closed; a request closed
  // by the call counts as refusing it.
  template <typename Fn>
  int step(Fn fn) {
    if (closed_) return -1;
    int rc = fn();
    return closed_ ? -1 : rc;
  }
  int end(int result);
  int build();
  void start_resolve();
  void on_resolved(int result, const sockaddr_in* address);
  void on_connected(int result);
  int start_tls();
  int fail_send();
  int fail_recv();
  int fail_body();
  int redirect();
  int on_head_end(const char* head, size_t head_len, bool tls);
  int read_head(uint32_t fresh, bool tls);
  int deliver(uint32_t count);
  int read_length_body();
  int read_chunked_body();
  int process_input(uint32_t fresh, bool tls);
  int after_output_drained();
  void wait_readable();
  void wait_writable();
  int tls_wait_or_fail(int rc);
  int tls_step();
  void run_tls();
  void on_readable();
  void on_writable();
  void on_timeout(bool send);

  HttpListener& listener_;
  Connection connection_;
  std::unique_ptr<TlsStream> tls_;
  int state_ = 0;
  int method_;
  bool closed_ = false;
  bool resolving_ = false;
  int redirects_ = 0;
  uint64_t body_bytes_ = 0;
  uint64_t max_body_ = kMaxBodyBytes;
  uint64_t chunk_remaining_ = 0;
  std::string url_;
  std::string request_body_;
  HeaderMap fields_;
  HeaderMap request_map_;
  HeaderMap response_;
  RequestTarget target_;
  ResponseSummary summary_;
  Buffer body_{};
};

}  // namespace lumora
