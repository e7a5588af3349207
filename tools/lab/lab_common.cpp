/*
 * Holds the plumbing the doubles share: option lookup, loopback listeners, and reading, answering
 * and logging HTTP requests. Args::parse fills a list of options, each lookup marks what it
 * matched as used, and Args::unused is therefore only meaningful once every lookup has been made.
 * An HTTP double goes through http_serve, which binds a server and installs the one callback that
 * its requests reach; that callback takes the request apart with the request_ helpers and ends it
 * with http_reply or http_refuse. Listeners and requests run on the caller's event base, so
 * nothing is served until its loop runs.
 */
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lab.h"

namespace lab {

// Needs the arguments without the program and service names, as it starts at index 0. With
// "--peers 4 --quiet --out=x" it stores peers="4", quiet="" and out="x".
int Args::parse(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
      fprintf(stderr, "lumora-lab: unexpected argument '%s'\n", argv[i]);
      return -1;
    }
    Option o;
    o.name = word.substr(2);
    size_t eq = o.name.find('=');
    if (eq != std::string::npos) {
      o.value = o.name.substr(eq + 1);
      // The value has to be copied out first, because this cuts it off the name.
      o.name.resize(eq);
    } else if (i + 1 < argc && strncmp(argv[i + 1], "--", 2) != 0) {
      // Only a leading "--" stops a word from being a value: "--n -5" gives n="-5", while a value
      // that itself begins with "--" has to be written as --n=VALUE.
      o.value = argv[++i];
    }
    options_.push_back(o);
  }
  return 0;
}

// Goes on past the first match, so that a repeated option has all its occurrences marked used and
// the last one wins. An option given without a value yields "", not the fallback.
std::string Args::get(const std::string& name, const std::string& fallback) {
  std::string value = fallback;
  for (Option& o : options_) {
    if (o.name != name) continue;
    o.used = true;
    value = o.value;
  }
  return value;
}

std::vector<std::string> Args::all(const std::string& name) {
  std::vector<std::string> out;
  for (Option& o : options_) {
    if (o.name != name) continue;
    o.used = true;
    out.push_back(o.value);
  }
  return out;
}

// Asking counts as use: a flag tested only here does not turn up in unused().
bool Args::has(const std::string& name) {
  bool found = false;
  for (Option& o : options_) {
    if (o.name != name) continue;
    o.used = true;
    found = true;
  }
  return found;
}

std::vector<std::string> Args::unused() const {
  std::vector<std::string> out;
  for (const Option& o : options_)
    if (!o.used) out.push_back(o.name);
  return out;
}

int parse_listen(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  // The range is checked on the long, before the cast to 16 bits below could wrap it: 65536 would
  // become 0, which asks for a free port.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return -1;  // loopback only
  a.sin_port = htons(static_cast<uint16_t>(p));
  *out = a;
  return 0;
}

evhttp* http_listen(event_base* base, const sockaddr_in& listen, const char* service_name) {
  evhttp* http = evhttp_new(base);
  char host[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &listen.sin_addr, host, sizeof host);
  evhttp_bound_socket* bound = http ? evhttp_bind_socket_with_handle(http, host, ntohs(listen.sin_port)) : nullptr;
  if (!bound) {
    fprintf(stderr, "lumora-lab %s: cannot listen on %s:%u\n", service_name, host, ntohs(listen.sin_port));
    if (http) evhttp_free(http);
    return nullptr;
  }
  sockaddr_in actual{};
  socklen_t len = sizeof actual;
  // Asks the socket for its port, since `listen` still says 0 when the system was left to choose.
  getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&actual), &len);
  printf("%s listening on %s:%u\n", service_name, host, ntohs(actual.sin_port));
  // Flushed at once because stdout is buffered when it is a pipe or a file, and a reader waiting
  // for this line would not see it.
  fflush(stdout);
  return http;
}

int http_serve(event_base* base, const sockaddr_in& listen, const char* service_name,
               void (*on_request)(evhttp_request*, void*), void* arg, int methods) {
  evhttp* http = http_listen(base, listen, service_name);
  if (!http) return -1;
  if (methods != 0) evhttp_set_allowed_methods(http, static_cast<ev_uint16_t>(methods));
  evhttp_set_gencb(http, on_request, arg);
  return 0;
}

