// Asynchronous IPv4 name resolution on the worker loop, with a shared cache,
// HTTP-DNS queries and the system lookup on a short-lived thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora {

struct Notifier;

// Called with the requester, 0 on success or -1 on failure, and the IPv4
// address in network order (0 on failure).
using ResolveCallback = void (*)(void* requester, int result, uint32_t address);

// Both return 0; the callback runs before the return (literal, override,
// cache hit) or later on the worker loop.
int resolve(const std::string& host, ResolveCallback cb, void* requester);
int resolve_system(const std::string& host, ResolveCallback cb, void* requester);
// Drops every waiting callback of `requester` (a request closed while its
// lookup runs); the lookup itself goes on for the cache.
void resolve_forget(void* requester);

// Runs fn(task) on a detached thread, then signals `notifier` (if given) on
// the worker loop. 0, or -1 when the thread cannot be created (nothing ran).
using DetachedFn = void (*)(void* task);
int run_detached(DetachedFn fn, void* task, Notifier* notifier);

// The override table: one (host, dotted address) slot consulted before
// anything else; empty by default. An empty host clears it.
void resolver_set_override(const std::string& host, const std::string& dotted);

// Counters and cache size, for tests and diagnostics.
struct ResolverStats {
  uint64_t http_dns_queries = 0;
  uint64_t system_lookups = 0;
};
const ResolverStats& resolver_stats();
size_t resolver_cache_size();

// Tests: replaces the blocking system lookup (run on the lookup thread;
// 0 with an address in network order, or -1). Null restores the real one.
using SystemLookupFn = int (*)(const char* host, uint32_t* address);
void resolver_set_system_lookup_for_test(SystemLookupFn fn);

}  // namespace lumora
