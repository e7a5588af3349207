// HTTP-DNS: the query of one host name to the HTTP-DNS service (a GET
// answered with JSON) for a resolver cache node, with every failure falling
// back to the system lookup. Internal to the resolver.
#pragma once

#include <cstdint>
#include <string>

#include "sdk/buffer.h"

namespace lumora {

struct DnsNode;  // a resolver cache node (resolver.cpp)

// Resolver operations on a node, used by the HTTP-DNS query.
const std::string& dns_node_host(const DnsNode* n);
// Calls every waiter in order with the answer (0 with an address in network
// order, or -1); a failed node leaves the cache and is freed.
void dns_node_complete(DnsNode* n, int result, uint32_t address);
// Starts the system lookup for the node; its answer completes the node.
void dns_node_system_lookup(DnsNode* n);

// Starts the HTTP-DNS query for the node. Every failure, a query that
// cannot start included, hands the node to the system lookup.
void http_dns_query(DnsNode* n);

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
