// The tracker service double: answers the configuration request
// (GET /action.server.php?Action=RequestStartParam&...) from a JSON file of
// settings, read again for every request, and logs each request.
#include <cjson/cJSON.h>
#include <event2/http.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lab.h"

namespace lab {

namespace {

struct Tracker {
  std::string settings_path;
  std::string uuid;  // empty: a new one per answer
  int result_code = 0;
  unsigned answers = 0;
};

// The settings file is normally the MobileParamList object; a file whose
// object already has "ResultCode", or that is not JSON at all, is sent as it
// stands (for trying the SDK on whole or broken answers).
std::string answer_body(Tracker& t, const std::string& text) {
  cJSON* file = cJSON_Parse(text.c_str());
  if (!cJSON_IsObject(file) || cJSON_GetObjectItem(file, "ResultCode")) {
    cJSON_Delete(file);
    return text;
  }
  ++t.answers;
  std::string uuid = t.uuid.empty() ? "lab-uuid-" + std::to_string(t.answers) : t.uuid;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "ResultCode", t.result_code);
  cJSON* result = cJSON_AddObjectToObject(root, "ResultParamList");
  cJSON_AddStringToObject(result, "uuid", uuid.c_str());
  cJSON_AddItemToObject(root, "MobileParamList", file);
  return json_text(root);
}

void on_request(evhttp_request* req, void* arg) {
  auto* t = static_cast<Tracker*>(arg);
  log_request("tracker", req);
  std::string action;
  if (request_path(req) != "/action.server.php" || !query_param(req, "Action", &action) ||
      action != "RequestStartParam") {
    http_refuse(req, 404);
    return;
  }
  std::string text;
  if (read_answer_file(req, "tracker", t->settings_path, &text) != 0) return;
  http_reply(req, 200, answer_body(*t, text));
}

int configure(Args& options, void** state) {
  auto* t = new Tracker;
  *state = t;
  t->settings_path = options.get("settings");
  t->uuid = options.get("uuid");
  t->result_code = static_cast<int>(strtol(options.get("result-code", "0").c_str(), nullptr, 10));
  if (t->settings_path.empty()) {
    fprintf(stderr, "lumora-lab tracker: --settings FILE is required\n");
    return -1;
  }
  return 0;
}

int start(event_base* base, const sockaddr_in& listen, void* state) {
  return http_serve(base, listen, "tracker", on_request, state);
}

}  // namespace

const Service kTrackerService = {
    "tracker",
    "configuration answers (RequestStartParam) from a JSON settings file",
    "    --settings FILE     MobileParamList object, re-read per request (a whole answer\n"
    "                        with ResultCode, or a non-JSON file, is sent unchanged)\n"
    "    --uuid ID           uuid in ResultParamList (default: lab-uuid-N, new per answer)\n"
    "    --result-code N     ResultCode of the answer (default 0)\n",
    configure,
    start,
    nullptr,
};

}  // namespace lab
