// The player's connection. Until the head is complete it reads into the
// input buffer and looks for the blank line; afterwards it only carries the
// play's output and drops what the player sends. Every failure simply closes
// the connection: no error response is sent.
#include "http/player_connection.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

#include "sdk/config.h"
#include "sdk/connection.h"
#include "sdk/log.h"
#include "sdk/platform.h"
#include "sdk/worker_loop.h"

namespace lumora {

namespace {

constexpr int kPlayerRecvSize = 4096;              // one receive into the input buffer
constexpr uint32_t kPlayerDrainPerCall = 0x10000;  // bytes dropped per callback while playing

}  // namespace

struct PlayerConnection::State {
  explicit State(Loop* loop) : connection(loop) {}
  Connection connection;
  bool open = true;
  bool head_done = false;  // the request was handed to the owner
  uint64_t sent_at_close = 0;
};

PlayerConnection::PlayerConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}

PlayerConnection::~PlayerConnection() { close(); }

std::unique_ptr<PlayerConnection> PlayerConnection::adopt(int fd, PlayerConnectionOwner* owner) {
  auto state = try_make<State>(global_loop());
  std::unique_ptr<PlayerConnection> pc;
  if (state) pc.reset(new (std::nothrow) PlayerConnection(std::move(state)));
  if (!pc) {
    log_error("create connection struct failed.\n");
    platform::close_socket(fd);
    return nullptr;
  }
  Connection& c = pc->state_->connection;
  c.socket = fd;
  c.set_blocking(0);
  c.set_nodelay(1);
  io_init(&c.read_watcher, fd, pc.get(), on_readable, 1);
  io_init(&c.write_watcher, fd, pc.get(), on_writable, 2);
  timer_init(&c.receive_timer, pc.get(), on_recv_timeout);
  timer_init(&c.send_timer, pc.get(), on_send_timeout);
  pc->owner_ = owner;
  return pc;
}

void PlayerConnection::start() {
  if (closed()) return;
  Connection& c = state_->connection;
  io_start(c.loop, &c.read_watcher);
  if (!state_->head_done) timer_start(c.loop, &c.receive_timer, config().http_recv_timeout * 1000);
}

int PlayerConnection::queue(const uint8_t* bytes, size_t size) {
  if (closed() || size > UINT32_MAX) return -1;
  return buffer_push(&state_->connection.output, bytes, static_cast<uint32_t>(size)) == 0 ? 0 : -1;
}

int PlayerConnection::flush() {
  if (closed()) return -1;
  return send_queued();
}

void PlayerConnection::close() {
  if (!state_ || !state_->open) return;
  state_->open = false;
  state_->sent_at_close = state_->connection.bytes_sent;
  state_->connection.close();
  log_debug("http session close.\n");
}

bool PlayerConnection::closed() const { return !state_ || !state_->open; }

uint64_t PlayerConnection::bytes_sent() const {
  if (!state_) return 0;
  return state_->open ? state_->connection.bytes_sent : state_->sent_at_close;
}

size_t PlayerConnection::queued_bytes() const { return closed() ? 0 : state_->connection.output.size; }

void PlayerConnection::fail() {
  close();
  if (owner_) owner_->on_closed(*this);
}

// Looks for the blank line that ends the head. The first `searched` bytes
// were scanned by earlier calls, so only the new bytes (and the three before
// them, which may start the terminator) are scanned again.
int PlayerConnection::take_head(uint32_t searched) {
  Buffer* in = &state_->connection.input;
  const char* data = reinterpret_cast<const char*>(buffer_read_ptr(in));
  uint32_t from = searched > 3 ? searched - 3 : 0;
  const char* blank = find_bytes(data + from, "\r\n\r\n", in->size - from);
  if (!blank) {
    // A head within the cap ends within its first kMaxRequestHeadBytes.
    if (in->size >= PlayerConnection::kMaxRequestHeadBytes) {
      log_error("http request header too long.\n");
      return -1;
    }
    return 0;
  }
  HeaderMap request;
  auto head = static_cast<uint32_t>(blank - data);
  if (parse_head(request, data, head + 2) != 0) return -1;
  Connection& c = state_->connection;
  // Nothing after the head is looked at; a playing player is not timed out
  // for silence.
  buffer_pop_all(in);
  timer_stop(c.loop, &c.receive_timer);
  state_->head_done = true;
  if (owner_) owner_->on_request(*this, request);
  return 1;
}

