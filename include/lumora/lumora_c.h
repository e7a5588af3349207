/* Lumora SDK, C interface: the same library as lumora/lumora.h, callable
 * from C99 and from any language that loads C functions (ctypes, FFI).
 *
 * lumora_init(), lumora_release() and lumora_playurl_rewrite() behave as
 * Lumora::init(), Lumora::release() and Lumora::playurl_rewrite(); see
 * lumora/lumora.h for the threading rules. Every function may be called
 * from any thread (not from a signal handler). Everything but lumora_init(),
 * lumora_init_ex(), lumora_release() and lumora_playurl_rewrite() works
 * before lumora_init() too.
 *
 * A host usually: sets its log callback (or a log mask) and its options,
 * sets an event callback, calls lumora_init_ex() and reads its result,
 * then rewrites each stream URL for its player.
 */
#ifndef LUMORA_LUMORA_C_H
#define LUMORA_LUMORA_C_H

#include <stddef.h>
#include <stdint.h>

#include "lumora/version.h"

#if defined(__GNUC__)
#define LUMORA_C_EXPORT __attribute__((visibility("default")))
#else
#define LUMORA_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. Every function that returns an int returns LUMORA_OK (0)
 * when it worked and one of these when it did not; lumora_strerror() names
 * them. The first four are those of Lumora::playurl_rewrite(). */
enum lumora_result {
  LUMORA_OK = 0,
  LUMORA_ERR_NOT_RUNNING = -1,      /* the SDK is not running (init failed or
                                       was never called, or release was) */
  LUMORA_ERR_URL_TOO_SHORT = -2,    /* a URL shorter than 7 characters, or NULL */
  LUMORA_ERR_NOT_HTTP = -3,         /* a URL that does not start with http:// */
  LUMORA_ERR_NO_ROOM = -4,          /* the result does not fit the caller's buffer */
  LUMORA_ERR_INVALID_ARGUMENT = -5, /* a NULL pointer, or a size that does not match */
  LUMORA_ERR_UNKNOWN_OPTION = -6,   /* no option of that name */
  LUMORA_ERR_BAD_VALUE = -7,        /* the option's value is out of its range or form */
  LUMORA_ERR_TOO_LATE = -8,         /* the option cannot change once the SDK has started */
  LUMORA_ERR_NO_PORT = -9,          /* no port of the loopback range was free */
  LUMORA_ERR_SOCKET = -10,          /* the listening socket could not be made */
  LUMORA_ERR_THREAD = -11,          /* the worker thread could not be started */
  LUMORA_ERR_NO_MEMORY = -12,       /* memory (or the event loop) could not be had */
  LUMORA_ERR_IN_CALLBACK = -13      /* called from inside one of the SDK's callbacks
                                       where that is not allowed */
};

/* "ok", "not running", ...; a static string; "unknown result" for any
 * other number. */
LUMORA_C_EXPORT const char* lumora_strerror(int code);

/* --- log ---
 * Every line the library writes (its own, its RTMFP stack's and the TLS
 * library's errors) goes to one sink. Each line has one level; a level is
 * written only when its bit is in the log mask. By default the sink writes
 * the line to standard output; with a mask of 0 (the default unless the
 * build set another) nothing at all is written. */
enum lumora_log_level {
  LUMORA_LOG_DEBUG = 1,  /* detail of the work (the RTMFP stack's DEBUG lines too) */
  LUMORA_LOG_STATE = 2,  /* state changes (the RTMFP stack's INFO lines) */
  LUMORA_LOG_ERROR = 4,  /* failures (the RTMFP stack's WARN and ERROR lines, the
                            TLS library's errors) */
  LUMORA_LOG_DEBUG1 = 8  /* more detail: per chunk and per request */
};
#define LUMORA_LOG_ALL 15

/* One line: its level (one enum lumora_log_level), the text without its
 * final newline (NUL-terminated, valid during the call only) and the
 * host's pointer. Called on whichever thread logs (mostly the SDK's
 * worker), one line at a time and in order; it must return quickly, and
 * what it logs through the SDK itself is dropped. */
