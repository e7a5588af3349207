// Placeholder until the resolver lands: dotted IPv4 literals only.
#include "http/resolver.h"

#include "sdk/platform.h"

namespace lumora {

void resolver_entry_unref(lm_resolver_entry* e) {
  if (e && --e->refs <= 0) delete e;
}

int resolve(const std::string& host, resolve_cb cb, void* requester) {
  uint32_t addr = 0;
  if (!platform::parse_ipv4(host.c_str(), &addr)) {
    cb(requester, nullptr, -1);
    return 0;
  }
  auto* e = new lm_resolver_entry;
  e->host = host;
  e->address.sin_family = AF_INET;
  e->address.sin_addr.s_addr = addr;
  cb(requester, e, 0);
  return 0;
}

int resolve_system(const std::string& host, resolve_cb cb, void* requester) {
  return resolve(host, cb, requester);
}

}  // namespace lumora
