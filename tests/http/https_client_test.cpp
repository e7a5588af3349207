// The HTTPS client against a real TLS server on loopback whose CA and
// certificates are made at test time: verification of the chain and of the
// host, bodies over TLS, redirects (301 only here) and closing by the owner.
#include <gtest/gtest.h>

#include "http/http_request.h"
#include "http/tls.h"
#include "sdk/config.h"
#include "support/test_http_server.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;

constexpr const char* kSans = "IP:127.0.0.1,IP:127.0.0.2,DNS:localhost";
// Trace of a successful GET with a body. "body" stands there once however many pieces arrive; a
// response with an empty body has no such entry.
constexpr const char* kOk = "resolve:0 connect:0 handshake:0 send_head:0 response_head:0 body complete";

// One CA for the whole process: the client's shared context keeps every CA
// it was given.
TestPki& pki() {
  // Built on first use and kept until the process exits, so every test signs with the CA the
  // client has already been given.
  static TestPki instance;
  return instance;
}

// Gives each test a server context whose certificate is issued by the shared CA and valid for
// kSans, and makes the client trust that CA before any request starts.
class HttpsClient : public WorkerLoopTest {
 protected:
  void SetUp() override {
    // A failed ASSERT inside the base SetUp only returns from that function; the wrapper makes
    // this one stop as well.
    ASSERT_NO_FATAL_FAILURE(WorkerLoopTest::SetUp());
    ASSERT_EQ(tls_add_ca_file(pki().ca_file.c_str()), 0);
    server_ctx_ = pki().server_ctx(kSans);
  }
  void TearDown() override {
    SSL_CTX_free(server_ctx_);
    WorkerLoopTest::TearDown();
  }

  // Serves one reply from a server that lives only for this call and runs the loop until the probe
  // is done, so callers inspect the probe afterwards. A null ctx selects the fixture's context.
  void fetch(Probe* p, Reply r, const char* ip = "127.0.0.1", SSL_CTX* ctx = nullptr) {
    TestHttpServer server(ip, ctx ? ctx : server_ctx_);
    server.push(std::move(r));
    ASSERT_EQ(start_probe_request(p, server.url("/live/s.flv")), 0);
    ASSERT_TRUE(run_until([&] { return p->done(); })) << p->trace();
  }

  // Stays null if SetUp stops early; TearDown still runs then, and SSL_CTX_free accepts null.
  SSL_CTX* server_ctx_ = nullptr;
};

TEST_F(HttpsClient, UrlWithoutPortGoesToPort443) {
  Probe p;
  int port = 0;
  // A non-zero return from the hook ends the request, reported as -1 below. Stopping at the
  // resolve step means nothing has to listen on port 443.
  p.hook = [&](HttpRequest& r, const std::string& e) {
    if (e != "resolve:0") return -1;
    port = r.port();
    return 1;  // stop before connecting
  };
  ASSERT_EQ(start_probe_request(&p, "https://127.0.0.1/live/s.flv"), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); }));
  EXPECT_EQ(port, 443);
  EXPECT_EQ(p.end_result, -1);
}

