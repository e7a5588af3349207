// The lab's RTMFP services from the client's side, in a network namespace
// of their own (setPeerInfo lists the host's addresses: here only
// 127.0.0.x): the SDK's Connector reaches the rendezvous server and a
// serving peer; the peer's pieces rebuild the edge's chunks byte for byte;
// the rendezvous server forwards an IHello to a registered client; an
// address off loopback never gets registered.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/lab_process.h"
#include "netconn/connector.h"
#include "rtmfp/context.h"
#include "netconn/netstream_message.h"
#include "session/p2p/chunk_assembly.h"
#include "session/cdn/orvo_wire.h"
#include "session/p2p/ptl_command.h"
#include "session/p2p/rtmfp_config.h"

namespace lumora {
namespace {

using lab_test::LabProcess;

constexpr char kServerHost[] = "127.0.0.5";  // the lab's services
constexpr char kClientHost[] = "127.0.0.6";  // the test's endpoints
constexpr char kEdgeHost[] = "127.0.0.2";
constexpr char kEdgeUid[] = "lab-edge-netns";
constexpr char kStreamUrl[] = "http://live.lumora.test/live/lab.flv";
constexpr uint32_t kPpc = 32, kPsize = 864;

std::vector<uint8_t> id_bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The rest of the line after `prefix` in a lab log ("" when absent).
std::string field(const std::string& log, const std::string& prefix) {
  size_t at = log.find(prefix);
  if (at == std::string::npos) return "";
  at += prefix.size();
  return log.substr(at, log.find('\n', at) - at);
}

// One event loop for the test's endpoints; waits run it until a condition
// holds, with a deadline only to fail.
class Loop {
 public:
  Loop() : base_(event_base_new()) {
    // Wakes the loop so that conditions are looked at while it is idle.
    wake_ = event_new(base_, -1, EV_PERSIST, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval every{0, 5000};
    event_add(wake_, &every);
  }
  ~Loop() {
    event_free(wake_);
    event_base_free(base_);
  }
  event_base* base() const { return base_; }
  bool run_until(const std::function<bool()>& done, int limit_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      event_base_loop(base_, EVLOOP_ONCE);
    }
    return true;
  }

 private:
  event_base* base_;
  event* wake_;
};

// One RTMFP context on 127.0.0.6.
struct Endpoint {
  explicit Endpoint(Loop& l) {
    context.set_event_base(l.base());
    rtmfp::ContextConfig config = lumora::rtmfp_context_config();
    config.accept_sessions = 16;  // one endpoint answers the other
    context.set_config(config);
    bound = context.bind((std::string(kClientHost) + ":0").c_str()) == 0;
  }
  ~Endpoint() { context.close(); }
  uint16_t port() const { return static_cast<uint16_t>(atoi(strchr(context.local_address(), ':') + 1)); }

  rtmfp::Context context;
  bool bound = false;
};

// A Connector and what it delivered.
struct Client {
  explicit Client(Endpoint& e) : connector(&e.context) {
    connector.set_state_callback([](void* u) { static_cast<Client*>(u)->ready = true; return 0; }, this);
    connector.set_data_callback(
        [](const uint8_t* bytes, size_t length, void* u) {
          auto* c = static_cast<Client*>(u);
          if (!bytes) {
            c->failed = true;
            return 0;
          }
          c->messages.emplace_back(bytes, bytes + length);
          return 0;
        },
        this);
  }
  ~Client() { connector.close(); }
  int connect(const std::string& address, const std::string& target) {
    return connector.connect(address.c_str(), target.data(), target.size());
  }
  int send(const PtlCommand& command) {
    std::vector<uint8_t> bytes;
    if (ptl_encode(command, bytes) != 0) return -1;
    return connector.send_bytes(bytes.data(), bytes.size());
  }
  // The index of the first message from `from` on with this command id, or -1.
  int find(uint8_t id, size_t from = 0) const {
    for (size_t i = from; i < messages.size(); ++i)
      if (ptl_peek_id(messages[i].data(), messages[i].size()) == id) return static_cast<int>(i);
    return -1;
  }

