// TLS for the HTTP client: library initialisation, the one client context
// shared by every HTTPS session, and the SSL object of one session.
#pragma once

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace lumora {

// Initialises the library once and creates the shared client context
// (version-flexible method, peer verification against the system's default
// trust store). 0, or -1; a failed context creation is tried again next time.
int tls_init();

// A client SSL object on `socket` that verifies the certificate against
// `host` (a DNS name, or an IPv4 literal matched against IP SANs), or null
// after logging why.
SSL* tls_new_client(int socket, const std::string& host);

// Sends close_notify when the handshake is done, then frees the object.
// Must run while the socket is still open.
void tls_free(SSL* ssl);

// Writes OpenSSL's error queue to standard error (and empties it).
void tls_print_errors();

// Internal, for tests only (not exported from the shared library): trusts
// the CA certificates in a PEM file in addition to the system's. 0 or -1.
int tls_add_ca_file(const char* path);

}  // namespace lumora
