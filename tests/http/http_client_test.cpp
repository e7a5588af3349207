// The HTTP client over real loopback sockets against a scripted server:
// bodies of every kind, redirects, failures by step, and closing by the
// owner.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/http_request.h"
#include "http/resolver.h"
#include "sdk/config.h"
#include "sdk/log.h"
#include "support/test_http_server.h"
#include "support/worker_loop_test.h"

namespace lumora {
namespace {

using namespace test;

// Fixture for requests whose server needs no look afterwards; a test that checks what the server
// received, or needs its URL inside a reply, keeps a TestHttpServer of its own.
class HttpClient : public WorkerLoopTest {
 protected:
  // Runs one GET against a fresh server that answers with `r`.
  void fetch(Probe* p, Reply r, const std::string& path = "/live/s.flv") {
    // The server lives as long as this call, so the probe has to be finished before returning. The
    // probe belongs to the caller, who reads the trace and the body from it afterwards.
    TestHttpServer server;
    server.push(std::move(r));
    ASSERT_EQ(start_probe_request(p, server.url(path)), 0);
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its own checks
    // of the probe.
    ASSERT_TRUE(run_until([&] { return p->done(); })) << p->trace();
    // Zero ends are allowed as well as one: a request closed from its hook is done without an end
    // being reported, as ClosingStopsEveryLaterCall expects.
    EXPECT_LE(p->ends, 1);
  }
};

// The trace lists the steps in order with their results. One "body" stands for a whole run of body
// pieces, so the same text fits a body sent in one part or in several.
constexpr const char* kOk = "resolve:0 connect:0 send_head:0 response_head:0 body complete";
// For a failure after some body bytes were handed on. When none were, the plain "body" is missing
// and "body:-1" follows the head directly.
constexpr const char* kBodyFails = "resolve:0 connect:0 send_head:0 response_head:0 body body:-1 error";

TEST_F(HttpClient, SendsTheDefaultHeadAndReadsALengthDelimitedBody) {
  TestHttpServer server;
  // The first three body bytes share a piece with the head, so what follows the blank line must be
  // kept as body: 3 + 3 + 5 makes the announced 11.
  server.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhel", "lo ", "world"}));
  Probe p;
  ASSERT_EQ(start_probe_request(&p, server.url("/a/b.flv?x=1")), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); }));
  EXPECT_EQ(p.trace(), kOk);
  EXPECT_EQ(p.body, "hello world");
  EXPECT_EQ(p.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  // The whole request is compared, which pins the header order (alphabetical), the missing space
  // after each colon and the port in Host. A new default header has to be added here too.
  EXPECT_EQ(server.requests()[0],
            "GET /a/b.flv?x=1 HTTP/1.1\r\nAccept:*\r\nCache-Control:no-cache\r\nConnection:close\r\nHost:127.0.0.1:" +
                std::to_string(server.port()) + "\r\nPragma:no-cache\r\n\r\n");
}

TEST_F(HttpClient, ContentLengthInAnySpellingEndsTheBody) {
  // The spellings vary both the case of the name and the optional space before the value.
  const char* heads[] = {"Content-Length: 5", "content-length:5", "CONTENT-LENGTH:5", "Content-length: 5"};
  for (const char* h : heads) {
    Probe p;
    // The server stays open and sends more than announced: only the length counts.
    Reply r = respond({std::string("HTTP/1.1 200 OK\r\n") + h + "\r\n\r\nhelloEXTRA"});
    r.wait_for_client = true;
    // A body without a known length also completes on the receive time-out, so a short one could
    // end the request even if the length had been missed.
    config().http_recv_timeout = 30;
    fetch(&p, r);
    EXPECT_EQ(p.trace(), kOk) << h;
    EXPECT_EQ(p.body, "hello") << h;
  }
}