  rtmfp::Connector connector;
  bool ready = false;
  bool failed = false;
  std::vector<std::vector<uint8_t>> messages;
};

std::string peer_target(const std::string& hex) {
  std::vector<uint8_t> id = id_bytes(hex);
  return std::string(id.begin(), id.end());
}

// --- the edge over orvo, for the chunks to compare with ---

// The stream-data chunks `first`..`first + n - 1` as the edge sends them.
std::map<uint32_t, std::vector<uint8_t>> edge_chunks(uint32_t first, size_t n) {
  std::map<uint32_t, std::vector<uint8_t>> out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kOrvoPort);
  inet_pton(AF_INET, kEdgeHost, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return out;
  }
  uint8_t request[kOrvoRequestArea];
  int len = orvo_encode_request_for_url(kStreamUrl, first, request, sizeof request);
  if (len <= 0 || send(fd, request, static_cast<size_t>(len), MSG_NOSIGNAL) != len) {
    close(fd);
    return out;
  }
  std::string in;
  while (out.size() < n) {
    OrvoPackage p;
    int whole = orvo_cut_package(reinterpret_cast<const uint8_t*>(in.data()), in.size(), &p);
    if (whole < 0) break;
    if (whole > 0) {
      OrvoChunkView v;
      if (p.type == kOrvoChunk && orvo_decode_chunk(p.body, p.body_length, &v) == 0 && v.type == kChunkTypeStreamData &&
          v.chunk_id >= first)
        out[v.chunk_id].assign(v.data, v.data + v.length);
      in.erase(0, static_cast<size_t>(whole));
      continue;
    }
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10000) <= 0) break;
    char buf[65536];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    in.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return out;
}

// --- the rendezvous server ---

class LabRendezvous : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rendezvous_.start("rendezvous", kServerHost, {})) << rendezvous_.log();
    address_ = std::string(kServerHost) + ":" + std::to_string(rendezvous_.port);
    url_ = "rtmfp://" + address_ + "/app";
  }

  LabProcess rendezvous_;
  std::string address_, url_;
  Loop loop_;
};

// Connect, setPeerInfo, ready; the client is registered under its peer id
// with loopback addresses only, and unregistered when its session ends.
TEST_F(LabRendezvous, ConnectorReachesReadyAndIsRegisteredWhileItsSessionLasts) {
  Endpoint e(loop_);
  ASSERT_TRUE(e.bound);
  const std::string id = e.context.peer_id();
  {
    Client c(e);
    ASSERT_EQ(c.connect(address_, url_), 0);
    ASSERT_TRUE(loop_.run_until([&] { return c.ready || c.failed; }, 10000)) << rendezvous_.log();
    EXPECT_TRUE(c.ready);
    EXPECT_EQ(c.connector.state(), rtmfp::Connector::kReady);
    ASSERT_TRUE(rendezvous_.wait_for("[rendezvous] registered " + id, 5000)) << rendezvous_.log();
    // The namespace's addresses but 127.0.0.1, as setPeerInfo lists them;
    // the session's own address (127.0.0.6) is one of them.
    const std::string port = std::to_string(e.port());
    EXPECT_EQ(field(rendezvous_.log(), "[rendezvous] registered " + id + " at "),
              "127.0.0.5:" + port + ",127.0.0.6:" + port);
  }
  // The Connector closed its session on destruction.
  EXPECT_TRUE(loop_.run_until([&] { return rendezvous_.count("unregistered " + id) == 1; }, 10000))
      << rendezvous_.log();
}

