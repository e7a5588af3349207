// Asynchronous IPv4 name resolution on the worker loop, with a shared cache,
// HTTP-DNS queries and the system lookup on a short-lived thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace lumora {

// Shared, reference-counted answer for one host name.
struct lm_resolver_entry {
  std::string host;
  uint64_t expiry = 0;  // now_ms value
  sockaddr_in address{};
  int refs = 1;
};

void resolver_entry_unref(lm_resolver_entry* e);

// Called with the requester, the entry (the callee owns one reference and
// drops it after use; null when result is -1 and no entry exists) and
// 0 on success or -1 on failure.
using resolve_cb = void (*)(void* requester, lm_resolver_entry* entry, int result);

// Both return 0; the callback runs before the return (literal, override,
// cache hit) or later on the worker loop.
int resolve(const std::string& host, resolve_cb cb, void* requester);
int resolve_system(const std::string& host, resolve_cb cb, void* requester);

}  // namespace lumora
