/* A minimal player host of the Lumora SDK in C (C99 + POSIX): starts the
 * SDK, rewrites the stream URL, plays the loopback URL with ffmpeg (as the
 * player) for a few seconds while it prints the play's statistics every
 * second, prints the byte counters and stops the SDK.
 *
 *   lumora-example-c STREAM_URL [SECONDS]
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
  int seconds, rc, status, i;
  if (argc < 2) {
    fprintf(stderr, "usage: %s STREAM_URL [SECONDS]\n", argv[0]);
    return 2;
  }
  seconds = argc > 2 ? atoi(argv[2]) : 5;
  printf("lumora %s\n", lumora_version());

  lumora_init();
  rc = lumora_playurl_rewrite(argv[1], local, sizeof local);
  if (rc != 0) {
    fprintf(stderr, "lumora_playurl_rewrite failed: %d\n", rc);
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
  return status == 0 ? 0 : 1;
}
