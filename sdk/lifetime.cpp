#include "sdk/lifetime.h"

#include <vector>

#include "sdk/event.h"
#include "sdk/worker_loop.h"

namespace lumora {

namespace {

// Worker thread only.
struct Graveyard {
  std::vector<std::unique_ptr<Retirable>> objects;
  Timer timer;
  bool ready = false;
};

Graveyard& graveyard() {
  // Never destroyed: objects may be retired while the process exits.
  static Graveyard& g = *new Graveyard;
  return g;
}

int on_turn(Loop*, Timer*, int) {
  destroy_retired();
  return 0;
}

}  // namespace

void retire(std::unique_ptr<Retirable> object) {
  if (!object) return;
  Graveyard& g = graveyard();
  if (!g.ready) {
    timer_init(&g.timer, nullptr, on_turn);
    g.ready = true;
  }
  g.objects.push_back(std::move(object));
  if (!timer_pending(&g.timer)) timer_start(global_loop(), &g.timer, 0);
}

size_t retired_count() { return graveyard().objects.size(); }

void destroy_retired() {
  Graveyard& g = graveyard();
  // A destructor may retire further objects: they wait for the next turn.
  std::vector<std::unique_ptr<Retirable>> now;
  now.swap(g.objects);
  now.clear();
  if (g.ready && g.objects.empty()) timer_stop(global_loop(), &g.timer);
}

}  // namespace lumora
