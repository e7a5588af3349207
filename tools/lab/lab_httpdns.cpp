// The HTTP-DNS service double: GET /dnsQuery?domain=NAME answered from a
// name -> addresses map given on the command line or in a file; it can be
// told to answer code 1, an empty list or text that is not JSON.
#include <cjson/cJSON.h>
#include <event2/http.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lab.h"

namespace lab {

namespace {

// kOk answers from the map; the other three force one kind of answer whether or not the name is
// known.
enum class Mode { kOk, kCode1, kEmpty, kNotjson };

struct Httpdns {
  std::map<std::string, std::vector<std::string>> names;
  Mode answer = Mode::kOk;
};

// Empty pieces are dropped: "a,,b" gives two items, and an empty text gives an empty vector.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, sep))
    if (!item.empty()) out.push_back(item);
  return out;
}

// NAME=ADDR[,ADDR...]
int add_mapping(Httpdns& d, const std::string& text) {
  size_t eq = text.find('=');
  // A missing '=' or an empty name is refused, but "NAME=" is accepted: the name is then known
  // with no addresses and is answered code 0 with an empty ipList.
  if (eq == std::string::npos || eq == 0) return -1;
  // Assignment replaces an earlier entry, so the last mapping of a name wins. Map files are read
  // after the --map options and override them.
  d.names[text.substr(0, eq)] = split(text.substr(eq + 1), ',');
  return 0;
}

// Lines "NAME ADDR [ADDR...]"; '#' starts a comment.
int load_map_file(Httpdns& d, const std::string& path) {
  std::ifstream in(path);
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::vector<std::string> words = split(line, ' ');
    if (words.empty()) continue;
    // A line with a name alone stores an empty address list, like "NAME=" on the command line.
    d.names[words[0]].assign(words.begin() + 1, words.end());
  }
  return 0;
}

std::string answer_body(const Httpdns& d, const std::string& name) {
  if (d.answer == Mode::kNotjson) return "this is not json";
  auto it = d.names.find(name);
  // Mode::kEmpty passes this test even for an unknown name, so `it` may be end() further down; it
  // is dereferenced only under kOk, where this test has ruled end() out.
  if (d.answer == Mode::kCode1 || (d.answer == Mode::kOk && it == d.names.end()))
    return "{\"code\":1,\"msg\":\"unknown domain\",\"data\":{}}";
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "code", 0);
  cJSON* data = cJSON_AddObjectToObject(root, "data");
  cJSON_AddStringToObject(data, "domain", name.c_str());
  cJSON* list = cJSON_AddArrayToObject(data, "ipList");
  if (d.answer == Mode::kOk)
    for (const std::string& a : it->second) cJSON_AddItemToArray(list, cJSON_CreateString(a.c_str()));
  return json_text(root);
}

void on_request(evhttp_request* req, void* arg) {
  const auto* d = static_cast<const Httpdns*>(arg);
  log_request("httpdns", req);
  std::string name;
  // Only a wrong path or a missing domain gives HTTP 404. An unknown name is still HTTP 200, with
  // the failure in the JSON code.
  if (request_path(req) != "/dnsQuery" || !query_param(req, "domain", &name)) {
    http_reply(req, 404, "{\"code\":404}");
    return;
  }
  http_reply(req, 200, answer_body(*d, name));
}

int configure(Args& options, void** state) {
  auto* d = new Httpdns;
  *state = d;
  for (const std::string& m : options.all("map")) {
    if (add_mapping(*d, m) != 0) {
      fprintf(stderr, "lumora-lab httpdns: --map needs NAME=ADDR[,ADDR...] (got '%s')\n", m.c_str());
      return -1;
    }
  }
  for (const std::string& f : options.all("map-file")) {
    if (load_map_file(*d, f) != 0) {
      fprintf(stderr, "lumora-lab httpdns: cannot read %s\n", f.c_str());
      return -1;
    }
  }
  // The accepted --answer words; a missing option reads as "ok".
  static const std::map<std::string, Mode> kModes = {
      {"ok", Mode::kOk}, {"code1", Mode::kCode1}, {"empty", Mode::kEmpty}, {"notjson", Mode::kNotjson}};
  auto m = kModes.find(options.get("answer", "ok"));
  if (m == kModes.end()) {
    fprintf(stderr, "lumora-lab httpdns: --answer is ok, code1, empty or notjson\n");
    return -1;
  }
  d->answer = m->second;
  return 0;
}

int start(event_base* base, const sockaddr_in& listen, void* state) {
  return http_serve(base, listen, "httpdns", on_request, state);
}

}  // namespace

// The null last entry means there is no stop step; run() in lab_main.cpp tests for it before
// calling.
const Service kHttpdnsService = {
    "httpdns",
    "HTTP-DNS answers (/dnsQuery?domain=NAME) from a name map",
    "    --map NAME=ADDR[,ADDR...]   a name and its addresses (repeatable)\n"
    "    --map-file FILE             lines 'NAME ADDR [ADDR...]', '#' comments\n"
    "    --answer MODE               ok (default; unknown names get code 1), code1,\n"
    "                                empty (code 0, empty ipList) or notjson\n",
    configure,
    start,
    nullptr,
};

}  // namespace lab
