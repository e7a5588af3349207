// HTTP-DNS: the resolver's name service (http/resolver.h) that asks the
// HTTP-DNS service (a GET answered with JSON) for one host name, every
// failure falling back to the system lookup.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/buffer.h"

namespace lumora {

class NameService;

// The HTTP-DNS name service (one for the process, never destroyed): asked
// when the configuration's http_dns_enable is on, for every name but the
// service's own; its query falls back to the system lookup on any failure,
// a query that cannot start included.
NameService& http_dns_service();

// True for the HTTP-DNS service's own host name, which only the system
// lookup may resolve.
bool is_http_dns_host(const std::string& host);

// The query URL for a host name: http_dns_url followed by the encoded name.
std::string http_dns_query_url(const std::string& host);

// Reads an answer held in `body` (a NUL is appended): {"code":0,"data":
// {"ipList":["a.b.c.d",...]}}. 0 with the first address in network order,
// or -1 (also when that address is not a unicast one: logged).
int http_dns_parse_answer(Buffer* body, uint32_t* address);

}  // namespace lumora