TEST_F(HttpClient, ContentLengthZeroCompletesRightAfterTheHead) {
  config().http_recv_timeout = 30;  // completion must not wait for a close or a time-out
  Reply r = respond({"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"});
  r.wait_for_client = true;
  Probe p;
  TestHttpServer server;
  server.push(r);
  ASSERT_EQ(start_probe_request(&p, server.url("/")), 0);
  // The wait of 4 s is far below the 30 s time-out and the server keeps the connection open, so
  // passing shows that the zero length itself ended the request.
  ASSERT_TRUE(run_until([&] { return p.done(); }, 4000)) << p.trace();
  // No "body" step appears, because there were no bytes to hand on.
  EXPECT_EQ(p.trace(), "resolve:0 connect:0 send_head:0 response_head:0 complete");
  EXPECT_EQ(p.status, 204);
}

TEST_F(HttpClient, CloseDelimitedBodyEndsWithTheConnectionOrTheReceiveTimeout) {
  Probe closed;
  fetch(&closed, respond({"HTTP/1.0 200 OK\r\nServer: x\r\n\r\nfirst ", "second"}));
  EXPECT_EQ(closed.trace(), kOk);
  EXPECT_EQ(closed.body, "first second");

  // With neither a length nor chunks, silence after the head counts as the end of the body: the
  // time-out gives "complete", not an error. Before the head is whole, the same time-out is a
  // failure (see "silent server" below).
  config().http_recv_timeout = 1;
  Reply silent = respond({"HTTP/1.0 200 OK\r\n\r\n", "partial"});
  silent.wait_for_client = true;
  Probe timed_out;
  fetch(&timed_out, silent);
  EXPECT_EQ(timed_out.trace(), kOk);
  EXPECT_EQ(timed_out.body, "partial");
}

TEST_F(HttpClient, ChunkedBodies) {
  // 62 zeros and the 5 make a size line of 63 characters, the longest accepted; the next string
  // has one zero more and must fail. Leading zeros leave the size at 5, so the line's length alone
  // decides.
  std::string line63 = std::string(62, '0') + "5\r\nhello\r\n0\r\n\r\n";
  std::string line64 = std::string(63, '0') + "5\r\nhello\r\n0\r\n\r\n";
  // For a failing case `body` holds what was handed on before the fault: chunk data goes to the
  // listener as it arrives, not once its chunk is complete. So "helloXY" yields "hello" and then
  // fails, while a bad size line yields nothing.
  struct Case {
    const char* name;
    std::vector<std::string> body_pieces;
    bool ok;
    const char* body;
  } cases[] = {
      {"split everywhere", {"5\r", "\nhel", "lo\r\n6;ext=1\r\n wo", "rld\r", "\n0\r\n\r\n"}, true, "hello world"},
      {"one piece, upper-case hex", {"A\r\n0123456789\r\n0\r\n\r\n"}, true, "0123456789"},
      {"size line of 63 characters", {line63}, true, "hello"},
      {"size line of 64 characters", {line64}, false, ""},
      {"size line of 64 characters without CR LF yet", {std::string(64, '0'), "5\r\nhello\r\n0\r\n\r\n"}, false, ""},
      {"no last chunk before the close", {"5\r\nhello\r\n"}, false, "hello"},
      {"chunk data not followed by CR LF", {"5\r\nhelloXY0\r\n\r\n"}, false, "hello"},
      {"empty size line", {"\r\nhello\r\n0\r\n\r\n"}, false, ""},
      {"size line without a hex digit", {"zz\r\nhello\r\n0\r\n\r\n"}, false, ""},
      {"size beyond 60 bits", {"10000000000000000\r\nhello\r\n0\r\n\r\n"}, false, ""},
      {"huge announced chunk, data handed on as it comes", {"fffffffffff\r\nabc", "def"}, false, "abcdef"},
  };
  for (const Case& c : cases) {
    // The capital C checks that the value of Transfer-Encoding is matched without regard to case.
    std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"};
    pieces.insert(pieces.end(), c.body_pieces.begin(), c.body_pieces.end());
    Probe p;
    fetch(&p, respond(pieces, 10));
    if (c.ok) {
      EXPECT_EQ(p.trace(), kOk) << c.name;
      EXPECT_EQ(p.body, c.body) << c.name;
    } else {
      // An empty expected body means the fault came before any data, so the trace has no "body"
      // step ahead of the failure.
      std::string expect = *c.body ? kBodyFails : "resolve:0 connect:0 send_head:0 response_head:0 body:-1 error";
      EXPECT_EQ(p.trace(), expect) << c.name;
    }
  }
}