// A registered client A keeps its session; B asks the server for A's peer
// id and ends up in a session directly with A, which A's context reports
// as a passive session from B's address.
TEST_F(LabRendezvous, ForwardedIHelloPutsTheInitiatorInASessionWithTheRegisteredClient) {
  Endpoint a(loop_), b(loop_);
  ASSERT_TRUE(a.bound && b.bound);
  struct Passive {
    bool established = false;
    uint32_t ip = 0;
    uint16_t port = 0;
  } seen;
  a.context.set_passive_session_callback(
      [](rtmfp::Session s, int event, void* u) {
        auto* p = static_cast<Passive*>(u);
        if (event == rtmfp::kSessionEventEstablished) {
          p->established = true;
          s.remote_address(&p->ip, &p->port);
        }
        return 0;
      },
      &seen);
  Client registered(a);
  ASSERT_EQ(registered.connect(address_, url_), 0);
  ASSERT_TRUE(loop_.run_until([&] { return registered.ready || registered.failed; }, 10000)) << rendezvous_.log();
  ASSERT_TRUE(registered.ready);

  struct Active {
    bool established = false, failed = false;
    uint32_t ip = 0;
    uint16_t port = 0;
  } got;
  std::vector<uint8_t> epd = id_bytes(a.context.peer_id());
  uint8_t tag[64];
  size_t tag_length = sizeof tag;
  ASSERT_EQ(b.context.connect(
                address_.c_str(), epd.data(), epd.size(),
                [](rtmfp::Session s, int event, void* u) {
                  auto* g = static_cast<Active*>(u);
                  if (event == rtmfp::kSessionEventEstablished) {
                    g->established = true;
                    s.remote_address(&g->ip, &g->port);
                  } else if (event != rtmfp::kSessionEventCreated) {
                    g->failed = true;
                  }
                  return 0;
                },
                &got, tag, &tag_length),
            0);
  ASSERT_TRUE(loop_.run_until([&] { return (got.established && seen.established) || got.failed; }, 10000))
      << rendezvous_.log();
  ASSERT_TRUE(got.established);
  EXPECT_EQ(seen.port, b.port());
  EXPECT_EQ(got.port, a.port()) << "B's session ends on A, not on the server";
  EXPECT_GE(rendezvous_.count("[rendezvous] redirect for " + a.context.peer_id()), 1) << rendezvous_.log();
}

// A setPeerInfo that lists an address off 127.0.0.0/8 (as a string: nothing
// is ever sent there) gets it dropped; a redirect to that client lists only
// loopback addresses.
TEST_F(LabRendezvous, AddressesOffLoopbackAreDroppedAndNeverRedirectedTo) {
  Endpoint a(loop_);
  ASSERT_TRUE(a.bound);
  struct Raw {
    rtmfp::Session session;
    bool established = false;
  } r;
  uint8_t tag[64];
  size_t tag_length = sizeof tag;
  ASSERT_EQ(a.context.connect(
                address_.c_str(), reinterpret_cast<const uint8_t*>(url_.data()), url_.size(),
                [](rtmfp::Session s, int event, void* u) {
                  auto* x = static_cast<Raw*>(u);
                  if (event == rtmfp::kSessionEventEstablished) {
                    x->session = s;
                    x->established = true;
                    // The server's answers come on a flow of its own: taken, not read.
                    s.set_recv_flow_callback(
                        [](uint32_t, uint32_t flow, const uint8_t*, size_t, void* u2) {
                          return static_cast<Raw*>(u2)->session.create_recv_flow(flow);
                        },
                        x);
                  }
                  return 0;
                },
                &r, tag, &tag_length),
            0);
  ASSERT_TRUE(loop_.run_until([&] { return r.established; }, 10000)) << rendezvous_.log();
  rtmfp::SendFlowHandle flow = r.session.create_send_flow(-1, rtmfp::netstream::kNetConnectionSignature);
  ASSERT_TRUE(flow.valid());
  uint8_t buf[rtmfp::netstream::kCommandAreaSize];
  int n = rtmfp::netstream::encode_connect(buf, sizeof buf, url_.c_str(), "lab.test");
  ASSERT_GT(n, 0);
  ASSERT_EQ(flow.write(buf, static_cast<size_t>(n)), 0);
  const std::string own = std::string(kClientHost) + ":" + std::to_string(a.port());
  n = rtmfp::netstream::encode_set_peer_info(buf, sizeof buf, {"192.0.2.7:4000", own, "127.0.0.5:notaport"});
  ASSERT_GT(n, 0);
  ASSERT_EQ(flow.write(buf, static_cast<size_t>(n)), 0);
  const std::string id = a.context.peer_id();
  ASSERT_TRUE(loop_.run_until([&] { return rendezvous_.count("[rendezvous] registered " + id) == 1; }, 10000))
      << rendezvous_.log();
  EXPECT_EQ(field(rendezvous_.log(), "[rendezvous] registered " + id + " at "), own);
  EXPECT_EQ(rendezvous_.count("'192.0.2.7:4000' of " + id + " dropped (not loopback)"), 1) << rendezvous_.log();
  EXPECT_EQ(rendezvous_.count("'127.0.0.5:notaport' of " + id + " dropped"), 1) << rendezvous_.log();

  // An IHello for that peer id: redirected to its one loopback address.
  Endpoint b(loop_);
  std::vector<uint8_t> epd = id_bytes(id);
  tag_length = sizeof tag;
  ASSERT_EQ(b.context.connect(address_.c_str(), epd.data(), epd.size(),
                              [](rtmfp::Session, int, void*) { return 0; }, nullptr, tag, &tag_length),
            0);
  ASSERT_TRUE(loop_.run_until([&] { return rendezvous_.count("[rendezvous] redirect for " + id) > 0; }, 10000))
      << rendezvous_.log();
  EXPECT_EQ(field(rendezvous_.log(), "[rendezvous] redirect for " + id + " to ").rfind(own + " (forwarded to session ", 0),
            0u)
      << rendezvous_.log();
}

