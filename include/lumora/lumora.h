// Lumora SDK: peer-assisted live FLV streaming for media players.
//
// The player loads liblumora.so, calls init() once, rewrites each live stream
// URL with playurl_rewrite() and plays the loopback URL it gets back as an
// ordinary HTTP-FLV source. get_flux() tells how many stream bytes came from
// the CDN and from other viewers. The same functions, per-play statistics
// and the version are in C in lumora/lumora_c.h (the same library).
//
// Threading: init(), release() and playurl_rewrite() may be called from any
// thread; they serialise on one process-wide lock and return quickly (all
// network work happens on the SDK's own worker thread, started by the first
// successful init()). get_flux() takes no lock and may be called at any time,
// from any thread, also before init(). None of the functions may be called
// from a signal handler.
#pragma once

#include "lumora/version.h"

#if defined(__GNUC__)
#define LUMORA_EXPORT __attribute__((visibility("default")))
#else
#define LUMORA_EXPORT
#endif

namespace Lumora {

// Starts the SDK: opens the local player port (the first free one from 2017
// to 2216 on 127.0.0.1) and the worker thread. A second call while running
// does nothing. After release() a new call opens a new local port. A failure
// is seen only through playurl_rewrite() returning -1.
LUMORA_EXPORT void init();

// Stops accepting new players and closes the local port. Plays already
// running continue until their players disconnect. Returns at once; the
// teardown happens on the worker thread.
LUMORA_EXPORT void release();

// Writes the URL the player must open for `url` into `out` (at most
// `out_size` bytes including the terminating NUL). Result codes:
//    0  success: `out` holds the loopback URL, or `url` unchanged when it
//       does not contain the deployment's rewrite pattern
//   -1  the SDK is not running (init() failed or was never called, or
//       release() was called)
//   -2  `url` is shorter than 7 characters, or null
//   -3  `url` does not start with "http://" (any letter case)
//   -4  the result and its NUL do not fit in `out` (the text written is
//       truncated and NUL-terminated; nothing is written when `out_size`
//       is 0), or `out` is null
// The codes are checked in this order.
LUMORA_EXPORT int playurl_rewrite(const char* url, char* out, unsigned int out_size);

// Stores the process-wide stream byte counters: bytes delivered from the CDN
// and from peers since the process started. Both read 0 before init(). A
// play's bytes are added at the close of each statistics period (the
// configuration's upload_interval) and, for the rest, when the play ends.
LUMORA_EXPORT void get_flux(unsigned long long& cdn_bytes, unsigned long long& p2p_bytes);

}  // namespace Lumora