typedef void (*lumora_log_fn)(int level, const char* line, void* user);

/* Sends every line the mask lets through to `fn` instead of standard
 * output; NULL restores standard output. When it returns, the former
 * callback is not running and will not be called again. Any time, any
 * thread; LUMORA_ERR_IN_CALLBACK from inside the log callback. */
LUMORA_C_EXPORT int lumora_set_log_callback(lumora_log_fn fn, void* user);

/* The levels written: any OR of enum lumora_log_level (0: none). Any time;
 * LUMORA_ERR_BAD_VALUE for bits outside LUMORA_LOG_ALL. The same as the
 * option "log_mask". */
LUMORA_C_EXPORT int lumora_set_log_mask(unsigned int mask);
LUMORA_C_EXPORT unsigned int lumora_get_log_mask(void);

/* --- options ---
 * The deployment's settings, built in as defaults and changed by name
 * (docs/integration.md lists them). Only "log_mask" may change once
 * lumora_init() has been called; every other one returns
 * LUMORA_ERR_TOO_LATE from then on. An unknown name returns
 * LUMORA_ERR_UNKNOWN_OPTION, a bad value LUMORA_ERR_BAD_VALUE (or
 * LUMORA_ERR_INVALID_ARGUMENT for NULL); a refused call changes nothing. */
LUMORA_C_EXPORT int lumora_set_option(const char* name, const char* value);

/* The option's value as text into `out` (with its NUL); LUMORA_ERR_NO_ROOM
 * when it does not fit. Secret options (the RTMFP key) read as "(set)". */
LUMORA_C_EXPORT int lumora_get_option(const char* name, char* out, size_t out_size);

/* Plays listed in struct lumora_stats; plays_alive counts them all. */
#define LUMORA_STATS_MAX_PLAYS 16
/* Room for a play's loopback URL with its NUL (longer ones are cut). */
#define LUMORA_STATS_URL_SIZE 1024

/* The phase of a play. */
enum lumora_phase {
  LUMORA_PHASE_NONE = 0,       /* created, not begun */
  LUMORA_PHASE_SINGLE = 1,     /* the CDN edge carries the stream */
  LUMORA_PHASE_MULTI_TEST = 2, /* the edge carries it while peers are tried */
  LUMORA_PHASE_MULTI = 3,      /* peers carry the stream */
  LUMORA_PHASE_FLV = 4         /* the origin's HTTP-FLV stream; final */
};

/* Where the bytes the player gets come from now. */
enum lumora_source {
  LUMORA_SOURCE_NONE = 0,   /* no source yet (or between two) */
  LUMORA_SOURCE_EDGE = 1,   /* the CDN edge */
  LUMORA_SOURCE_ORIGIN = 2, /* the origin's HTTP-FLV stream */
  LUMORA_SOURCE_PEERS = 3   /* other viewers */
};

/* The source whose failure last moved a play on. */
enum lumora_error {
  LUMORA_ERROR_NONE = 0,
  LUMORA_ERROR_EDGE = 1, /* the edge's pull failed (or could not start); the
                            play went on from the origin */
  LUMORA_ERROR_PEERS = 2 /* the P2P session ended (its peers failed the test,
                            went away or sent what cannot be played); the
                            play went back to the edge */
};

/* One play (one player connection to the SDK), as the SDK's worker thread
 * last published it: when the play starts, then every 200 ms. */