// --- a serving peer ---

// An edge with a known uid and a peer pulling from it; the test's client
// reaches the peer by its id.
class LabPeer : public ::testing::Test {
 protected:
  void start_peer(std::vector<std::string> args) {
    ASSERT_TRUE(edge_.start("edge", kEdgeHost,
                            {"--listen", std::string(kEdgeHost) + ":3105", "--uid", kEdgeUid}))
        << edge_.log();
    ASSERT_TRUE(edge_.wait_for("[edge] first chunk", 15000)) << edge_.log();
    args.insert(args.begin(), {"--edge", std::string(kEdgeHost) + ":3105"});
    ASSERT_TRUE(peer_.start("peer", kServerHost, args)) << peer_.log();
    ASSERT_TRUE(peer_.wait_for("[peer] edge stream from chunk ", 10000)) << peer_.log();
    peer_id_ = field(peer_.log(), "peer id ");
    ASSERT_EQ(peer_id_.size(), 64u) << peer_.log();
    address_ = std::string(kServerHost) + ":" + std::to_string(peer_.port);
    first_chunk_ = static_cast<uint32_t>(std::stoul(field(peer_.log(), "[peer] edge stream from chunk ")));
  }

  // Connects `c` to the peer until it is ready.
  void connect(Client& c) {
    ASSERT_EQ(c.connect(address_, peer_target(peer_id_)), 0);
    ASSERT_TRUE(loop_.run_until([&] { return c.ready || c.failed; }, 10000)) << peer_.log();
    ASSERT_TRUE(c.ready);
  }

  // Sends the handshake; the answer's uid.
  void handshake(Client& c, std::string* uid) {
    ASSERT_EQ(c.send(CommandHandshake(2, peer_id_, kStreamUrl)), 0);
    ASSERT_TRUE(loop_.run_until([&] { return c.find(kPtlIdHandshakeResp) >= 0 || c.failed; }, 10000))
        << peer_.log();
    ASSERT_GE(c.find(kPtlIdHandshakeResp), 0);
    const std::vector<uint8_t>& answer = c.messages[static_cast<size_t>(c.find(kPtlIdHandshakeResp))];
    CommandHandshakeResp resp;
    ASSERT_EQ(resp.decode(answer.data(), answer.size()), 0);
    *uid = resp.uid;
  }

  LabProcess edge_, peer_;
  std::string peer_id_, address_;
  uint32_t first_chunk_ = 0;
  Loop loop_;
};