int PlayerConnection::on_readable(Loop*, IoWatcher* w, int) {
  auto* self = static_cast<PlayerConnection*>(w->user_data);
  State& st = *self->state_;
  Connection& c = st.connection;
  // The read watcher stays armed. The receive time-out is the whole head's
  // deadline from start(): bytes arriving do not move it, so a player
  // trickling its head cannot hold the connection (and its input) open.
  uint32_t discarded = 0;
  for (;;) {
    uint32_t searched = c.input.size;
    // The head is read no further than its cap: the input holds at most
    // that much before the request is refused (take_head).
    int want = kPlayerRecvSize;
    if (!st.head_done && c.input.size < kMaxRequestHeadBytes)
      want = static_cast<int>(std::min<uint32_t>(kPlayerRecvSize, kMaxRequestHeadBytes - c.input.size));
    int n = c.recv_into(&c.input, want);
    if (n == 0) return 0;
    if (n < 0) {
      log_debug("http socket recv failed.\n");
      self->fail();
      return 0;
    }
    if (st.head_done) {
      // Later bytes from a playing player mean nothing; drop them, and let
      // the loop serve others after a while.
      buffer_pop_all(&c.input);
      discarded += static_cast<uint32_t>(n);
      if (discarded < kPlayerDrainPerCall) continue;
      return 0;
    }
    int head = self->take_head(searched);
    if (head < 0) {
      self->fail();
      return 0;
    }
    // The owner has the request: it accepted or closed the connection.
    if (head > 0) return 0;
  }
}

int PlayerConnection::on_writable(Loop*, IoWatcher* w, int) {
  auto* self = static_cast<PlayerConnection*>(w->user_data);
  if (self->send_queued() != 0 && self->owner_) self->owner_->on_closed(*self);
  return 0;
}

int PlayerConnection::on_recv_timeout(Loop*, Timer* t, int) {
  log_debug("http recv timeout.\n");
  static_cast<PlayerConnection*>(t->user_data)->fail();
  return 0;
}

int PlayerConnection::on_send_timeout(Loop*, Timer* t, int) {
  log_debug("http send timeout.\n");
  static_cast<PlayerConnection*>(t->user_data)->fail();
  return 0;
}

int PlayerConnection::send_queued() {
  Connection& c = state_->connection;
  io_stop(c.loop, &c.write_watcher);
  bool progress = false;
  while (c.output.size > 0) {
    int max = c.output.size > INT_MAX ? INT_MAX : static_cast<int>(c.output.size);
    int n = c.send_from(&c.output, max);
    if (n > 0) {
      progress = true;
      continue;
    }
    if (n == 0) {
      // Would block with bytes still queued. The send time-out measures
      // time without progress: it restarts when this attempt sent
      // something, but an attempt that moves nothing leaves a running
      // time-out alone, so a player that stopped reading is dropped even
      // while the play keeps writing.
      io_start(c.loop, &c.write_watcher);
      if (progress || !timer_pending(&c.send_timer))
        timer_start(c.loop, &c.send_timer, config().send_timeout * 1000);
      return 0;
    }
    log_debug("http socket send failed.\n");
    close();
    return -1;
  }
  timer_stop(c.loop, &c.send_timer);
  // Everything went out: the output holds no memory until the next batch.
  if (c.output.data) buffer_free(&c.output);
  return 0;
}

}  // namespace lumora