TEST_F(HttpClient, FollowsA302ToAnotherHostAndARelativeLocation) {
  // A second loopback address makes the target a different host, so the Host header of the last
  // request shows whether it was rebuilt for the new address.
  TestHttpServer target("127.0.0.2");
  target.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nthere!"}));
  TestHttpServer origin;
  // Replies are used in the order they are pushed: the relative Location answers the first
  // request, the absolute one the second.
  origin.push(respond({"HTTP/1.1 302 Found\r\nLocation: next.flv\r\n\r\n"}));
  origin.push(respond({"HTTP/1.1 302 Found\r\nLocation: " + target.url("/moved.flv?k=1") + "\r\n\r\n"}));
  Probe p;
  ASSERT_EQ(start_probe_request(&p, origin.url("/a/b.flv")), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  // Each hop runs resolve, connect and send_head again, on a new connection. The head of a
  // followed 302 is not reported; response_head appears once, for the final answer.
  EXPECT_EQ(p.trace(),
            "resolve:0 connect:0 send_head:0 resolve:0 connect:0 send_head:0 resolve:0 connect:0 send_head:0 "
            "response_head:0 body complete");
  EXPECT_EQ(p.body, "there!");
  EXPECT_EQ(p.redirects, 2);
  ASSERT_EQ(origin.requests().size(), 2u);
  // 35 characters cover the request line (30), its CR LF and the first three letters of the Accept
  // header.
  EXPECT_EQ(origin.requests()[1].substr(0, 35), "GET /a/b.flv/next.flv HTTP/1.1\r\nAcc");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_NE(target.requests()[0].find("GET /moved.flv?k=1 HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(target.requests()[0].find("\r\nHost:127.0.0.2:" + std::to_string(target.port()) + "\r\n"),
            std::string::npos);
}

TEST_F(HttpClient, A301OverPlainHttpIsAnOrdinaryAnswer) {
  Probe p;
  // The Location is ignored here: the status goes to the caller and the three announced bytes are
  // read as a normal body.
  fetch(&p, respond({"HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nbye"}));
  EXPECT_EQ(p.trace(), kOk);
  EXPECT_EQ(p.status, 301);
  EXPECT_EQ(p.body, "bye");
}

TEST_F(HttpClient, StopsAfterTenRedirects) {
  TestHttpServer server;
  // The single reply pushed here answers all the requests of the loop.
  server.push(respond({"HTTP/1.1 302 Found\r\nLocation: " + server.url("/loop") + "\r\n\r\n"}));
  Probe p;
  ASSERT_EQ(start_probe_request(&p, server.url("/loop")), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  // The first request plus one for each redirect followed. The 302 that answers the last of them
  // is received but not followed, and fails the head.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kMaxRedirects) + 1);
  EXPECT_EQ(p.redirects, kMaxRedirects);
  // Guards the index below, which would wrap round with fewer than two events.
  ASSERT_GE(p.events.size(), 2u);
  EXPECT_EQ(p.events[p.events.size() - 2], "response_head:-1");
  EXPECT_EQ(p.events.back(), "error");
}

TEST_F(HttpClient, ARedirectThatCannotBeFollowedFailsTheHead) {
  // In turn: a URL without a proper host part, a port above 65535, and no Location at all.
  const char* heads[] = {"HTTP/1.1 302 Found\r\nLocation: http:/broken\r\n\r\n",
                         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:99999/x\r\n\r\n",
                         "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"};
  for (const char* head : heads) {
    Probe p;
    fetch(&p, respond({head}));
    // The failure belongs to the response head of the first request; no second resolve starts.
    EXPECT_EQ(p.trace(), "resolve:0 connect:0 send_head:0 response_head:-1 error") << head;
  }
}

TEST_F(HttpClient, ARedirectedPostIsSentAgainWithoutBodyOrCallerHeaders) {
  TestHttpServer server;
  server.push(respond({"HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n"}));
  server.push(respond({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}));
  Probe p;
  ASSERT_EQ(start_probe_request(&p, server.url("/report"), kHttpPost, "{\"a\":1}",
                                {{"Content-Type", "application/json"}}),
            0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  // The second hop has no send_body step, since nothing is left to send.
  EXPECT_EQ(p.trace(),
            "resolve:0 connect:0 send_head:0 send_body:0 resolve:0 connect:0 send_head:0 response_head:0 body complete");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The caller's Content-Type is sorted in among the default headers, and Content-Length is the 7
  // bytes of {"a":1}.
  EXPECT_EQ(reqs[0],
            "POST /report HTTP/1.1\r\nAccept:*\r\nCache-Control:no-cache\r\nConnection:close\r\nContent-Length:7\r\n"
            "Content-Type:application/json\r\nHost:127.0.0.1:" +
                std::to_string(server.port()) + "\r\nPragma:no-cache\r\n\r\n{\"a\":1}");
  // The method stays POST, with Content-Length 0 and no Content-Type.
  EXPECT_EQ(reqs[1],
            "POST /report/next HTTP/1.1\r\nAccept:*\r\nCache-Control:no-cache\r\nConnection:close\r\n"
            "Content-Length:0\r\nHost:127.0.0.1:" +
                std::to_string(server.port()) + "\r\nPragma:no-cache\r\n\r\n");
}

TEST_F(HttpClient, ResponseHeadAndBodyFailures) {
  // Keeps the silent-server case short: it can end only by this time-out.
  config().http_recv_timeout = 1;
  struct Case {
    const char* name;
    Reply r;
    const char* trace;
  } cases[] = {
      {"closed before the blank line", respond({"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"}),
       "resolve:0 connect:0 send_head:0 response_head:-1 error"},
      {"header name over 1023 characters",
       respond({"HTTP/1.1 200 OK\r\n" + std::string(1024, 'n') + ": v\r\n\r\nbody"}),
       "resolve:0 connect:0 send_head:0 response_head:-1 error"},
      {"silent server", respond({}), "resolve:0 connect:0 send_head:0 response_head:-1 error"},
      {"closed inside a known length", respond({"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}), kBodyFails},
  };
  // Index 2 is the silent server, so this must follow if the table is reordered. Left open, the
  // connection makes the case test the time-out rather than a close.
  cases[2].r.wait_for_client = true;
  for (Case& c : cases) {
    Probe p;
    fetch(&p, c.r);
    EXPECT_EQ(p.trace(), c.trace) << c.name;
  }
}

TEST_F(HttpClient, AHeadOverOneMebibyteIsRejected) {
  // The value alone is as long as the limit, so the status line and the header name push the head
  // past it, and no blank line ever comes.
  Reply r = respond({"HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeadBytes, 'a')});
  r.wait_for_client = true;  // the limit, not the close, must end it
  config().http_recv_timeout = 30;
  Probe p;
  fetch(&p, r);
  EXPECT_EQ(p.trace(), "resolve:0 connect:0 send_head:0 response_head:-1 error");
}

// A server that never stops sending: the body fails as it passes the
// request's cap, the bytes up to the cap handed on and none after, in every
// framing; a body of exactly the cap is whole.
TEST_F(HttpClient, ABodyPassingItsCapFailsTheRequest) {
  config().http_recv_timeout = 30;  // only the cap may end these
  // The two announced sizes, 0x7fffffff for the chunk and 9000000000 for the length (more than 32
  // bits hold), do not fail the request up front: bytes are still handed on until the cap is
  // reached.
  struct Case {
    const char* name;
    std::string head;
    uint64_t cap;
  } cases[] = {
      {"close-delimited", "HTTP/1.1 200 OK\r\n\r\n", kMaxBodyBytes},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffff\r\n", kMaxBodyBytes},
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\n\r\n", kMaxBodyBytes},
      {"small cap", "HTTP/1.1 200 OK\r\n\r\n", 1000},
  };
  for (const Case& c : cases) {
    TestHttpServer server;
    Reply r = respond({c.head});
    r.endless = true;
    server.push(r);
    Probe p;
    // Limits the log to errors while stdout is captured, and keeps the old mask for putting back.
    unsigned mask = log_mask.exchange(kLogBitError);
    testing::internal::CaptureStdout();
    ASSERT_EQ(start_probe_request(&p, server.url("/endless"), kHttpGet, "", {}, c.cap), 0);
    // The outcome is stored and asserted further down, so that a time-out still ends the capture
    // and restores the log mask first.
    bool done = run_until([&] { return p.done(); });
    std::string log = testing::internal::GetCapturedStdout();
    log_mask = mask;
    ASSERT_TRUE(done) << c.name;
    EXPECT_EQ(p.trace(), kBodyFails) << c.name;
    EXPECT_EQ(p.end_result, -1) << c.name;
    EXPECT_EQ(p.body_peak, c.cap) << c.name;  // what fits, and not a byte more
    EXPECT_EQ(p.body.size(), c.cap) << c.name;
    EXPECT_NE(log.find("[ERROR]http response body over " + std::to_string(c.cap) + " bytes, url=[" +
                       server.url("/endless") + "].\n"),
              std::string::npos)
        << c.name << "\n" << log;
  }
  // 1 << 20 is the announced 1048576 bytes; the request ends normally, because a body fails on
  // passing the cap and not on reaching it.
  Probe p;
  fetch(&p, respond({"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", std::string(1 << 20, 'b')}));
  EXPECT_EQ(p.trace(), kOk);
  EXPECT_EQ(p.body.size(), 1u << 20);
}

// Without a cap (a stream relayed as it arrives) the body is read on.
TEST_F(HttpClient, ABodyWithoutACapIsReadOn) {
  config().http_recv_timeout = 30;
  TestHttpServer server;
  Reply r = respond({"HTTP/1.1 200 OK\r\n\r\n"});
  r.endless = true;
  server.push(r);
  Probe p;
  uint64_t seen = 0;
  p.hook = [&](HttpRequest& req, const std::string& e) {
    if (e != "body") return -1;
    // The buffer is emptied after each count; bytes left in it would be counted again at the next
    // "body" and would pile up in memory.
    seen += req.body()->size;
    buffer_pop_all(req.body());
    // The server never stops, so this close is what ends the request, well past the point where
    // the default cap would have failed it.
    if (seen > 4 * kMaxBodyBytes) req.close();
    return -1;
  };
  ASSERT_EQ(start_probe_request(&p, server.url("/stream"), kHttpGet, "", {}, kNoBodyCap), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); }));
  EXPECT_GT(seen, 4 * kMaxBodyBytes);
  EXPECT_EQ(p.ends, 0);  // closed by its owner
  EXPECT_EQ(p.trace(), "resolve:0 connect:0 send_head:0 response_head:0 body");
}

TEST_F(HttpClient, ASendThatStallsTimesOutInTheStepItWasIn) {
  config().send_timeout = 1;
  Reply deaf;
  // The server leaves the request unread, so the socket buffers fill up and the client can write
  // no further.
  deaf.read_request = false;
  TestHttpServer server;
  server.push(deaf);
  Probe p;
  // Far more than the loopback socket buffers hold while nobody reads.
  ASSERT_EQ(start_probe_request(&p, server.url("/upload"), kHttpPost, std::string(64 << 20, 'b')), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); })) << p.trace();
  // The small head still fits into the socket buffers and succeeds; the stall shows in the body,
  // and the time-out is reported for that step.
  EXPECT_EQ(p.trace(), "resolve:0 connect:0 send_head:0 send_body:-1 error");
}

TEST_F(HttpClient, ConnectFailureAndUnusableUrl) {
  const uint16_t port = unused_loopback_port();
  ASSERT_NE(port, 0);
  Probe p;
  ASSERT_EQ(start_probe_request(&p, "http://127.0.0.1:" + std::to_string(port) + "/x"), 0);
  ASSERT_TRUE(run_until([&] { return p.done(); }));
  // A numeric address still passes through the resolve step, so the refused connection is the
  // second event.
  EXPECT_EQ(p.trace(), "resolve:0 connect:-1 error");

  Probe bad;
  // An unsupported scheme is refused by the start call itself: the caller gets -1 and no event
  // follows.
  EXPECT_EQ(start_probe_request(&bad, "ftp://127.0.0.1/x"), -1);
  EXPECT_TRUE(bad.events.empty());
}

TEST_F(HttpClient, ClosingStopsEveryLaterCall) {
  const char* points[] = {"resolve:0", "connect:0", "send_head:0", "response_head:0", "body"};
  for (const char* point : points) {
    Probe p;
    // The hook runs inside the request's own callback, so this closes the request while it is
    // still in the middle of reporting that very step.
    p.hook = [&](HttpRequest&, const std::string& e) {
      if (e == point) p.request->close();
      return 0;  // the listener itself wants to go on
    };
    fetch(&p, respond({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc", "def"}, 40));
    // The step at which the close happened must stay the last one, even though the hook returned
    // 0.
    EXPECT_EQ(p.events.back(), point) << p.trace();
    EXPECT_FALSE(p.saw("error")) << point;
    EXPECT_EQ(p.ends, 0) << point;
    if (std::string(point) == "body") {
      // The body is sent as "abc" and "def"; a count of one shows that the second part was not
      // handed on after the close.
      EXPECT_EQ(p.body_pieces, 1);
    }
  }

  // Closed by its owner while the request waits for the answer.
  TestHttpServer server;
  // The empty first piece holds the answer back, so the request is still waiting for a head when
  // it is closed.
  server.push(respond({"", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}, 200));
  Probe p;
  ASSERT_EQ(start_probe_request(&p, server.url("/"), kHttpGet), 0);
  ASSERT_TRUE(run_until([&] { return p.saw("send_head:0"); }));
  p.request->close();
  // The condition is never true, so the loop runs for the full 500 ms; the result is of no
  // interest.
  run_until([] { return false; }, 500);  // the answer arrives for a closed request
  EXPECT_EQ(p.trace(), "resolve:0 connect:0 send_head:0");
  EXPECT_EQ(p.ends, 0);
}

// A request closed and destroyed while its host lookup runs: the answer,
// when it comes, reaches nothing.
int slow_lookup(const char*, uint32_t* address) {
  // Long enough for the first request to be destroyed and the second to join while the lookup is
  // still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  *address = htonl(INADDR_LOOPBACK);
  return 0;
}

TEST_F(HttpClient, ARequestGoneDuringItsLookupIsForgotten) {
  // With this off the name goes to the system lookup, which the next line replaces by the slow
  // one.
  config().http_dns_enable = 0;
  resolver_set_system_lookup_for_test(slow_lookup);
  // The counter may already hold lookups from earlier tests, so the check below compares with this
  // value.
  uint64_t before = resolver_stats().system_lookups;
  Probe p;
  ASSERT_EQ(start_probe_request(&p, "http://slow-lookup.lumora.test:1/x"), 0);
  EXPECT_TRUE(p.events.empty());
  p.request.reset();  // closes it
  // Another request for the same name waits on the same lookup and gets it.
  Probe q;
  // The name must be the same as above, or a lookup of its own would start and the count below
  // would be two.
  ASSERT_EQ(start_probe_request(&q, "http://slow-lookup.lumora.test:1/x"), 0);
  ASSERT_TRUE(run_until([&] { return q.saw("resolve:0"); }, 4000)) << q.trace();
  ASSERT_TRUE(run_until([&] { return q.done(); }, 4000)) << q.trace();
  EXPECT_TRUE(p.events.empty());
  // One lookup served both requests: destroying the first neither cancelled it nor made the second
  // start another.
  EXPECT_EQ(resolver_stats().system_lookups, before + 1);
  // Takes the slow lookup out again, so that later tests in this process do not get it.
  resolver_set_system_lookup_for_test(nullptr);
}

TEST_F(HttpClient, StandardJsonCompletion) {
  struct Case {
    const char* body;
    const char* trace;
  } cases[] = {
      {"{\"code\":0,\"data\":{}}", kOk},
      {"{\"code\":", "resolve:0 connect:0 send_head:0 response_head:0 body complete:-1"},
  };
  for (const Case& c : cases) {
    Probe p;
    // Has the finished body parsed as JSON. The cut-off text arrives whole as far as HTTP is
    // concerned, so the failure shows as "complete:-1" and not as "error".
    p.json = true;
    fetch(&p, respond({"HTTP/1.1 200 OK\r\n\r\n" + std::string(c.body)}));
    EXPECT_EQ(p.trace(), c.trace) << c.body;
  }
}

}  // namespace
}  // namespace lumora