// Ready after "play", the edge's uid in the handshake answer, and pieces
// from the requested chunk on that rebuild the edge's own chunks.
TEST_F(LabPeer, PiecesFromThePeerRebuildTheEdgesChunks) {
  ASSERT_NO_FATAL_FAILURE(start_peer({"--mix"}));
  Endpoint e(loop_);
  ASSERT_TRUE(e.bound);
  Client c(e);
  ASSERT_NO_FATAL_FAILURE(connect(c));
  EXPECT_EQ(peer_.count("[peer] play 'samples' from "), 1) << peer_.log();
  std::string uid;
  ASSERT_NO_FATAL_FAILURE(handshake(c, &uid));
  EXPECT_EQ(uid, kEdgeUid);

  const uint32_t start = first_chunk_ + 1;
  constexpr size_t kChunks = 4;
  ASSERT_EQ(c.send(CommandFPieceRequest(2, peer_id_, kStreamUrl, kStreamUrl, start)), 0);

  std::map<uint32_t, std::unique_ptr<ChunkAssembly>> assemblies;
  std::map<uint32_t, std::vector<uint8_t>> rebuilt;
  std::map<uint32_t, uint32_t> asked;  // stored count at which to ask again
  size_t taken = 0;
  auto take = [&] {
    for (; taken < c.messages.size(); ++taken) {
      const std::vector<uint8_t>& m = c.messages[taken];
      if (ptl_peek_id(m.data(), m.size()) != kPtlIdFPieceEx) continue;
      CommandFPieceEx pieces;
      EXPECT_EQ(pieces.decode(m.data(), m.size()), 0);
      EXPECT_GE(pieces.chunk_id, start);
      EXPECT_LE(pieces.pieces.size(), 32u);
      if (pieces.chunk_id >= start + kChunks || rebuilt.count(pieces.chunk_id)) continue;
      auto& a = assemblies[pieces.chunk_id];
      if (!a) a = ChunkAssembly::create(kPpc, kPpc * kPsize, pieces.chunk_id);
      for (const PtlPiece& p : pieces.pieces) {
        bool decoded = false;
        EXPECT_NE(a->offer(pieces.chunk_id, p.index, p.data, p.length, 0, &decoded),
                  lumora::ChunkAssembly::Offered::kRefused);
        if (!decoded) continue;
        std::vector<uint8_t> data(4 + kPpc * kPsize);
        EXPECT_EQ(a->write_chunk_data(0, data.data(), static_cast<uint32_t>(data.size())), 0);
        rebuilt[pieces.chunk_id] = data;
        break;
      }
      // A mix of K symbols may not determine the chunk: two more, once
      // each time the ones asked for are in.
      uint32_t& next_ask = asked[pieces.chunk_id];
      if (!rebuilt.count(pieces.chunk_id) && a->stored() >= std::max(kPpc, next_ask)) {
        next_ask = a->stored() + 2;
        EXPECT_EQ(c.send(CommandFmissdata(2, peer_id_, kStreamUrl, pieces.chunk_id, 2)), 0);
      }
    }
    return rebuilt.size() == kChunks || c.failed;
  };
  ASSERT_TRUE(loop_.run_until(take, 20000)) << peer_.log();
  ASSERT_FALSE(c.failed);

  std::map<uint32_t, std::vector<uint8_t>> from_edge = edge_chunks(start, kChunks);
  ASSERT_EQ(from_edge.size(), kChunks) << edge_.log();
  for (const auto& [id, data] : from_edge) {
    ASSERT_EQ(rebuilt.count(id), 1u) << id;
    EXPECT_EQ(rebuilt[id], data) << "chunk " << id;
  }
}

// Bytes that are no peer command, a command that is not a request, and a
// cut handshake are logged and ignored; the session goes on.
TEST_F(LabPeer, BadCommandsAreLoggedAndIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_peer({}));
  Endpoint e(loop_);
  ASSERT_TRUE(e.bound);
  Client c(e);
  ASSERT_NO_FATAL_FAILURE(connect(c));
  const uint8_t junk[] = {1, 2, 3};
  ASSERT_EQ(c.connector.send_bytes(junk, sizeof junk), 0);
  ASSERT_EQ(c.send(CommandOssSwitch(2, "a", "b")), 0);
  std::vector<uint8_t> cut;
  ASSERT_EQ(ptl_encode(CommandHandshake(2, peer_id_, kStreamUrl), cut), 0);
  cut.resize(cut.size() - 4);
  ASSERT_EQ(c.connector.send_bytes(cut.data(), cut.size()), 0);
  std::string uid;
  ASSERT_NO_FATAL_FAILURE(handshake(c, &uid));
  EXPECT_EQ(uid, kEdgeUid);
  EXPECT_EQ(peer_.count("[peer] undecodable command"), 2) << peer_.log();
  EXPECT_EQ(peer_.count("[peer] command 'K' from "), 1) << peer_.log();
  EXPECT_EQ(peer_.count("[peer] handshake answer to "), 1) << peer_.log();
}

