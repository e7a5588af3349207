// The one URL parser of the SDK: the http:// and https:// URLs of streams,
// services and redirects, and the percent-encoding of query values.
#pragma once

#include <string>

namespace lumora {

struct ParsedUrl {
  std::string host;
  std::string path;  // "/" when the URL has none
  int port = 0;      // the URL's, else 80 or 443 by scheme
};

// http://host[:port][/path] or https://...; 0 or -1.
int parse_url(const std::string& url, ParsedUrl* out);

// Letters and digits kept, every other byte as %XX (upper-case hex).
std::string url_encode(const std::string& s);

}  // namespace lumora
