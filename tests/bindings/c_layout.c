/* Prints what lumora_c.h compiles to in C: each struct's size, each
 * member's offset and size, the constants and the enumerators, one per
 * line ("NAME VALUE..."), for the Python binding's layout check. */
#include <lumora/lumora_c.h>
#include <stddef.h>
#include <stdio.h>

/* The tag is used twice: #t prints it as text, and struct t puts the keyword back for sizeof. So
   pass the bare tag, as in STRUCT(lumora_stats), which prints "sizeof lumora_stats" and the byte
   count. */
#define STRUCT(t) printf("sizeof %s %zu\n", #t, sizeof(struct t))
/* The null pointer is never followed, because sizeof only looks at the type of its operand; no
   object is needed. An array member counts as a whole. Padding shows as a gap: a member at offset
   8 with size 4, followed by one at offset 16, leaves 4 bytes unused. */
#define MEMBER(t, m) printf("member %s.%s %zu %zu\n", #t, #m, offsetof(struct t, m), sizeof(((struct t*)0)->m))
/* #v keeps the name as written even when v is itself a macro, while (v) expands to its value. The
   cast gives printf the one type that %lld expects, whatever type the constant has. */
#define VALUE(v) printf("value %s %lld\n", #v, (long long)(v))

/* The lists are kept by hand. A member renamed or removed in the header stops the build here, but
   a new one is not printed until it gets a line of its own. */
int main(void) {
  STRUCT(lumora_play_stats);
  MEMBER(lumora_play_stats, id);
  MEMBER(lumora_play_stats, url);
  MEMBER(lumora_play_stats, phase);
  MEMBER(lumora_play_stats, source);
  MEMBER(lumora_play_stats, cdn_bytes);
  MEMBER(lumora_play_stats, p2p_bytes);
  MEMBER(lumora_play_stats, waste_bytes);
  MEMBER(lumora_play_stats, player_bytes);
  MEMBER(lumora_play_stats, peers_in_test);
  MEMBER(lumora_play_stats, peers_in_use);
  MEMBER(lumora_play_stats, redundancy);
  MEMBER(lumora_play_stats, errors);
  MEMBER(lumora_play_stats, fps);
  MEMBER(lumora_play_stats, last_error);
  MEMBER(lumora_play_stats, reserved);
  MEMBER(lumora_play_stats, last_error_ms);
  MEMBER(lumora_play_stats, age_ms);

  STRUCT(lumora_play_delivery);
  MEMBER(lumora_play_delivery, id);
  MEMBER(lumora_play_delivery, longest_gap_ms);
  MEMBER(lumora_play_delivery, gaps_over_500ms);
  MEMBER(lumora_play_delivery, peer_useful_bytes);
  MEMBER(lumora_play_delivery, peer_duplicate_bytes);
  MEMBER(lumora_play_delivery, peer_late_bytes);
  MEMBER(lumora_play_delivery, peer_test_bytes);
  MEMBER(lumora_play_delivery, peer_overhead_bytes);
  MEMBER(lumora_play_delivery, rescue_bytes);

  /* Callers store this total in the size member and also pass it to lumora_get_stats, so a binding
     has to arrive at the same number. */
  STRUCT(lumora_stats);
  MEMBER(lumora_stats, size);
  MEMBER(lumora_stats, cdn_bytes);
  MEMBER(lumora_stats, p2p_bytes);
  MEMBER(lumora_stats, plays_alive);
  MEMBER(lumora_stats, play_count);
  MEMBER(lumora_stats, plays);
  MEMBER(lumora_stats, delivery);
  MEMBER(lumora_stats, ended_count);
  MEMBER(lumora_stats, reserved);
  MEMBER(lumora_stats, ended);
  MEMBER(lumora_stats, ended_delivery);

  /* Here stats is a pointer that may be null, so its line gives the platform's pointer size, not
     that of lumora_play_stats. */
  STRUCT(lumora_event);
  MEMBER(lumora_event, size);
  MEMBER(lumora_event, type);
  MEMBER(lumora_event, source);
  MEMBER(lumora_event, play_id);
  MEMBER(lumora_event, url);
  MEMBER(lumora_event, from_phase);
  MEMBER(lumora_event, to_phase);
  MEMBER(lumora_event, reason);
  MEMBER(lumora_event, peer_id);
  MEMBER(lumora_event, peer_type);
  MEMBER(lumora_event, stats);
  MEMBER(lumora_event, delivery);

  VALUE(LUMORA_STATS_MAX_PLAYS);
  VALUE(LUMORA_STATS_URL_SIZE);
  VALUE(LUMORA_LOG_ALL);
  /* A string does not fit VALUE, whose cast would print an address instead of the text. */
  printf("version %s\n", LUMORA_VERSION_STRING);

  VALUE(LUMORA_OK);
  VALUE(LUMORA_ERR_NOT_RUNNING);
  VALUE(LUMORA_ERR_URL_TOO_SHORT);
  VALUE(LUMORA_ERR_NOT_HTTP);
  VALUE(LUMORA_ERR_NO_ROOM);
  VALUE(LUMORA_ERR_INVALID_ARGUMENT);
  VALUE(LUMORA_ERR_UNKNOWN_OPTION);
  VALUE(LUMORA_ERR_BAD_VALUE);
  VALUE(LUMORA_ERR_TOO_LATE);
  VALUE(LUMORA_ERR_NO_PORT);
  VALUE(LUMORA_ERR_SOCKET);
  VALUE(LUMORA_ERR_THREAD);
  VALUE(LUMORA_ERR_NO_MEMORY);
  VALUE(LUMORA_ERR_IN_CALLBACK);
  VALUE(LUMORA_LOG_DEBUG);
  VALUE(LUMORA_LOG_STATE);
  VALUE(LUMORA_LOG_ERROR);
  VALUE(LUMORA_LOG_DEBUG1);
  /* The peer events test writes phases as plain numbers, such as "0>1 begin listed", so
     renumbering them breaks that test too. */
  VALUE(LUMORA_PHASE_NONE);
  VALUE(LUMORA_PHASE_SINGLE);
  VALUE(LUMORA_PHASE_MULTI_TEST);
  VALUE(LUMORA_PHASE_MULTI);
  VALUE(LUMORA_PHASE_FLV);
  VALUE(LUMORA_SOURCE_NONE);
  VALUE(LUMORA_SOURCE_EDGE);
  VALUE(LUMORA_SOURCE_ORIGIN);
  VALUE(LUMORA_SOURCE_PEERS);
  VALUE(LUMORA_ERROR_NONE);
  VALUE(LUMORA_ERROR_EDGE);
  VALUE(LUMORA_ERROR_PEERS);
  VALUE(LUMORA_EVENT_PLAY_STARTED);
  VALUE(LUMORA_EVENT_PHASE_CHANGED);
  VALUE(LUMORA_EVENT_SOURCE_FAILED);
  VALUE(LUMORA_EVENT_PEER_CONNECTED);
  VALUE(LUMORA_EVENT_PEER_DROPPED);
  VALUE(LUMORA_EVENT_PLAY_ENDED);
  return 0;
}