// Peers sharing one peers file: each adds its record, a peer on the address
// of an earlier one replaces that one's record, others' records stay.
TEST(LabPeersFile, EachPeerAddsOrReplacesItsRecord) {
  std::string file = "/tmp/lumora-lab-peers-" + std::to_string(getpid()) + ".json";
  const char kOther[] = R"([{"peerId":"other","peerIp":"127.0.0.9","peerPort":1,"type":"bkj","hostname":"x"}])";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(kOther, f);
  fclose(f);
  const std::string edge = std::string(kEdgeHost) + ":3105";  // nothing there: not needed for the record
  LabProcess a, b, c;
  ASSERT_TRUE(a.start("peer", kServerHost, {"--edge", edge, "--peers-file", file}));
  ASSERT_TRUE(b.start("peer", kServerHost, {"--edge", edge, "--peers-file", file, "--type", "skj"}));
  ASSERT_TRUE(a.wait_for("[peer] record written", 5000) && b.wait_for("[peer] record written", 5000));
  const uint16_t b_port = b.port;
  const std::string b_id = field(b.log(), "peer id ");
  b.stop();
  ASSERT_TRUE(c.start("peer", kServerHost,
                      {"--edge", edge, "--peers-file", file, "--listen", std::string(kServerHost) + ":" + std::to_string(b_port)}));
  ASSERT_TRUE(c.wait_for("[peer] record written", 5000));
  ASSERT_EQ(c.port, b_port);

  std::string text;
  f = fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  cJSON* list = cJSON_Parse(text.c_str());
  ASSERT_TRUE(cJSON_IsArray(list)) << text;
  std::map<std::string, std::string> records;  // peer_id -> "ip:port type"
  for (int i = 0; i < cJSON_GetArraySize(list); ++i) {
    cJSON* r = cJSON_GetArrayItem(list, i);
    records[cJSON_GetStringValue(cJSON_GetObjectItem(r, "peerId"))] =
        std::string(cJSON_GetStringValue(cJSON_GetObjectItem(r, "peerIp"))) + ":" +
        std::to_string(cJSON_GetObjectItem(r, "peerPort")->valueint) + " " +
        cJSON_GetStringValue(cJSON_GetObjectItem(r, "type"));
    EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(r, "hostname")));
  }
  cJSON_Delete(list);
  const std::string host = kServerHost;
  const std::map<std::string, std::string> want = {
      {"other", "127.0.0.9:1 bkj"},
      {field(a.log(), "peer id "), host + ":" + std::to_string(a.port) + " bkj"},
      {field(c.log(), "peer id "), host + ":" + std::to_string(c.port) + " bkj"},
  };
  EXPECT_EQ(records, want) << text << " (replaced: " << b_id << ")";
  if (!testing::Test::HasFailure()) unlink(file.c_str());
}

struct PeerFault {
  const char* name;
  std::vector<std::string> args;
  enum { kWrongUid, kOssSwitch, kClose, kDropEvery, kSilenceEvery, kWithholdEvery } kind;
};

// The chunk ids of the pieces a client got, from its message `from` on.
std::set<uint32_t> piece_chunks(const Client& c, size_t from) {
  std::set<uint32_t> ids;
  for (size_t i = from; i < c.messages.size(); ++i) {
    CommandFPieceEx pieces;
    const std::vector<uint8_t>& m = c.messages[i];
    if (ptl_peek_id(m.data(), m.size()) == kPtlIdFPieceEx && pieces.decode(m.data(), m.size()) == 0)
      ids.insert(pieces.chunk_id);
  }
  return ids;
}

void PrintTo(const PeerFault& f, std::ostream* os) { *os << f.name; }

class LabPeerFault : public LabPeer, public ::testing::WithParamInterface<PeerFault> {};

