// End to end: two contexts on 127.0.0.1 in one event base, one send flow
// from a to b's receive flow, messages of random sizes (most of them
// fragmented), the stream compared by hash and message lengths; with a
// clean link and with datagrams dropped at random in both directions.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "support/loopback_pair.h"
#include "rtmfp/src/sendflow_impl.h"

#if defined(__SANITIZE_ADDRESS__)
#define FLOW_TRANSFER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The test is nested because a compiler without
// that macro could not parse the call in the same condition.
#define FLOW_TRANSFER_SANITIZED 1
#endif
#endif

namespace rtmfp_test {
namespace {

#ifdef FLOW_TRANSFER_SANITIZED
constexpr uint64_t kTransferBytes = 16ull * 1000 * 1000;  // the sanitizer build is ~10x slower
#else
constexpr uint64_t kTransferBytes = 100ull * 1000 * 1000;
#endif

// Takes the running hash, so chaining it over messages equals one pass over the joined bytes.
// Message borders leave no trace in it, hence the separate length check.
uint64_t fnv1a(uint64_t h, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// Drops datagrams of both contexts at random (seeded).
struct Link {
  // The fixed seed restarts the generator for each transfer, since transfer() assigns a fresh
  // Link.
  std::mt19937 rng{12345};
  double loss = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
};
// The send hook is a plain function without a user pointer, so its state lives in this one static,
// shared by both contexts.
Link& link() {
  static Link l;
  return l;
}

int lossy_send(const char* address, const uint8_t* data, size_t length, ContextImpl* context) {
  Link& l = link();
  ++l.sent;
  // The draw lies in [0, 1): with loss 0.05, 0.03 is dropped and 0.05 goes out. A loss of 0 draws
  // nothing.
  if (l.loss > 0 && std::uniform_real_distribution<double>(0, 1)(l.rng) < l.loss) {
    ++l.dropped;
    return 0;
  }
  return ContextImpl::default_send(address, data, length, context);
}

struct Receiver {
  uint64_t hash = kFnvBasis;
  uint64_t bytes = 0;
  size_t messages = 0;
  // Points at the sender's list, which still grows during the transfer. It must be set before the
  // first message, as on_message reads it unchecked.
  const std::vector<size_t>* lengths = nullptr;
  size_t wrong_lengths = 0;
  static int on_message(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<Receiver*>(user);
    // The count so far is the index of the expected length, so it is raised only afterwards. A
    // message past the end of the list counts as wrong.
    if (self->messages >= self->lengths->size() || (*self->lengths)[self->messages] != length)
      ++self->wrong_lengths;
    ++self->messages;
    self->bytes += length;
    self->hash = fnv1a(self->hash, data, length);
    return 0;
  }
  static RecvFlowHandle accept(uint32_t session_id, uint32_t flow_id, const uint8_t*, size_t, void* user) {
    auto* self = static_cast<Receiver*>(user);
    RecvFlowHandle flow = Session(session_id, self->context).create_recv_flow(flow_id);
    flow.set_callback(&on_message, self);
    return flow;
  }
  ContextImpl* context = nullptr;
};

class RtmfpFlowTransfer : public LoopbackTest {
 protected:
  void transfer(double loss) {
    Endpoint& a = new_endpoint();
    Endpoint& b = new_endpoint();
    Recorder events;
    Session s = establish(a, b, events);
    Receiver receiver;
    receiver.context = b.impl();
    ASSERT_EQ(b.passive.last.set_recv_flow_callback(&Receiver::accept, &receiver), 0);
    SendFlowHandle flow = s.create_send_flow(0, {});
    ASSERT_TRUE(flow.valid());
    // Reset and hooked only after establish(), so the handshake is neither dropped nor counted.
    link() = Link();
    link().loss = loss;
    a.impl()->set_send_hook(&lossy_send);
    b.impl()->set_send_hook(&lossy_send);

    std::mt19937_64 rng(777);
    std::vector<size_t> lengths;
    receiver.lengths = &lengths;
    std::vector<uint8_t> message;
    uint64_t written = 0;
    uint64_t sent_hash = kFnvBasis;
    // True while message holds data the queue refused. The same bytes are then offered again, and
    // are hashed and listed only once accepted.
    bool pending = false;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(300);
    while (receiver.bytes < kTransferBytes && std::chrono::steady_clock::now() < deadline) {
      while (written < kTransferBytes) {
        if (!pending) {
          // Draws 1 to 65536 bytes, cut to what remains so the total is exact: with 100 bytes
          // left, a draw of 5000 gives 100.
          size_t length = static_cast<size_t>(std::min<uint64_t>(1 + rng() % 65536, kTransferBytes - written));
          message.resize(length);
          for (size_t i = 0; i < length; i += 8) {
            uint64_t word = rng();
            // The last word may be partial: length 13 copies 8 bytes, then 5.
            std::memcpy(message.data() + i, &word, std::min<size_t>(8, length - i));
          }
          pending = true;
        }
        int rc = flow.write(message.data(), message.size());
        if (rc == -2) break;  // queue full: later
        ASSERT_EQ(rc, 0);
        sent_hash = fnv1a(sent_hash, message.data(), message.size());
        lengths.push_back(message.size());
        written += message.size();
        pending = false;
      }
      // Waits for events, handles them and returns, so the queue is refilled between rounds.
      // Accepted messages are already in lengths when their receipt is handled here.
      event_base_loop(base_, EVLOOP_ONCE);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ transfer ] %.1f MB, loss %.0f%%: %.2f s, %llu datagrams, %llu dropped\n",
                kTransferBytes / 1e6, loss * 100, seconds, static_cast<unsigned long long>(link().sent),
                static_cast<unsigned long long>(link().dropped));
    RecordProperty("seconds", std::to_string(seconds));
    // The loop also ends at the deadline or past the target, so equality catches both missing and
    // surplus bytes.
    EXPECT_EQ(receiver.bytes, kTransferBytes);
    EXPECT_EQ(receiver.messages, lengths.size());
    EXPECT_EQ(receiver.wrong_lengths, 0u);
    EXPECT_EQ(receiver.hash, sent_hash);
    if (loss > 0) {
      EXPECT_GT(link().dropped, 0u);
    }
    // The sender's queue drains once the last acks arrive.
    SessionImpl* sender = a.impl()->find_session(s.id());
    ASSERT_TRUE(sender);
    auto* impl = static_cast<SendFlowImpl*>(sender->find_send_flow(static_cast<uint32_t>(flow.flow_id)));
    // Loss ends only after the drop count is checked, so what is still outstanding can get
    // through.
    link().loss = 0;
    EXPECT_TRUE(run_until([&] { return impl->queue_size() == 0; }, 10000));
    EXPECT_FALSE(impl->sending());
  }
};

TEST_F(RtmfpFlowTransfer, CleanLink) { transfer(0); }

TEST_F(RtmfpFlowTransfer, FivePercentLossBothWays) { transfer(0.05); }

}  // namespace
}  // namespace rtmfp_test
