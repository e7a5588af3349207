// Asynchronous IPv4 name resolution on the worker loop, with a shared cache,
// a name service asked first (HTTP-DNS, when the SDK installs it) and the
// system lookup on a short-lived thread.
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

// --- the name service ---

struct DnsNode;  // a cache node: one host name and the requests waiting on it

// A service the resolver asks before the system lookup: it answers a node
// with dns_node_complete or hands it to dns_node_system_lookup, once. The
// SDK installs the HTTP-DNS service at its start; without one every name
// goes to the system lookup. The service sits above the resolver (it may
// make HTTP requests, which resolve through it), so the resolver only
// knows this interface.
class NameService {
 public:
  virtual ~NameService() = default;
  // Whether the service may be asked for `host` (never its own name).
  virtual bool serves(const std::string& host) const = 0;
  virtual void query(DnsNode* node) = 0;
};
// Null: the system lookup only. Not owned; it must outlive the resolver's use.
void resolver_set_name_service(NameService* service);

// The resolver's operations on a node, for the name service.
const std::string& dns_node_host(const DnsNode* n);
// Calls every waiter in order with the answer (0 with an address in network
// order, or -1); a failed node leaves the cache and is freed.
void dns_node_complete(DnsNode* n, int result, uint32_t address);
// Starts the system lookup for the node; its answer completes the node.
void dns_node_system_lookup(DnsNode* n);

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