struct lumora_play_stats {
  uint64_t id;                         /* 1, 2, ... in the order plays start */
  char url[LUMORA_STATS_URL_SIZE];     /* the loopback URL the player opened */
  int32_t phase;                       /* enum lumora_phase */
  int32_t source;                      /* enum lumora_source */
  uint64_t cdn_bytes;                  /* received from the edge and the origin */
  uint64_t p2p_bytes;                  /* received from peers */
  uint64_t waste_bytes;                /* of no use to the player: peer test
                                          traffic, duplicate and late
                                          symbols, protocol overhead, the
                                          CDN's chunks the peers had given,
                                          chunk fill; counted at the close
                                          of each statistics period */
  uint64_t player_bytes;               /* sent to the player */
  uint32_t peers_in_test;              /* peer connections under test */
  uint32_t peers_in_use;               /* peer connections in use */
  uint32_t redundancy;                 /* pieces asked beyond a chunk's own */
  uint32_t errors;                     /* source failures so far */
  double fps;                          /* video frames per second sent to the
                                          player, over the last second of the
                                          stream's timeline */
  int32_t last_error;                  /* enum lumora_error */
  uint32_t reserved;                   /* 0 */
  uint64_t last_error_ms;              /* play age when it happened */
  uint64_t age_ms;                     /* play age at this snapshot */
};

/* More of each play, in the order of plays[] (added in 1.1.0): what the
 * player felt of the delivery, and where the bytes from peers went. The
 * peer byte classes add up to the bytes the play's UDP socket received. */
struct lumora_play_delivery {
  uint64_t id;                  /* the play's id, as in plays[] */
  uint32_t longest_gap_ms;      /* longest wait between two writes to the player */
  uint32_t gaps_over_500ms;     /* waits between two writes longer than 500 ms */
  uint64_t peer_useful_bytes;   /* RaptorQ symbols that went into the play's chunks */
  uint64_t peer_duplicate_bytes; /* symbols received again */
  uint64_t peer_late_bytes;     /* symbols of chunks already delivered (or given up) */
  uint64_t peer_test_bytes;     /* from peer connections under test */
  uint64_t peer_overhead_bytes; /* the rest: packets, acknowledgements, commands */
  uint64_t rescue_bytes;        /* chunks fetched from the edge in the multi phase
                                   (also in cdn_bytes) */
};

/* What lumora_get_stats() fills. Versioning: the caller sets `size` to
 * sizeof(struct lumora_stats) as it was compiled and passes the same value
 * as the call's size; the SDK fills the first min(size, its own size)
 * bytes and stores that count in `size`. Later versions only add members
 * at the end (new per-play members in a new array after `plays`), so a
 * program built against an older header keeps working with a newer
 * library and the other way round: members past the returned `size` were
 * not written. */
struct lumora_stats {
  size_t size;
  uint64_t cdn_bytes;  /* process-wide, as lumora_get_flux() */
  uint64_t p2p_bytes;
  uint32_t plays_alive;  /* plays alive now */
  uint32_t play_count;   /* entries filled in plays[], at most LUMORA_STATS_MAX_PLAYS */
  struct lumora_play_stats plays[LUMORA_STATS_MAX_PLAYS]; /* oldest first */
  struct lumora_play_delivery delivery[LUMORA_STATS_MAX_PLAYS]; /* the same plays (1.1.0) */
  /* The last plays that ended, with their final figures, oldest first
   * (1.2.0): at most LUMORA_STATS_MAX_PLAYS; an older one leaves when a
   * newer one ends. */
  uint32_t ended_count;  /* entries filled in ended[] and ended_delivery[] */
  uint32_t reserved;     /* 0 */
  struct lumora_play_stats ended[LUMORA_STATS_MAX_PLAYS];
  struct lumora_play_delivery ended_delivery[LUMORA_STATS_MAX_PLAYS];
};

/* Starts the SDK, as Lumora::init(); lumora_init_ex() also says how it
 * went: LUMORA_OK (also when it was running already), LUMORA_ERR_NO_PORT,
 * LUMORA_ERR_SOCKET, LUMORA_ERR_THREAD or LUMORA_ERR_NO_MEMORY; the
 * failure is logged as well. */
LUMORA_C_EXPORT void lumora_init(void);
LUMORA_C_EXPORT int lumora_init_ex(void);
LUMORA_C_EXPORT void lumora_release(void);

