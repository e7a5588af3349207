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

uint64_t Fnv1a(uint64_t h, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
  return h;
}
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// Drops datagrams of both contexts at random (seeded).
struct Link {
  std::mt19937 rng{12345};
  double loss = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
};
Link& link() {
  static Link l;
  return l;
}

int LossySend(const char* address, const uint8_t* data, size_t length, ContextImpl* context) {
  Link& l = link();
  ++l.sent;
  if (l.loss > 0 && std::uniform_real_distribution<double>(0, 1)(l.rng) < l.loss) {
    ++l.dropped;
    return 0;
  }
  return ContextImpl::DefaultSend(address, data, length, context);
}

struct Receiver {
  uint64_t hash = kFnvBasis;
  uint64_t bytes = 0;
  size_t messages = 0;
  const std::vector<size_t>* lengths = nullptr;
  size_t wrongLengths = 0;
  static int OnMessage(RecvFlowHandle, const uint8_t* data, size_t length, void* user) {
    auto* self = static_cast<Receiver*>(user);
    if (self->messages >= self->lengths->size() || (*self->lengths)[self->messages] != length)
      ++self->wrongLengths;
    ++self->messages;
    self->bytes += length;
    self->hash = Fnv1a(self->hash, data, length);
    return 0;
  }
  static RecvFlowHandle Accept(uint32_t sessionId, uint32_t flowId, const uint8_t*, size_t, void* user) {
    auto* self = static_cast<Receiver*>(user);
    RecvFlowHandle flow = Session(sessionId, self->context).CreateRecvFlow(flowId);
    flow.SetCallback(&OnMessage, self);
    return flow;
  }
  ContextImpl* context = nullptr;
};

class RtmfpFlowTransfer : public LoopbackTest {
 protected:
  void Transfer(double loss) {
    Endpoint& a = NewEndpoint();
    Endpoint& b = NewEndpoint();
    Recorder events;
    Session s = Establish(a, b, events);
    Receiver receiver;
    receiver.context = b.impl();
    ASSERT_EQ(b.passive.last.SetRecvFlowCallback(&Receiver::Accept, &receiver), 0);
    SendFlowHandle flow = s.CreateSendFlow(0, {});
    ASSERT_TRUE(flow.Valid());
    link() = Link();
    link().loss = loss;
    a.impl()->SetSendHook(&LossySend);
    b.impl()->SetSendHook(&LossySend);

    std::mt19937_64 rng(777);
    std::vector<size_t> lengths;
    receiver.lengths = &lengths;
    std::vector<uint8_t> message;
    uint64_t written = 0;
    uint64_t sentHash = kFnvBasis;
    bool pending = false;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(300);
    while (receiver.bytes < kTransferBytes && std::chrono::steady_clock::now() < deadline) {
      while (written < kTransferBytes) {
        if (!pending) {
          size_t length = static_cast<size_t>(std::min<uint64_t>(1 + rng() % 65536, kTransferBytes - written));
          message.resize(length);
          for (size_t i = 0; i < length; i += 8) {
            uint64_t word = rng();
            std::memcpy(message.data() + i, &word, std::min<size_t>(8, length - i));
          }
          pending = true;
        }
        int rc = flow.Write(message.data(), message.size());
        if (rc == -2) break;  // queue full: later
        ASSERT_EQ(rc, 0);
        sentHash = Fnv1a(sentHash, message.data(), message.size());
        lengths.push_back(message.size());
        written += message.size();
        pending = false;
      }
      event_base_loop(base_, EVLOOP_ONCE);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ transfer ] %.1f MB, loss %.0f%%: %.2f s, %llu datagrams, %llu dropped\n",
                kTransferBytes / 1e6, loss * 100, seconds, static_cast<unsigned long long>(link().sent),
                static_cast<unsigned long long>(link().dropped));
    RecordProperty("seconds", std::to_string(seconds));
    EXPECT_EQ(receiver.bytes, kTransferBytes);
    EXPECT_EQ(receiver.messages, lengths.size());
    EXPECT_EQ(receiver.wrongLengths, 0u);
    EXPECT_EQ(receiver.hash, sentHash);
    if (loss > 0) {
      EXPECT_GT(link().dropped, 0u);
    }
    // The sender's queue drains once the last acks arrive.
    SessionImpl* sender = a.impl()->FindSession(s.Id());
    ASSERT_TRUE(sender);
    auto* impl = static_cast<SendFlowImpl*>(sender->FindSendFlow(static_cast<uint32_t>(flow.flowId)));
    link().loss = 0;
    EXPECT_TRUE(RunUntil([&] { return impl->QueueSize() == 0; }, 10000));
    EXPECT_FALSE(impl->Sending());
  }
};

TEST_F(RtmfpFlowTransfer, CleanLink) { Transfer(0); }

TEST_F(RtmfpFlowTransfer, FivePercentLossBothWays) { Transfer(0.05); }

}  // namespace
}  // namespace rtmfp_test
