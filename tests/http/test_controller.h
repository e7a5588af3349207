// A stand-in for the play stream controller: it records what the player
// session handed it and which phase it was started in, and writes bytes back
// to the player through the session's output buffer and flush.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "http/play_handoff.h"
#include "http/player_session.h"

namespace lumora::test {

enum class phase { none, flv, single };

struct controller_record {
  class test_controller* live = nullptr;  // null once destroyed
  lm_http_session* player = nullptr;
  std::string url;
  lm_play_controller::deliver_chunk_fn deliver_chunk = nullptr;
  lm_play_controller::write_tag_fn write_tag = nullptr;
  int cdn_reason = -1;  // as seen at the phase entry
  phase entered = phase::none;
  int phase_entries = 0;
  bool destroyed() const { return live == nullptr; }
};

// The slots the test controller installs; never called by the session.
inline int test_deliver_chunk(const Chunk*, lm_play_controller*) { return 0; }
inline int test_write_tag(const FlvTagParser*, lm_http_session*) { return 0; }

class test_controller : public lm_play_controller {
 public:
  // Every controller made in this process, in creation order.
  static std::vector<controller_record>& records() {
    static std::vector<controller_record> all;
    return all;
  }
  // Runs inside each phase entry, after the entry has been recorded.
  static std::function<void(test_controller*)>& on_enter() {
    static std::function<void(test_controller*)> hook;
    return hook;
  }
  static void install() {
    play_controller_ops ops;
    ops.create = []() -> lm_play_controller* { return new test_controller; };
    ops.deliver_chunk = test_deliver_chunk;
    ops.write_tag = test_write_tag;
    play_controller_install(ops);
  }

  test_controller() : index_(records().size()) {
    records().push_back({});
    records().back().live = this;
  }
  ~test_controller() override { records()[index_].live = nullptr; }

  void enter_flv_phase() override { entered(phase::flv); }
  void enter_single_phase() override { entered(phase::single); }

  // Appends bytes to the player's output and flushes: flush's result. After
  // -1 this controller no longer exists.
  int write(const std::string& bytes) {
    lm_buffer* out = &player_session->connection->output;
    if (buffer_push(out, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) return -2;
    return flush(player_session);
  }

 private:
  void entered(phase p) {
    controller_record& r = records()[index_];
    r.player = player_session;
    r.url = stream_url;
    r.deliver_chunk = deliver_chunk;
    r.write_tag = write_tag;
    r.cdn_reason = cdn_reason;
    r.entered = p;
    ++r.phase_entries;
    if (on_enter()) on_enter()(this);
  }

  size_t index_;
};

}  // namespace lumora::test
