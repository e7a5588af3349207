// lumora-lab: doubles of the external services the SDK talks to, one
// service per file, each listening on a loopback address given on the
// command line. A service registers its listeners on the shared event base
// and the program runs the loop until SIGINT or SIGTERM.
#pragma once

#include <event2/listener.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct cJSON;
struct event_base;
struct evhttp;
struct evhttp_request;

namespace lab {

// Command-line options after the service name: "--name value" pairs (an
// option may repeat) and "--name" flags. Services take what they know; the
// program refuses whatever is left over.
class Args {
 public:
  int parse(int argc, char** argv);  // 0, or -1 with a message on stderr
  // The last value of an option, or `fallback`.
  std::string get(const std::string& name, const std::string& fallback = "");
  std::vector<std::string> all(const std::string& name);
  bool has(const std::string& name);
  // Options nobody asked for.
  std::vector<std::string> unused() const;

 private:
  struct Option {
    std::string name, value;
    bool used = false;
  };
  std::vector<Option> options_;
};

// One double. `configure` reads its options into a state of its own (which
// lives as long as the process); `start` then registers its listeners on
// `base` at `listen`. Both return 0, or -1 after printing why on stderr.
struct Service {
  const char* name;
  const char* summary;
  const char* usage;  // option lines for --help
  int (*configure)(Args& options, void** state);
  int (*start)(event_base* base, const sockaddr_in& listen, void* state);
  // Runs after the loop has stopped (ends child processes); may be null.
  void (*stop)(void* state);
};

// Service::start and Service::stop of a double whose state (made by its
// configure) is a T with start(base, listen) and stop().
template <class T>
int start_double(event_base* base, const sockaddr_in& listen, void* state) {
  return static_cast<T*>(state)->start(base, listen);
}
template <class T>
void stop_double(void* state) {
  static_cast<T*>(state)->stop();
}
// The same stop for a double whose state goes with it: nothing refers to
// the state once the loop has stopped.
template <class T>
void stop_and_free_double(void* state) {
  auto* s = static_cast<T*>(state);
  s->stop();
  delete s;
}

extern const Service kTrackerService;
extern const Service kHttpdnsService;
extern const Service kEdgeService;
extern const Service kOriginService;
extern const Service kSeedsService;
extern const Service kCollectorService;
extern const Service kRendezvousService;
extern const Service kPeerService;

// Parses "A.B.C.D:PORT" on 127.0.0.0/8 (port 0 picks a free one). 0 or -1.
int parse_listen(const std::string& text, sockaddr_in* out);

// An evhttp server bound to `listen`; prints "<service> listening on A:P"
// with the port actually bound. Null after a message on stderr.
evhttp* http_listen(event_base* base, const sockaddr_in& listen, const char* service_name);
// The start of an HTTP double: http_listen, then every request to
// `on_request(req, arg)`. `methods` (EVHTTP_REQ_* bits) narrows the methods
// libevent lets through (it answers the others itself); 0 keeps its own
// set. 0, or -1 after a message on stderr.
int http_serve(event_base* base, const sockaddr_in& listen, const char* service_name,
               void (*on_request)(evhttp_request*, void*), void* arg, int methods = 0);

// A TCP listener bound to `listen` that hands accepted sockets (non-blocking)
// to `on_accept`; prints "<service> listening on A:P" like http_listen.
// Null after a message on stderr.
evconnlistener* tcp_listen(event_base* base, const sockaddr_in& listen, const char* service_name,
                           evconnlistener_cb on_accept, void* arg);
// "A.B.C.D:PORT".
std::string address_text(const sockaddr_in& address);

// The value of a numeric option in [min, max], or `fallback` when absent.
// 0, or -1 after a message on stderr naming the service and the option.
int number_option(Args& options, const char* service_name, const std::string& name, long fallback, long min,
                  long max, long* out);

// Sends `body` with the status and a Content-Type.
void http_reply(evhttp_request* req, int status, const std::string& body,
                const char* content_type = "application/json");
// Sends `status` with the body {"ResultCode":status}, the services' answer
// to a request they do not serve.
void http_refuse(evhttp_request* req, int status);
// The path of the request URI, "" when it has none.
std::string request_path(evhttp_request* req);
// The request's body.
std::string request_body(evhttp_request* req);
// Reads the file an answer is made from. When it cannot: says so on stderr
// ("lumora-lab <service>: cannot read PATH"), refuses the request with 500
// and returns -1.
int read_answer_file(evhttp_request* req, const char* service_name, const std::string& path, std::string* text);
// `json` printed without white space, then deleted; "" when it cannot be
// printed.
std::string json_text(cJSON* json);
// Logs one request line: "[service] METHOD URI from ADDR:PORT".
void log_request(const char* service_name, evhttp_request* req);
// The decoded value of a query parameter of the request URI, or nullopt-like
// false when absent.
bool query_param(evhttp_request* req, const char* name, std::string* value);

// Whole contents of a file. 0 or -1.
int read_file(const std::string& path, std::string* out);

}  // namespace lab
