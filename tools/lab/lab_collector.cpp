// The report collector double: accepts the statistics POSTs on any path and
// appends one JSON line per report to a file, with the path it came to and
// the report's text exactly as received.
#include <cjson/cJSON.h>
#include <event2/http.h>

#include <cstdio>
#include <string>

#include "lab.h"

namespace lab {

namespace {

struct Collector {
  std::string out_path;
  FILE* out = nullptr;
  int status = 200;
  unsigned reports = 0;
};

// `text` as a JSON string, quotes included.
std::string json_string(const std::string& text) {
  std::string out = json_text(cJSON_CreateString(text.c_str()));
  return out.empty() ? "\"\"" : out;
}

// A body that is one JSON object on one line is kept verbatim, so that its
// number formats can be checked; anything else is kept as a string.
bool is_one_line_object(const std::string& body) {
  if (body.find('\n') != std::string::npos || body.find('\0') != std::string::npos) return false;
  const char* end = nullptr;
  cJSON* json = cJSON_ParseWithOpts(body.c_str(), &end, 1);
  bool ok = cJSON_IsObject(json);
  cJSON_Delete(json);
  return ok;
}

std::string report_line(const std::string& path, const char* content_type, const std::string& body) {
  std::string line = "{\"path\":" + json_string(path) + ",\"content_type\":" + json_string(content_type) + ",";
  line += is_one_line_object(body) ? "\"report\":" + body : "\"invalid\":" + json_string(body);
  return line + "}\n";
}

void on_request(evhttp_request* req, void* arg) {
  auto* c = static_cast<Collector*>(arg);
  if (evhttp_request_get_command(req) != EVHTTP_REQ_POST) {
    log_request("collector", req);
    http_refuse(req, 405);
    return;
  }
  const char* type = evhttp_find_header(evhttp_request_get_input_headers(req), "Content-Type");
  std::string line = report_line(request_path(req), type ? type : "", request_body(req));
  if (fwrite(line.data(), 1, line.size(), c->out) != line.size() || fflush(c->out) != 0)
    fprintf(stderr, "lumora-lab collector: cannot write %s\n", c->out_path.c_str());
  ++c->reports;
  // The line is in the file before the request is logged: whoever waits for
  // the log line finds the report there.
  log_request("collector", req);
  http_reply(req, c->status, c->status == 200 ? "{\"ResultCode\":0}" : "{\"ResultCode\":1}");
}

int configure(Args& options, void** state) {
  auto* c = new Collector;
  *state = c;
  c->out_path = options.get("out");
  long status = 200;
  if (number_option(options, "collector", "status", 200, 100, 599, &status) != 0) return -1;
  c->status = static_cast<int>(status);
  if (c->out_path.empty()) {
    fprintf(stderr, "lumora-lab collector: --out FILE is required\n");
    return -1;
  }
  return 0;
}

int start(event_base* base, const sockaddr_in& listen, void* state) {
  auto* c = static_cast<Collector*>(state);
  c->out = fopen(c->out_path.c_str(), "a");
  if (!c->out) {
    fprintf(stderr, "lumora-lab collector: cannot open %s\n", c->out_path.c_str());
    return -1;
  }
  return http_serve(base, listen, "collector", on_request, state,
                    EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT);
}

void stop(void* state) {
  auto* c = static_cast<Collector*>(state);
  if (c->out) fclose(c->out);
  c->out = nullptr;
  printf("collector: %u reports\n", c->reports);
}

}  // namespace

const Service kCollectorService = {
    "collector",
    "statistics reports (any POST path), one JSON line per report appended to a file",
    "    --out FILE          appended to: {\"path\":P,\"content_type\":T,\"report\":{...}} per\n"
    "                        report, the report verbatim (\"invalid\":\"text\" when it is\n"
    "                        not one JSON object on one line)\n"
    "    --status N          HTTP status of the answers (default 200)\n",
    configure,
    start,
    stop,
};

}  // namespace lab