/* As Lumora::playurl_rewrite: LUMORA_OK, LUMORA_ERR_NOT_RUNNING,
 * LUMORA_ERR_URL_TOO_SHORT (`url` shorter than 7 characters, or NULL),
 * LUMORA_ERR_NOT_HTTP, LUMORA_ERR_NO_ROOM (does not fit in `out`, or `out`
 * is NULL; a size past UINT_MAX counts as UINT_MAX). */
LUMORA_C_EXPORT int lumora_playurl_rewrite(const char* url, char* out, size_t out_size);

/* The process-wide byte counters, as Lumora::get_flux: LUMORA_OK, or
 * LUMORA_ERR_INVALID_ARGUMENT (nothing stored) when a pointer is NULL
 * (-1 before 1.2.0). */
LUMORA_C_EXPORT int lumora_get_flux(uint64_t* cdn_bytes, uint64_t* p2p_bytes);

/* Copies the statistics (see struct lumora_stats for the size rule):
 * LUMORA_OK; LUMORA_ERR_INVALID_ARGUMENT when `stats` is NULL, `size` is
 * smaller than the member `size` or differs from stats->size (-1 and -2
 * before 1.2.0). Takes one short lock; never waits for the worker thread. */
LUMORA_C_EXPORT int lumora_get_stats(struct lumora_stats* stats, size_t size);

/* --- events ---
 * What happens to the plays, as it happens. */
enum lumora_event_type {
  LUMORA_EVENT_PLAY_STARTED = 1,  /* a player connected: play_id, url */
  LUMORA_EVENT_PHASE_CHANGED = 2, /* from_phase, to_phase, reason */
  LUMORA_EVENT_SOURCE_FAILED = 3, /* source (enum lumora_source), reason */
  LUMORA_EVENT_PEER_CONNECTED = 4, /* a peer connection is up: peer_id, peer_type */
  LUMORA_EVENT_PEER_DROPPED = 5,  /* peer_id, peer_type, reason */
  LUMORA_EVENT_PLAY_ENDED = 6     /* reason, stats and delivery: the final figures */
};

/* One event. Its pointers (and what they point to) are valid during the
 * callback only; members a type does not use are 0 or NULL. Versioning as
 * struct lumora_stats: `size` is the library's sizeof, later versions only
 * add members at the end. */
struct lumora_event {
  size_t size;
  int32_t type;                 /* enum lumora_event_type */
  int32_t source;               /* SOURCE_FAILED: enum lumora_source */
  uint64_t play_id;             /* the play's id, as in struct lumora_play_stats */
  const char* url;              /* PLAY_STARTED: the loopback URL the player opened */
  int32_t from_phase;           /* PHASE_CHANGED: enum lumora_phase */
  int32_t to_phase;
  const char* reason;           /* PHASE_CHANGED, SOURCE_FAILED, PEER_DROPPED,
                                   PLAY_ENDED: a short text ("" when none) */
  const char* peer_id;          /* PEER_*: the peer's id, 64 hex digits */
  const char* peer_type;        /* PEER_*: the peer list's type ("bkj" or "skj") */
  const struct lumora_play_stats* stats;       /* PLAY_ENDED */
  const struct lumora_play_delivery* delivery; /* PLAY_ENDED */
};

/* Called on the SDK's worker thread, one event at a time. It must return
 * quickly (the streams wait meanwhile); it may call lumora_get_stats() and
 * the other functions that do not start or stop the SDK, and must not call
 * lumora_release() (ignored there). NULL turns events off. When
 * lumora_set_event_callback() returns, the former callback is not running
 * and will not be called again; called from inside the callback it returns
 * LUMORA_ERR_IN_CALLBACK and changes nothing. */
typedef void (*lumora_event_fn)(const struct lumora_event* event, void* user);
LUMORA_C_EXPORT int lumora_set_event_callback(lumora_event_fn fn, void* user);

/* The library's version, "MAJOR.MINOR.PATCH"; a static string (compare
 * LUMORA_VERSION_STRING, the headers' own). */
LUMORA_C_EXPORT const char* lumora_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMORA_LUMORA_C_H */