evconnlistener* tcp_listen(event_base* base, const sockaddr_in& listen, const char* service_name,
                           evconnlistener_cb on_accept, void* arg) {
  // The listener owns its socket and closes it when freed; child processes do not inherit it
  // across exec, and the address can be bound again while old connections linger in TIME_WAIT.
  evconnlistener* l = evconnlistener_new_bind(base, on_accept, arg,
                                              LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, 64,
                                              reinterpret_cast<const sockaddr*>(&listen), sizeof listen);
  if (!l) {
    fprintf(stderr, "lumora-lab %s: cannot listen on %s\n", service_name, address_text(listen).c_str());
    return nullptr;
  }
  sockaddr_in actual{};
  socklen_t len = sizeof actual;
  getsockname(evconnlistener_get_fd(l), reinterpret_cast<sockaddr*>(&actual), &len);
  printf("%s listening on %s\n", service_name, address_text(actual).c_str());
  fflush(stdout);
  return l;
}

std::string address_text(const sockaddr_in& address) {
  char host[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

int number_option(Args& options, const char* service_name, const std::string& name, long fallback, long min,
                  long max, long* out) {
  // Tells an absent option from one without a value: the latter gives empty text and is refused
  // below.
  if (!options.has(name)) {
    *out = fallback;
    return 0;
  }
  std::string text = options.get(name);
  char* end = nullptr;
  // strtol reports overflow only through errno and never clears it, so an older error would
  // otherwise reject a good number.
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
    fprintf(stderr, "lumora-lab %s: --%s needs a number from %ld to %ld (got '%s')\n", service_name,
            name.c_str(), min, max, text.c_str());
    return -1;
  }
  *out = v;
  return 0;
}

// Sending moves the bytes out of `out`, which stays ours to free. The request belongs to libevent
// from then on, so callers log or read it beforehand.
void http_reply(evhttp_request* req, int status, const std::string& body, const char* content_type) {
  evbuffer* out = evbuffer_new();
  evbuffer_add(out, body.data(), body.size());
  evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", content_type);
  evhttp_send_reply(req, status, status == 200 ? "OK" : "Error", out);
  evbuffer_free(out);
}

void http_refuse(evhttp_request* req, int status) {
  http_reply(req, status, "{\"ResultCode\":" + std::to_string(status) + "}");
}

std::string request_path(evhttp_request* req) {
  const char* path = evhttp_uri_get_path(evhttp_request_get_evhttp_uri(req));
  return path ? path : "";
}

// Copies without draining, so a second call returns the same body.
std::string request_body(evhttp_request* req) {
  evbuffer* in = evhttp_request_get_input_buffer(req);
  std::string body(evbuffer_get_length(in), '\0');
  evbuffer_copyout(in, body.data(), body.size());
  return body;
}

int read_answer_file(evhttp_request* req, const char* service_name, const std::string& path, std::string* text) {
  if (read_file(path, text) == 0) return 0;
  fprintf(stderr, "lumora-lab %s: cannot read %s\n", service_name, path.c_str());
  http_refuse(req, 500);
  return -1;
}

// Takes ownership of `json`; a null one gives "", as both cJSON calls below accept null.
std::string json_text(cJSON* json) {
  char* printed = json ? cJSON_PrintUnformatted(json) : nullptr;
  std::string text = printed ? printed : "";
  cJSON_free(printed);
  cJSON_Delete(json);
  return text;
}

void log_request(const char* service_name, evhttp_request* req) {
  const char* method = evhttp_request_get_command(req) == EVHTTP_REQ_GET ? "GET"
                       : evhttp_request_get_command(req) == EVHTTP_REQ_POST ? "POST"
                                                                            : "OTHER";
  char* peer = nullptr;
  ev_uint16_t port = 0;
  evhttp_connection_get_peer(evhttp_request_get_connection(req), &peer, &port);
  printf("[%s] %s %s from %s:%u\n", service_name, method, evhttp_request_get_uri(req), peer ? peer : "?",
         port);
  fflush(stdout);
}

bool query_param(evhttp_request* req, const char* name, std::string* value) {
  const char* query = evhttp_uri_get_query(evhttp_request_get_evhttp_uri(req));
  if (!query) return false;
  evkeyvalq params;
  if (evhttp_parse_query_str(query, &params) != 0) return false;
  const char* v = evhttp_find_header(&params, name);
  // `v` points into `params`, so it is copied before the list is cleared; `value` keeps its old
  // content when the parameter is absent.
  if (v) *value = v;
  evhttp_clear_headers(&params);
  return v != nullptr;
}

// Binary mode keeps the bytes as they are. An empty file is a success with empty text.
int read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return 0;
}

}  // namespace lab