TEST_F(HttpsClient, BodiesOverTls) {
  // More than one TLS record can carry (16384 bytes of plaintext), so the body has to be put
  // together from several reads.
  std::string big(50000, 'x');
  // The 65-character chunk size line still spells the value 3, so that row fails on the line's
  // length and not on its number. The close-delimited rows have no length at all: the end of the
  // connection ends the body.
  struct Case {
    const char* name;
    Reply r;
    const char* trace;
    std::string body;
  } cases[] = {
      {"length without a space", respond({"HTTP/1.1 200 OK\r\ncontent-length:11\r\n\r\nhello", " world"}), kOk,
       "hello world"},
      {"length larger than one TLS read", respond({"HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + big}), kOk,
       big},
      {"chunked", respond({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"}),
       kOk, "abcde"},
      {"chunk size line over 63 characters",
       respond({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(64, '0') + "3\r\nabc\r\n"}),
       "resolve:0 connect:0 handshake:0 send_head:0 response_head:0 body:-1 error", ""},
      {"close-delimited with close_notify", respond({"HTTP/1.0 200 OK\r\n\r\nuntil", " close"}), kOk, "until close"},
      {"close-delimited, abrupt close", respond({"HTTP/1.0 200 OK\r\n\r\nuntil", " close"}), kOk, "until close"},
      {"content-length 0", respond({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}),
       "resolve:0 connect:0 handshake:0 send_head:0 response_head:0 complete", ""},
  };
  // These two lines pick rows by position, so they must follow any reordering of the table.
  // Without close_notify the server drops the connection with no TLS closing alert, and the body
  // must still count as complete.
  cases[5].r.close_notify = false;
  cases[6].r.wait_for_client = true;  // completion must come from the length
  config().http_recv_timeout = 30;
  for (Case& c : cases) {
    Probe p;
    fetch(&p, c.r);
    EXPECT_EQ(p.trace(), c.trace) << c.name;
    EXPECT_EQ(p.body, c.body) << c.name;
  }
}

TEST_F(HttpsClient, PostsItsBodyOverTls) {
  TestHttpServer server("127.0.0.1", server_ctx_);
  server.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
  Probe p;
  // Larger than a single TLS record, so sending it takes more than one, yet the trace shows a
  // single send_body step.
  std::string body(20000, 'p');
  ASSERT_EQ(start_probe_request(&p, server.url("/report"), kHttpPost, body), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  EXPECT_EQ(p.trace(), "resolve:0 connect:0 handshake:0 send_head:0 send_body:0 response_head:0 body complete");
  ASSERT_EQ(server.requests().size(), 1u);
  std::string got = server.requests()[0];
  EXPECT_EQ(got.substr(0, 20), "POST /report HTTP/1.");
  EXPECT_NE(got.find("\r\nContent-Length:20000\r\n"), std::string::npos);
  // The body must be the last 20000 bytes received, unchanged and with nothing after it.
  EXPECT_EQ(got.substr(got.size() - body.size()), body);
}

// Names (not literals) are checked against the DNS names of the certificate.
TEST_F(HttpsClient, DnsNamesAreVerifiedAgainstTheCertificate) {
  TestHttpServer server("127.0.0.1", server_ctx_);
  server.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}));
  const char* names[] = {"localhost", "elsewhere.test"};
  // Both names connect to the same loopback server and nothing is resolved, so the name handed to
  // the TLS client is the only difference between the two handshakes.
  for (const char* name : names) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    {
      // The inner scope destroys the stream before the descriptor it works on is closed.
      std::unique_ptr<TlsStream> tls = TlsStream::client(fd, name);
      ASSERT_NE(tls, nullptr);
      EXPECT_EQ(tls->handshake() == 1, std::string(name) == "localhost") << name;
    }
    close(fd);
  }
}

TEST_F(HttpsClient, LocalhostThroughTheSystemResolver) {
  config().http_dns_enable = 0;  // the system lookup answers from the hosts file
  TestHttpServer server("127.0.0.1", server_ctx_);
  server.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere"}));
  Probe p;
  // The URL is spelled out to carry the name localhost, which must then pass the resolver, the
  // certificate check and the Host header.
  ASSERT_EQ(start_probe_request(&p, "https://localhost:" + std::to_string(server.port()) + "/x"), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  EXPECT_EQ(p.trace(), kOk);
  EXPECT_EQ(p.body, "here");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("\r\nHost:localhost:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos);
}

TEST_F(HttpsClient, ACertificateThatDoesNotMatchIsRefused) {
  // Carries the same addresses as the good certificate, so only the chain can be the reason for
  // refusal in the second row. In the first row the chain is good and only the address is wrong.
  SSL_CTX* self_signed = pki().server_ctx(kSans, false);
  struct Case {
    const char* name;
    const char* ip;
    SSL_CTX* ctx;
  } cases[] = {
      {"host not in the certificate", "127.0.0.3", server_ctx_},
      {"chain not trusted", "127.0.0.1", self_signed},
  };
  for (const Case& c : cases) {
    TestHttpServer server(c.ip, c.ctx);
    server.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"}));
    Probe p;
    ASSERT_EQ(start_probe_request(&p, server.url("/")), 0);
    ASSERT_TRUE(run_until([&] { return p.done(); }));
    EXPECT_EQ(p.trace(), "resolve:0 connect:0 handshake:-1 error") << c.name;
    // The handshake comes before send_head, so a refused server never sees the request, its path
    // or its headers.
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
  SSL_CTX_free(self_signed);
}

TEST_F(HttpsClient, Follows301And302IncludingToAnotherHost) {
  // Created before the origin because the origin's second reply needs its URL, port included.
  TestHttpServer target("127.0.0.2", server_ctx_);
  target.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone"}));
  TestHttpServer origin("127.0.0.1", server_ctx_);
  // Replies are served in the order pushed: /first gets the 301 to the same host, /second gets the
  // 302 to the other one.
  origin.push(respond({"HTTP/1.1 301 Moved Permanently\r\nLocation: " + origin.url("/second") + "\r\n\r\n"}));
  origin.push(respond({"HTTP/1.1 302 Found\r\nLocation: " + target.url("/third") + "\r\n\r\n"}));
  Probe p;
  ASSERT_EQ(start_probe_request(&p, origin.url("/first")), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  EXPECT_EQ(p.body, "done");
  EXPECT_EQ(p.redirects, 2);
  EXPECT_TRUE(p.saw("complete")) << p.trace();
  ASSERT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(origin.requests()[1].substr(0, 24), "GET /second HTTP/1.1\r\nAc");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_NE(target.requests()[0].find("Host:127.0.0.2:" + std::to_string(target.port())), std::string::npos);
}

TEST_F(HttpsClient, StopsAfterTenRedirects) {
  TestHttpServer server("127.0.0.1", server_ctx_);
  // One reply is pushed but many requests arrive, so the server has to keep repeating it.
  server.push(respond({"HTTP/1.1 301 Moved Permanently\r\nLocation: " + server.url("/again") + "\r\n\r\n"}));
  Probe p;
  ASSERT_EQ(start_probe_request(&p, server.url("/again")), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  // The first request plus each redirect followed: 11 requests for a limit of ten. The redirect in
  // the last reply is refused, which shows as response_head:-1 just before the final event.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kMaxRedirects) + 1);
  ASSERT_GE(p.events.size(), 2u);
  EXPECT_EQ(p.events[p.events.size() - 2], "response_head:-1");
}

TEST_F(HttpsClient, ClosingStopsEveryLaterCall) {
  const char* points[] = {"connect:0", "handshake:0", "send_head:0", "response_head:0"};
  for (const char* point : points) {
    Probe p;
    p.hook = [&](HttpRequest&, const std::string& e) {
      // Closes the request from inside its own callback, the hardest moment for it, and then
      // returns 0 as if work should go on.
      if (e == point) p.request->close();
      return 0;
    };
    fetch(&p, respond({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", "ok"}, 40));
    // The step that closed the request must be the last one recorded. No end is reported either,
    // since the owner closed it, yet fetch still needs done() to become true.
    EXPECT_EQ(p.events.back(), point) << p.trace();
    EXPECT_EQ(p.ends, 0) << point;
  }
}

}  // namespace
}  // namespace lumora
