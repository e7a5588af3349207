// The resolver cache: one node per host name, waiters sharing one running
// query, expiry after dns_cache_time ms, and the system lookup on a detached
// thread whose answer returns through a notifier.
#include "http/resolver.h"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/result.h"
#include "sdk/worker_loop.h"

namespace lumora {

enum : int { kNodeResolved = 0, kNodeFailed = 1, kNodeRunning = 2 };

struct DnsWaiter {
  void* requester;
  ResolveCallback cb;
};

struct DnsNode {
  std::string host;
  int state = kNodeRunning;
  std::deque<DnsWaiter> waiters;
  int64_t start = 0;  // now_ms at the start; the query's duration once it ended
  uint64_t expiry = 0;  // now_ms value, once resolved
  uint32_t address = 0;  // network order, once resolved
};

namespace {

constexpr int64_t kSweepInterval = 5000;  // ms

struct ResolverState {
  std::map<std::string, std::unique_ptr<DnsNode>> cache;
  int64_t next_sweep = 0;
  std::string override_host;
  uint32_t override_address = 0;
  NameService* name_service = nullptr;
  ResolverStats stats;
};

// Never destroyed: lookups and sessions may still finish while the process exits.
ResolverState& state() {
  static ResolverState& s = *new ResolverState;
  return s;
}

// Task of one system lookup; the lookup thread touches nothing else.
struct LookupTask {
  std::string host;
  int result = -1;
  uint32_t address = 0;  // network order
  DnsNode* node = nullptr;
  Notifier notifier;
};

struct DetachedRecord {
  DetachedFn fn;
  void* task;
  Notifier* notifier;
};

void sweep(int64_t now) {
  ResolverState& st = state();
  if (now < st.next_sweep) return;
  st.next_sweep = now + kSweepInterval;
  for (auto it = st.cache.begin(); it != st.cache.end();) {
    const DnsNode& n = *it->second;
    bool dead = n.state == kNodeFailed || (n.state == kNodeResolved && n.expiry <= static_cast<uint64_t>(now));
    it = dead ? st.cache.erase(it) : std::next(it);
  }
}

// Answers without touching the cache: dotted literals and the override slot.
bool answer_at_once(const std::string& host, ResolveCallback cb, void* requester) {
  uint32_t address = 0;
  if (platform::parse_ipv4(host.c_str(), &address)) {
    cb(requester, 0, address);
    return true;
  }
  const ResolverState& st = state();
  if (!st.override_host.empty() && host == st.override_host) {
    log_state("[DNS] hit local dns cache [%s].\n", host.c_str());
    cb(requester, 0, st.override_address);
    return true;
  }
  return false;
}

void* detached_main(void* arg) {
  std::unique_ptr<DetachedRecord> r(static_cast<DetachedRecord*>(arg));
  r->fn(r->task);
  if (r->notifier) notifier_signal(global_loop(), r->notifier);
  return nullptr;
}

// The blocking system resolver, IPv4 only: the first address.
int system_lookup(const char* host, uint32_t* address) {
  std::vector<uint32_t> addresses;
  int rc = platform::resolve_ipv4(host, &addresses);
  if (rc == kNoAddress) log_debug("domain [%s] has no ipv4 address.\n", host);
  if (rc != 0 || addresses.empty()) return -1;
  *address = addresses.front();
  return 0;
}

std::atomic<SystemLookupFn> g_system_lookup{system_lookup};

// Lookup thread.
void blocking_lookup(void* arg) {
  auto* task = static_cast<LookupTask*>(arg);
  task->result = g_system_lookup.load()(task->host.c_str(), &task->address) == 0 ? 0 : -1;
}

// Worker loop: the lookup thread has finished.
int lookup_done(Loop* loop, Notifier* n, int) {
  // The thread is done with the task: it comes back to the loop here.
  std::unique_ptr<LookupTask> task(static_cast<LookupTask*>(n->user_data));
  notifier_stop(loop, n);
  DnsNode* node = task->node;
  int result = task->result;
  uint32_t address = task->address;
  task.reset();  // destroys the notifier; the event layer no longer touches it
  dns_node_complete(node, result, address);
  return 0;
}

// Step 6 of a lookup: the requester waits on the node and the query starts.
void start_query(DnsNode* n, ResolveCallback cb, void* requester, bool system_only) {
  n->start = now_ms();
  n->state = kNodeRunning;
  n->waiters.push_back({requester, cb});
  if (system_only) {
    dns_node_system_lookup(n);
    return;
  }
  ++state().stats.http_dns_queries;
  state().name_service->query(n);
}

int lookup(const std::string& host, ResolveCallback cb, void* requester, bool system_only) {
  int64_t now = now_ms();
  sweep(now);
  if (answer_at_once(host, cb, requester)) return 0;
  NameService* service = state().name_service;
  if (!system_only && (!service || !service->serves(host))) system_only = true;
  ResolverState& st = state();
  auto it = st.cache.find(host);
  if (it == st.cache.end()) {
    log_state("[DNS] cache miss [%s], execute dns query.\n", host.c_str());
    auto node = std::make_unique<DnsNode>();
    node->host = host;
    DnsNode* n = node.get();
    st.cache.emplace(host, std::move(node));
    start_query(n, cb, requester, system_only);
    return 0;
  }
  DnsNode* n = it->second.get();
  if (n->state == kNodeResolved && static_cast<uint64_t>(now) < n->expiry) {
    log_state("[DNS] cache hit [%s].\n", host.c_str());
    cb(requester, 0, n->address);
    return 0;
  }
  if (n->state == kNodeRunning) {
    log_state("[DNS] query is executing [%s].\n", host.c_str());
    n->waiters.push_back({requester, cb});
    return 0;
  }
  log_state("[DNS] cache exipre [%s].\n", host.c_str());
  start_query(n, cb, requester, system_only);
  return 0;
}

}  // namespace

int resolve(const std::string& host, ResolveCallback cb, void* requester) {
  return lookup(host, cb, requester, false);
}

int resolve_system(const std::string& host, ResolveCallback cb, void* requester) {
  return lookup(host, cb, requester, true);
}

void resolve_forget(void* requester) {
  for (auto& [host, n] : state().cache) {
    auto& w = n->waiters;
    std::erase_if(w, [&](const DnsWaiter& waiter) { return waiter.requester == requester; });
  }
}

int run_detached(DetachedFn fn, void* task, Notifier* notifier) {
  auto r = std::make_unique<DetachedRecord>(DetachedRecord{fn, task, notifier});
  if (platform::start_thread(detached_main, r.get(), true) != 0) {
    log_debug("thread pool create new thread failed.\n");
    return -1;
  }
  r.release();  // the thread's now
  return 0;
}

const std::string& dns_node_host(const DnsNode* n) { return n->host; }

void dns_node_system_lookup(DnsNode* n) {
  ++state().stats.system_lookups;
  auto task = std::make_unique<LookupTask>();
  task->host = n->host;
  task->node = n;
  Loop* loop = global_loop();
  if (notifier_init(&task->notifier, task.get(), lookup_done) == 0 && notifier_start(loop, &task->notifier) == 0 &&
      run_detached(blocking_lookup, task.get(), &task->notifier) == 0) {
    task.release();  // lookup_done takes it back on the loop
    return;
  }
  // No thread, no answer: fail the waiters now rather than leave them waiting.
  notifier_stop(loop, &task->notifier);
  task.reset();
  dns_node_complete(n, -1, 0);
}

void dns_node_complete(DnsNode* n, int result, uint32_t address) {
  int64_t now = now_ms();
  n->start = now - n->start;
  ResolverState& st = state();
  // A failed node leaves the cache now and goes at the end of this call.
  std::unique_ptr<DnsNode> failed;
  if (result == 0) {
    n->address = address;
    n->state = kNodeResolved;
    int64_t lifetime = config().dns_cache_time > 0 ? config().dns_cache_time : 0;
    n->expiry = static_cast<uint64_t>(now + lifetime);
  } else {
    n->state = kNodeFailed;
    auto it = st.cache.find(n->host);
    if (it != st.cache.end() && it->second.get() == n) {
      failed = std::move(it->second);
      st.cache.erase(it);
    }
  }
  // The waiters leave the node before their calls: a callback may resolve
  // again, and a later sweep may free a resolved node.
  std::deque<DnsWaiter> waiters;
  waiters.swap(n->waiters);
  uint32_t answer = result == 0 ? address : 0;
  while (!waiters.empty()) {
    DnsWaiter w = waiters.front();
    waiters.pop_front();
    w.cb(w.requester, result == 0 ? 0 : -1, answer);
  }
}

void resolver_set_name_service(NameService* service) { state().name_service = service; }

void resolver_set_override(const std::string& host, const std::string& dotted) {
  ResolverState& st = state();
  uint32_t address = 0;
  if (host.empty() || !platform::parse_ipv4(dotted.c_str(), &address)) {
    st.override_host.clear();
    return;
  }
  st.override_host = host;
  st.override_address = address;
}

const ResolverStats& resolver_stats() { return state().stats; }
size_t resolver_cache_size() { return state().cache.size(); }

void resolver_set_system_lookup_for_test(SystemLookupFn fn) {
  g_system_lookup.store(fn ? fn : system_lookup);
}

}  // namespace lumora
