// The old play controller's HTTP/HTTPS client, kept until that controller
// pulls the origin through OriginSource (everything else uses HttpRequest,
// http/http_request.h): one lm_http_session per request. The caller
// creates the session, may fill its request map and attached context, and
// starts it with request(); after a 0 result the session ends by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/http_session.h"

namespace lumora {

// Starts a GET (method 0) or POST (1). `body` is copied for a POST; `table`
// (may be null) is copied into the session's slots. 0, or -1 when the URL
// cannot be parsed or the head built (the caller then destroys the session).
int request(lm_http_session* s, const std::string& url, int method, const lm_buffer* body,
            const lm_http_callbacks* table);

// The standard callbacks with their log lines, for slots 0-5, 7 and 8.
// Each returns -1 at once when the session's cancel bit is set.
const lm_http_callbacks& http_standard_callbacks();

// Standard completion for callers that only need a valid JSON body.
int http_standard_json_complete(lm_http_session* s, int result);

}  // namespace lumora
