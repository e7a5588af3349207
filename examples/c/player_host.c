/* A minimal player host of the Lumora SDK in C (C99 + POSIX): checks the
 * library's version against the headers', sets the options given, the log
 * callback and the event callback, starts the SDK, rewrites the stream URL,
 * plays the loopback URL with ffmpeg (as the player) for a few seconds while
 * it prints the play's statistics every second and the events as they
 * come, prints the byte counters and stops the SDK.
 *
 *   lumora-example-c [-o NAME=VALUE]... [-m LOG_MASK] [-L LOG_FILE] STREAM_URL [SECONDS]
 *
 * -o sets an SDK option before the start (docs/integration.md lists them);
 * -m the levels of the SDK's log (an OR of 1 debug, 2 state, 4 error,
 * 8 more detail; 0 by default), whose lines go to standard error with a
 * prefix, or to LOG_FILE with -L.
 */
#define _POSIX_C_SOURCE 200809L

#include <lumora/lumora_c.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* const phase_names[] = {"none", "single", "multi test", "multi", "flv"};
static const char* const source_names[] = {"none", "edge", "origin", "peers"};
static const char* const error_names[] = {"none", "edge", "peers"};

static const char* name_of(const char* const* names, int count, int32_t value) {
  return value >= 0 && value < count ? names[value] : "?";
}

static const char* level_name(int level) {
  switch (level) {
    case LUMORA_LOG_DEBUG: return "debug";
    case LUMORA_LOG_STATE: return "state";
    case LUMORA_LOG_ERROR: return "error";
    case LUMORA_LOG_DEBUG1: return "debug1";
    default: return "?";
  }
}

/* One SDK log line, on whichever thread logs: `user` is the FILE. */
static void on_log(int level, const char* line, void* user) {
  fprintf((FILE*)user, "[lumora %s] %s\n", level_name(level), line);
}

static const char* text_of(const char* s) { return s ? s : ""; }

/* One event, on the SDK's worker thread (the streams wait meanwhile). */
static void on_event(const struct lumora_event* e, void* user) {
  (void)user;
  printf("event play %llu: ", (unsigned long long)e->play_id);
  switch (e->type) {
    case LUMORA_EVENT_PLAY_STARTED:
      printf("started %s\n", text_of(e->url));
      break;
    case LUMORA_EVENT_PHASE_CHANGED:
      printf("phase %s -> %s (%s)\n", name_of(phase_names, 5, e->from_phase), name_of(phase_names, 5, e->to_phase),
             text_of(e->reason));
      break;
    case LUMORA_EVENT_SOURCE_FAILED:
      printf("source %s failed (%s)\n", name_of(source_names, 4, e->source), text_of(e->reason));
      break;
    case LUMORA_EVENT_PEER_CONNECTED:
      printf("peer %s %s connected\n", text_of(e->peer_type), text_of(e->peer_id));
      break;
    case LUMORA_EVENT_PEER_DROPPED:
      printf("peer %s %s dropped (%s)\n", text_of(e->peer_type), text_of(e->peer_id), text_of(e->reason));
      break;
    case LUMORA_EVENT_PLAY_ENDED:
      printf("ended (%s)", text_of(e->reason));
      if (e->stats)
        printf(": cdn %llu p2p %llu sent %llu", (unsigned long long)e->stats->cdn_bytes,
               (unsigned long long)e->stats->p2p_bytes, (unsigned long long)e->stats->player_bytes);
      printf("\n");
      break;
    default:
      printf("event %d\n", (int)e->type);
      break;
  }
  fflush(stdout);
}

/* The library must be of the headers' major version; another minor or
 * patch release works (the structs only grow at their end). */
static int check_version(void) {
  const char* lib = lumora_version();
  if (atoi(lib) != LUMORA_VERSION_MAJOR) {
    fprintf(stderr, "liblumora is version %s, these headers are %s: another major version\n", lib,
            LUMORA_VERSION_STRING);
    return -1;
  }
  if (strcmp(lib, LUMORA_VERSION_STRING) != 0)
    fprintf(stderr, "note: liblumora is version %s, built against headers %s\n", lib, LUMORA_VERSION_STRING);
  return 0;
}

static void usage(const char* self) {
  fprintf(stderr, "usage: %s [-o NAME=VALUE]... [-m LOG_MASK] [-L LOG_FILE] STREAM_URL [SECONDS]\n", self);
}

static void sleep_ms(long ms) {
  struct timespec t;
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&t, NULL);
}

static int get_stats(struct lumora_stats* s) {
  s->size = sizeof *s;
  return lumora_get_stats(s, sizeof *s);
}

