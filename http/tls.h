// TLS for the HTTP client: library initialisation, the one client context
// shared by every HTTPS request, and the TLS stream of one request. The only
// place that calls the TLS library.
#pragma once

#include <memory>
#include <string>

#include "sdk/result.h"

typedef struct ssl_st SSL;

namespace lumora {

// Initialises the library once and creates the shared client context
// (version-flexible method, peer verification against the system's default
// trust store). 0, or -1; a failed context creation is tried again next time.
int tls_init();

// TlsStream's calls return their byte counts, or kFailed (a protocol or
// socket error; the error queue was printed), kWantRead or kWantWrite
// (sdk/result.h).

// One client connection's TLS state over a non-blocking socket.
class TlsStream {
 public:
  // A client stream on `socket` that verifies the certificate against
  // `host` (a DNS name, or an IPv4 literal matched against IP SANs), or null
  // after logging why. Needs tls_init().
  static std::unique_ptr<TlsStream> client(int socket, const std::string& host);
  // Sends close_notify when the handshake is done, then frees the state.
  // Must run while the socket is still open.
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // 1 when the handshake is done, TLS_WANT_*, or TLS_FAILED.
  int handshake();
  // Bytes moved (>0), 0 when the connection was closed, TLS_WANT_*, or
  // TLS_FAILED.
  int read(void* out, int size);
  int write(const void* data, int size);

 private:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  int result_of(int rc);
  SSL* ssl_;
};

// Writes the TLS library's error queue to the log as ERROR lines (and empties it).
void tls_print_errors();

// Internal, for tests only (not exported from the shared library): trusts
// the CA certificates in a PEM file in addition to the system's. 0 or -1.
int tls_add_ca_file(const char* path);

}  // namespace lumora
