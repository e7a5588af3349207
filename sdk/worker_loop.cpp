#include "sdk/worker_loop.h"

#include <mutex>

namespace lumora {

namespace {

std::mutex g_create_lock;
// Never destroyed: the worker thread may still run while the process exits.
Loop& g_loop = *new Loop;

}  // namespace

Loop* global_loop() { return &g_loop; }

int global_loop_create_standalone() {
  std::lock_guard<std::mutex> hold(g_create_lock);
  if (g_loop.base) return 0;
  return loop_create(&g_loop);
}

}  // namespace lumora