/* One line per play the SDK lists. */
static void print_plays(void) {
  static struct lumora_stats s; /* about 18 KB: not on the stack */
  uint32_t i;
  if (get_stats(&s) != 0) return;
  for (i = 0; i < s.play_count; ++i) {
    const struct lumora_play_stats* p = &s.plays[i];
    printf("play %llu: phase %s source %s cdn %llu p2p %llu sent %llu fps %.1f peers %u/%u last error %s\n",
           (unsigned long long)p->id, name_of(phase_names, 5, p->phase), name_of(source_names, 4, p->source),
           (unsigned long long)p->cdn_bytes, (unsigned long long)p->p2p_bytes,
           (unsigned long long)p->player_bytes, p->fps, (unsigned)p->peers_in_test, (unsigned)p->peers_in_use,
           name_of(error_names, 3, p->last_error));
  }
  fflush(stdout);
}

/* ffmpeg decoding `seconds` of the stream to nothing: its exit status, or
 * -1 when it could not run; killed when it takes far longer. */
static int play_with_ffmpeg(const char* url, int seconds) {
  char duration[16];
  int status = 0;
  long waited = 0;
  pid_t pid;
  snprintf(duration, sizeof duration, "%d", seconds);
  pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url, "-t", duration, "-f",
           "null", "-", (char*)NULL);
    _exit(127);
  }
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (waited > (seconds + 20) * 1000L) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    if (waited % 1000 == 0) print_plays();
    sleep_ms(50);
    waited += 50;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char** argv) {
  char local[2048];
  uint64_t cdn = 0, p2p = 0;
  int seconds, rc, status, i, opt;
  FILE* log = stderr;
  while ((opt = getopt(argc, argv, "o:m:L:")) != -1) {
    switch (opt) {
      case 'o': {
        char* eq = strchr(optarg, '=');
        if (!eq) {
          fprintf(stderr, "-o wants NAME=VALUE, not '%s'\n", optarg);
          return 2;
        }
        *eq = '\0';
        rc = lumora_set_option(optarg, eq + 1);
        if (rc != LUMORA_OK) {
          fprintf(stderr, "option %s=%s: %s (%d)\n", optarg, eq + 1, lumora_strerror(rc), rc);
          return 2;
        }
        break;
      }
      case 'm':
        rc = lumora_set_log_mask((unsigned)strtoul(optarg, NULL, 0));
        if (rc != LUMORA_OK) {
          fprintf(stderr, "log mask %s: %s (%d)\n", optarg, lumora_strerror(rc), rc);
          return 2;
        }
        break;
      case 'L':
        if (log != stderr) fclose(log);
        log = fopen(optarg, "a");
        if (!log) {
          perror(optarg);
          return 2;
        }
        setvbuf(log, NULL, _IOLBF, 0);
        break;
      default:
        usage(argv[0]);
        return 2;
    }
  }
  if (optind >= argc) {
    usage(argv[0]);
    return 2;
  }
  seconds = optind + 1 < argc ? atoi(argv[optind + 1]) : 5;
  printf("lumora %s\n", lumora_version());
  if (check_version() != 0) return 1;

  lumora_set_log_callback(on_log, log);
  lumora_set_event_callback(on_event, NULL);
  rc = lumora_init_ex();
  if (rc != LUMORA_OK) {
    fprintf(stderr, "lumora_init_ex failed: %s (%d)\n", lumora_strerror(rc), rc);
    return 1;
  }
  rc = lumora_playurl_rewrite(argv[optind], local, sizeof local);
  if (rc != LUMORA_OK) {
    fprintf(stderr, "lumora_playurl_rewrite failed: %s (%d)\n", lumora_strerror(rc), rc);
    lumora_release();
    return 1;
  }
  printf("local url: %s\n", local);
  fflush(stdout);

  status = play_with_ffmpeg(local, seconds);
  printf("player exit: %d\n", status);
  /* The SDK ends the play when it sees the player gone, on its own thread;
   * the play's last bytes reach the counters then. */
  for (i = 0; i < 100; ++i) {
    static struct lumora_stats s;
    if (get_stats(&s) == 0 && s.plays_alive == 0) break;
    sleep_ms(50);
  }
  lumora_get_flux(&cdn, &p2p);
  printf("flux: cdn %llu p2p %llu\n", (unsigned long long)cdn, (unsigned long long)p2p);
  lumora_release();
  /* The SDK's worker outlives main(): no callback may run into a closed
   * file or a process that is ending. The mask first, or the last lines
   * would go to standard output. */
  lumora_set_event_callback(NULL, NULL);
  lumora_set_log_mask(0);
  lumora_set_log_callback(NULL, NULL);
  if (log != stderr) fclose(log);
  return status == 0 ? 0 : 1;
}
