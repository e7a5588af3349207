// A network namespace of the demo's own. Whatever registers with the
// rendezvous server sends the host's interface addresses, so the demo moves
// itself (and with it every child it starts afterwards: the lab, the SDK's
// worker thread, the player) into a fresh namespace whose only interface is
// the loopback one, carrying 127.0.0.1 and the addresses the lab listens on.
// The namespace has no name: it goes away with the last process in it, so
// neither Ctrl-C nor a crash leaves anything behind.
#pragma once

#include <string>
#include <vector>

namespace demo {

// Enters a new network namespace with lo up and `addresses` (127.x.y.z)
// added to it. Call before any thread is started. Commands run for it log
// to `log_path`. True on success; otherwise false, the demo still in the
// namespace it started in, and `why` says what was missing.
bool enter_private_network(const std::vector<std::string>& addresses, const std::string& log_path,
                           std::string* why);

}  // namespace demo