// Each fault switch as the client sees it after its handshake and piece
// request.
TEST_P(LabPeerFault, SeenByTheClient) {
  const PeerFault& f = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_peer(f.args));
  Endpoint e(loop_);
  ASSERT_TRUE(e.bound);
  Client c(e);
  ASSERT_NO_FATAL_FAILURE(connect(c));
  std::string uid;
  ASSERT_NO_FATAL_FAILURE(handshake(c, &uid));
  if (f.kind == PeerFault::kWrongUid) {
    EXPECT_EQ(uid, std::string("wrong-") + kEdgeUid);
    return;
  }
  EXPECT_EQ(uid, kEdgeUid);
  ASSERT_EQ(c.send(CommandFPieceRequest(2, peer_id_, kStreamUrl, kStreamUrl, first_chunk_)), 0);
  switch (f.kind) {
    case PeerFault::kOssSwitch: {
      ASSERT_TRUE(loop_.run_until([&] { return c.find(kPtlIdOssSwitch) >= 0 || c.failed; }, 10000)) << peer_.log();
      ASSERT_GE(c.find(kPtlIdOssSwitch), 0);
      const std::vector<uint8_t>& m = c.messages[static_cast<size_t>(c.find(kPtlIdOssSwitch))];
      CommandOssSwitch sw;
      EXPECT_EQ(sw.decode(m.data(), m.size()), 0);
      break;
    }
    case PeerFault::kClose:
      ASSERT_TRUE(loop_.run_until([&] { return c.failed; }, 10000)) << peer_.log();
      EXPECT_EQ(peer_.count("[peer] closing the session of "), 1) << peer_.log();
      break;
    case PeerFault::kDropEvery: {
      // The first chunk's 32 positions, every fourth left out.
      ASSERT_TRUE(loop_.run_until([&] { return c.find(kPtlIdFPieceEx) >= 0 || c.failed; }, 10000)) << peer_.log();
      ASSERT_GE(c.find(kPtlIdFPieceEx), 0);
      const std::vector<uint8_t>& m = c.messages[static_cast<size_t>(c.find(kPtlIdFPieceEx))];
      CommandFPieceEx pieces;
      ASSERT_EQ(pieces.decode(m.data(), m.size()), 0);
      EXPECT_EQ(pieces.chunk_id, first_chunk_);
      std::vector<uint32_t> got, want;
      for (const PtlPiece& p : pieces.pieces) got.push_back(p.index);
      for (uint32_t i = 0; i < kPpc; ++i)
        if (i % 4 != 3) want.push_back(i);
      EXPECT_EQ(got, want);
      break;
    }
    case PeerFault::kSilenceEvery: {
      // Silent from 3 s to 5 s after the request: the chunks the edge
      // closed meanwhile never come, the ones after it do.
      ASSERT_TRUE(loop_.run_until([&] { return peer_.count("[peer] speaking to ") > 0 || c.failed; }, 15000))
          << peer_.log();
      EXPECT_EQ(peer_.count("[peer] silent toward "), 1) << peer_.log();
      const size_t after = c.messages.size();
      ASSERT_TRUE(loop_.run_until([&] { return piece_chunks(c, after).size() >= 2 || c.failed; }, 10000))
          << peer_.log();
      std::set<uint32_t> ids = piece_chunks(c, 0);
      EXPECT_GT(*ids.rbegin() - *ids.begin() + 1, ids.size()) << "no chunk left out; " << peer_.log();
      break;
    }
    case PeerFault::kWithholdEvery: {
      ASSERT_TRUE(loop_.run_until([&] { return piece_chunks(c, 0).size() >= 4 || c.failed; }, 15000)) << peer_.log();
      std::set<uint32_t> ids = piece_chunks(c, 0);
      for (uint32_t id : ids) EXPECT_EQ(id % 2, 1u) << "chunk " << id;
      const uint32_t even = *ids.begin() + 1;
      EXPECT_EQ(peer_.count("[peer] chunk " + std::to_string(even) + " withheld from "), 1) << peer_.log();
      break;
    }
    case PeerFault::kWrongUid:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, LabPeerFault,
    ::testing::Values(PeerFault{"WrongUid", {"--wrong-uid"}, PeerFault::kWrongUid},
                      PeerFault{"OssSwitch", {"--oss-switch-after", "0"}, PeerFault::kOssSwitch},
                      PeerFault{"CloseAfter", {"--close-after", "0"}, PeerFault::kClose},
                      PeerFault{"DropEvery", {"--drop-every", "4"}, PeerFault::kDropEvery},
                      PeerFault{"SilenceEvery", {"--silence-every", "3", "--silence-for", "2"},
                                PeerFault::kSilenceEvery},
                      PeerFault{"WithholdEvery", {"--withhold-every", "2"}, PeerFault::kWithholdEvery}),
    [](const ::testing::TestParamInfo<PeerFault>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace lumora
