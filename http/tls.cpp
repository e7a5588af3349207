/*
 * Carries each HTTPS request's TLS over a non-blocking socket, using one process-wide context and
 * a custom BIO. tls_init() has to succeed before TlsStream::client(), which builds the
 * connection's SSL from that context. The library moves encrypted bytes through bio_read and
 * bio_write; when the socket would block, their retry flags surface through result_of() as
 * kWantRead or kWantWrite, and the caller repeats the call later. Other failures empty the error
 * queue into the log.
 */
#include "http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdio>
#include <new>

#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

namespace {

bool g_library_ready = false;
SSL_CTX* g_client_ctx = nullptr;  // shared by every HTTPS request, never freed

// A socket BIO over the platform's send and receive, which never raise
// SIGPIPE: a server that resets the connection must end the request, not
// the player.
int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// A full socket and a dead one both return -1; only the retry flag tells them apart. Without it
// SSL_get_error would report a blocked write as an error and result_of() would return kFailed.
int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  long n = platform::send_some(fd_of(b), data, static_cast<size_t>(len));
  if (n > 0) return static_cast<int>(n);
  if (n == 0) BIO_set_retry_write(b);  // would block
  return -1;
}

int bio_read(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  long n = platform::recv_some(fd_of(b), out, static_cast<size_t>(len));
  if (n > 0) return static_cast<int>(n);
  if (n == 0) BIO_set_retry_read(b);  // would block; -1: closed or failed
  return -1;
}

// The library flushes during the handshake and takes a result of 0 as failure, so flush reports 1
// although nothing is buffered here.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// BIO_new calls this; a BIO not marked as initialised refuses reads and writes. No destroy
// callback is installed, so freeing the BIO leaves the socket open.
int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lumora socket");
    if (m && (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
              BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

SSL_CTX* create_client_ctx() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // Chain verification against the system's roots; a failure aborts the
  // handshake. The host name is checked per connection (TlsStream::client).
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Writes go straight from the request's output buffer, which may hand a
  // shorter or moved range on a retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

int tls_init() {
  if (!g_library_ready) {
    uint64_t opts = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                    OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS;
    if (OPENSSL_init_ssl(opts, nullptr) != 1) {
      log_error("SSL_library_init failed.\n");
      tls_print_errors();
      return -1;
    }
    g_library_ready = true;
  }
  if (!g_client_ctx) g_client_ctx = create_client_ctx();
  if (!g_client_ctx) {
    tls_print_errors();
    return -1;
  }
  return 0;
}

std::unique_ptr<TlsStream> TlsStream::client(int socket, const std::string& host) {
  SSL* ssl = SSL_new(g_client_ctx);
  if (!ssl) {
    log_error("SSL_new failed.\n");
    return nullptr;
  }
  BIO_METHOD* method = socket_method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (!bio) {
    log_error("SSL_set_fd failed.\n");
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(socket)));
  // The SSL takes over the BIO here, so from now on SSL_free alone releases both. One reference
  // covers the read and write sides because they are the same BIO.
  SSL_set_bio(ssl, bio, bio);
  uint32_t literal = 0;
  bool ok;
  if (platform::parse_ipv4(host.c_str(), &literal)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // "*.example.com" can still match a certificate, but "w*.example.com" cannot. The name is also
    // sent as SNI, which the literal branch omits because SNI carries DNS names only.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    log_error("SSL_new failed.\n");
    SSL_free(ssl);
    return nullptr;
  }
  SSL_set_connect_state(ssl);
  std::unique_ptr<TlsStream> stream(new (std::nothrow) TlsStream(ssl));
  // When the allocation fails no destructor will run, so the SSL is freed here.
  if (!stream) SSL_free(ssl);
  return stream;
}

TlsStream::~TlsStream() {
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();
}

// SSL_get_error also looks at the thread's error queue. Each operation therefore clears the queue
// first, or an old entry from another connection could turn a mere wait into kFailed.
int TlsStream::result_of(int rc) {
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ) return kWantRead;
  if (err == SSL_ERROR_WANT_WRITE) return kWantWrite;
  tls_print_errors();
  return kFailed;
}

int TlsStream::handshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  return rc == 1 ? 1 : result_of(rc);
}

int TlsStream::read(void* out, int size) {
  ERR_clear_error();
  int rc = SSL_read(ssl_, out, size);
  return rc >= 0 ? rc : result_of(rc);
}

int TlsStream::write(const void* data, int size) {
  ERR_clear_error();
  int rc = SSL_write(ssl_, data, size);
  return rc >= 0 ? rc : result_of(rc);
}

namespace {

// One line of the TLS library's error queue, into the SDK's log.
int log_tls_error(const char* text, size_t length, void*) {
  // The text's own newline is dropped because the format adds one.
  if (length > 0 && text[length - 1] == '\n') --length;
  log_error("tls error: %.*s\n", static_cast<int>(length), text);
  // A positive result keeps ERR_print_errors_cb going to the next queued error.
  return 1;
}

}  // namespace

void tls_print_errors() {
  if (log_enabled(kLogBitError))
    ERR_print_errors_cb(log_tls_error, nullptr);
  else
    ERR_clear_error();
}

int tls_add_ca_file(const char* path) {
  if (tls_init() != 0) return -1;
  if (SSL_CTX_load_verify_locations(g_client_ctx, path, nullptr) != 1) {
    tls_print_errors();
    return -1;
  }
  return 0;
}

}  // namespace lumora
