/*
 * Exercises the HTTP text codec on plain strings, with no socket or event loop. Heads go through
 * one of two parsers into a HeaderMap: one keeps the text as sent, the other lower-cases it and
 * files the start line under separate _lm keys, the form summarise_response reads. Other tests run
 * the opposite way, from a URL and default headers to a request head, and cover URL splitting,
 * byte search and percent-encoding.
 */
#include "http/http_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/buffer.h"

namespace lumora {
namespace {

// Heads given to either helper stop after the last line's CRLF; the blank line that ends a head on
// the wire is not part of the input.
int plain(HeaderMap& m, const std::string& head) { return parse_head(m, head.data(), head.size()); }
int lm(HeaderMap& m, const std::string& head) { return parse_head_lm(m, head.data(), head.size()); }

TEST(HttpCodec, RequestLineAndHeadersKeepTheirCase) {
  HeaderMap m;
  ASSERT_EQ(plain(m, "GET /h/live/s.flv?k=v HTTP/1.1\r\nHost: 127.0.0.1:2017\r\nUser-Agent:x y\r\n"), 0);
  EXPECT_EQ(m["httpMethod"], "GET");
  EXPECT_EQ(m["httpPath"], "/h/live/s.flv?k=v");
  EXPECT_EQ(m["httpVersion"], "1.1");
  EXPECT_EQ(m["Host"], "127.0.0.1:2017");
  EXPECT_EQ(m["User-Agent"], "x y");
  // Three entries from the request line plus two headers; a stray entry made from the trailing
  // CRLF would show up here.
  EXPECT_EQ(m.size(), 5u);
}

TEST(HttpCodec, StatusLineAndLowerCasedResponseHeaders) {
  HeaderMap m;
  ASSERT_EQ(lm(m, "HTTP/1.1 302 Found\r\nLocation: HTTP://Other/Next.flv\r\nTransfer-Encoding: Chunked\r\n"), 0);
  EXPECT_EQ(m["httpVersion_lm"], "1.1");
  EXPECT_EQ(m["httpCode_lm"], "302");
  // The value is lower-cased along with the name, host and path included, so a redirect target
  // read through this parser loses its original case.
  EXPECT_EQ(m["location"], "http://other/next.flv");
  ResponseSummary s = summarise_response(m);
  EXPECT_EQ(s.status, 302);
  EXPECT_EQ(s.flags, kHttpChunked);
  // -1 means no Content-Length was given, which keeps it distinct from a stated length of 0.
  EXPECT_EQ(s.content_length, -1);
}

TEST(HttpCodec, FirstOfDuplicateHeadersWins) {
  HeaderMap m;
  ASSERT_EQ(plain(m, "GET / HTTP/1.0\r\nX-A: one\r\nX-A: two\r\n"), 0);
  EXPECT_EQ(m["X-A"], "one");
}

TEST(HttpCodec, ContentLengthWithAndWithoutSpaceAnyCase) {
  // The last entry puts another header in front, so the length must also be found past the first
  // header line.
  for (const char* line : {"Content-Length: 42", "content-length:42", "CONTENT-LENGTH: 42",
                           "Connection: Keep-Alive\r\nContent-Length:42"}) {
    HeaderMap m;
    ASSERT_EQ(lm(m, std::string("HTTP/1.1 200 OK\r\n") + line + "\r\n"), 0) << line;
    ResponseSummary s = summarise_response(m);
    EXPECT_EQ(s.content_length, 42) << line;
    EXPECT_EQ(s.status, 200);
  }
}

TEST(HttpCodec, MissingTokensAreEmpty) {
  HeaderMap m;
  ASSERT_EQ(plain(m, "GET /x.flv\r\n"), 0);
  EXPECT_EQ(m["httpMethod"], "GET");
  EXPECT_EQ(m["httpPath"], "/x.flv");
  // operator[] creates an empty entry for an absent key, so this holds whether the parser stored
  // an empty version or none.
  EXPECT_EQ(m["httpVersion"], "");
}

TEST(HttpCodec, LimitsAndMalformedLinesFail) {
  HeaderMap m;
  // A name of 1023 characters passes and one of 1024 fails. The map is reused by all the calls
  // below, and only return codes are compared.
  std::string name1023(1023, 'n'), name1024(1024, 'n');
  EXPECT_EQ(plain(m, "GET / HTTP/1.1\r\n" + name1023 + ": v\r\n"), 0);
  EXPECT_EQ(plain(m, "GET / HTTP/1.1\r\n" + name1024 + ": v\r\n"), -1);
  EXPECT_EQ(plain(m, "GET / HTTP/1.1\r\nName: " + std::string(1024, 'v') + "\r\n"), -1);
  EXPECT_EQ(plain(m, "GET / HTTP/1.1\r\nno colon here\r\n"), -1);
  // A good header after the bad line does not rescue the head: the bad line is not skipped.
  EXPECT_EQ(plain(m, "GET / HTTP/1.1\r\nno colon here\r\nA: b\r\n"), -1);
  EXPECT_EQ(plain(m, "GETTTTTTTTTT / HTTP/1.1\r\n"), -1);  // 12-character method
  // With its slash this path has 2048 characters and fails; the 2047 of the next check still pass.
  EXPECT_EQ(plain(m, "GET /" + std::string(2047, 'p') + " HTTP/1.1\r\n"), -1);
  EXPECT_EQ(plain(m, "GET /" + std::string(2046, 'p') + " HTTP/1.1\r\n"), 0);
  EXPECT_EQ(lm(m, "HTTP/1.1 200000000000 OK\r\n"), -1);
}

TEST(HttpCodec, BuildRequestOrdersDefaultsAndSetsHost) {
  struct Case {
    int method;
    const char* url;
    const char* body;
    std::string head;
  } cases[] = {
      {kHttpGet, "http://example.test/a/b?c=d", nullptr,
       "GET /a/b?c=d HTTP/1.1\r\nAccept:*\r\nCache-Control:no-cache\r\nConnection:close\r\n"
       "Host:example.test\r\nPragma:no-cache\r\n\r\n"},
      {kHttpGet, "http://example.test:8080", nullptr,
       "GET / HTTP/1.1\r\nAccept:*\r\nCache-Control:no-cache\r\nConnection:close\r\n"
       "Host:example.test:8080\r\nPragma:no-cache\r\n\r\n"},
      {kHttpGet, "https://secure.test/x", nullptr,
       "GET /x HTTP/1.1\r\nAccept:*\r\nCache-Control:no-cache\r\nConnection:close\r\n"
       "Host:secure.test:443\r\nPragma:no-cache\r\n\r\n"},
      {kHttpPost, "http://r.test/report", "{\"a\":1}",
       "POST /report HTTP/1.1\r\nAccept:*\r\nCache-Control:no-cache\r\nConnection:close\r\n"
       "Content-Length:7\r\nHost:r.test\r\nPragma:no-cache\r\n\r\n"},
  };
  for (const Case& c : cases) {
    // The stale Host must give way to the one from the URL. The expected heads list names
    // alphabetically, whatever the order here, and write the port for 8080 and 443 but not for 80.
    HeaderMap m = {{"Connection", "close"}, {"Pragma", "no-cache"}, {"Cache-Control", "no-cache"},
                    {"Accept", "*"}, {"Host", "stale"}};
    std::string body = c.body ? c.body : "";
    Buffer out{};
    buffer_push(&out, "left over", 9);  // emptied first
    RequestTarget target;
    ASSERT_EQ(build_request(c.method, c.url, m, c.body ? &body : nullptr, &out, &target), 0) << c.url;
    // Comparing the whole buffer also shows that the POST body is only counted in Content-Length,
    // not appended to the head.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_read_ptr(&out)), out.size), c.head);
    // rfind limited to position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(target.https, std::string(c.url).rfind("https://", 0) == 0);
    EXPECT_EQ(target.port, std::string(c.url).find(":8080") != std::string::npos ? 8080 : target.https ? 443 : 80);
    buffer_free(&out);
  }
  HeaderMap m;
  Buffer out{};
  RequestTarget target;
  EXPECT_EQ(build_request(kHttpGet, "ftp://x/y", m, nullptr, &out, &target), -1);
  EXPECT_EQ(build_request(kHttpGet, "http://x/" + std::string(2100, 'p'), m, nullptr, &out, &target), -1);
  buffer_free(&out);
}

TEST(HttpCodec, ParseUrlRules) {
  struct Case {
    const char* url;
    int rc;
    const char* host;
    const char* path;
    int port;
  } cases[] = {
      {"http://h.test/a/b.flv?x=1", 0, "h.test", "/a/b.flv?x=1", 80},
      {"https://h.test", 0, "h.test", "/", 443},
      {"http://h.test:8080/p", 0, "h.test", "/p", 8080},
      {"http://h.test:/p", 0, "h.test", "/p", 80},  // no number: default port
      {"http://127.0.0.1:17501", 0, "127.0.0.1", "/", 17501},
      {"http:/", -1, "", "", 0},
      {"", -1, "", "", 0},
      {"HTTP://h.test/", -1, "", "", 0},  // scheme is case-sensitive here
      {"ftp://h.test/", -1, "", "", 0},
      {"http://h.test:70000/", -1, "", "", 0},
      {"http://h.test:0/", -1, "", "", 0},
  };
  for (const Case& c : cases) {
    ParsedUrl u;
    ASSERT_EQ(parse_url(c.url, &u), c.rc) << c.url;
    // In failing rows the host, path and port columns are placeholders; only the return code
    // counts.
    if (c.rc != 0) continue;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
  }
}

TEST(HttpCodec, SmallHelpers) {
  const char data[] = "abc\r\n\r\ndef";
  EXPECT_EQ(find_bytes(data, "\r\n\r\n", sizeof data - 1), data + 3);
  // Six bytes end just before the final newline of the pattern, which would need seven.
  EXPECT_EQ(find_bytes(data, "\r\n\r\n", 6), nullptr);  // must lie wholly inside
  EXPECT_EQ(find_bytes(data, "", 0), data);
  EXPECT_EQ(to_lower_ascii("AbC-\xC4Z"), "abc-\xC4z");
  // Dot and tilde are escaped too, although URLs allow them bare, and the hex digits are upper
  // case.
  EXPECT_EQ(url_encode("live.test/a b&c#d~"), "live%2Etest%2Fa%20b%26c%23d%7E");
  EXPECT_EQ(url_encode("Az09"), "Az09");
}

}  // namespace
}  // namespace lumora
