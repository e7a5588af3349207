/* Lumora SDK, C interface: the same library as lumora/lumora.h, callable
 * from C99 and from any language that loads C functions (ctypes, FFI).
 *
 * lumora_init(), lumora_release() and lumora_playurl_rewrite() behave as
 * Lumora::init(), Lumora::release() and Lumora::playurl_rewrite(); see
 * lumora/lumora.h for the result codes and the threading rules. Every
 * function may be called from any thread (not from a signal handler).
 * lumora_get_flux(), lumora_get_stats() and lumora_version() work before
 * lumora_init() too.
 */
#ifndef LUMORA_LUMORA_C_H
#define LUMORA_LUMORA_C_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LUMORA_C_EXPORT __attribute__((visibility("default")))
#else
#define LUMORA_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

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
};

LUMORA_C_EXPORT void lumora_init(void);
LUMORA_C_EXPORT void lumora_release(void);

/* As Lumora::playurl_rewrite: 0, -1 not running, -2 `url` shorter than 7
 * characters (or NULL), -3 not http://, -4 does not fit in `out` (or `out`
 * is NULL; a size past UINT_MAX counts as UINT_MAX). */
LUMORA_C_EXPORT int lumora_playurl_rewrite(const char* url, char* out, size_t out_size);

/* The process-wide byte counters, as Lumora::get_flux: 0, or -1 (nothing
 * stored) when a pointer is NULL. */
LUMORA_C_EXPORT int lumora_get_flux(uint64_t* cdn_bytes, uint64_t* p2p_bytes);

/* Copies the statistics (see struct lumora_stats for the size rule): 0; -1
 * when `stats` is NULL; -2 when `size` is smaller than the member `size`
 * or differs from stats->size. Takes one short lock; never waits for the
 * worker thread. */
LUMORA_C_EXPORT int lumora_get_stats(struct lumora_stats* stats, size_t size);

/* The library's version, "MAJOR.MINOR.PATCH"; a static string. */
LUMORA_C_EXPORT const char* lumora_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMORA_LUMORA_C_H */
