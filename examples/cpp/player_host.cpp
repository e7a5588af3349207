// A minimal player host of the Lumora SDK in C++: starts the SDK, rewrites
// the stream URL, plays the loopback URL with ffmpeg (as the player) for a
// few seconds, prints the byte counters and stops the SDK.
//
//   lumora-example-cpp STREAM_URL [SECONDS]
#include <lumora/lumora.h>
#include <lumora/lumora_c.h>  // lumora_get_stats: to see the play end
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// ffmpeg decoding `seconds` of the stream to nothing: its exit status, or
// -1 when it could not run; killed when it takes far longer.
int play_with_ffmpeg(const std::string& url, int seconds) {
  const std::string duration = std::to_string(seconds);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url.c_str(), "-t",
           duration.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 20);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The SDK ends a play when it sees its player gone, on its own thread; the
// play's last bytes reach the counters then.
void wait_for_plays_to_end() {
  for (int i = 0; i < 100; ++i) {
    lumora_stats s;
    s.size = sizeof s;
    if (lumora_get_stats(&s, sizeof s) == 0 && s.plays_alive == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STREAM_URL [SECONDS]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::printf("lumora %s\n", lumora_version());

  Lumora::init();
  char local[2048];
  int rc = Lumora::playurl_rewrite(argv[1], local, sizeof local);
  if (rc != 0) {
    std::fprintf(stderr, "playurl_rewrite failed: %d\n", rc);
    Lumora::release();
    return 1;
  }
  std::printf("local url: %s\n", local);
  std::fflush(stdout);

  int status = play_with_ffmpeg(local, seconds);
  std::printf("player exit: %d\n", status);
  wait_for_plays_to_end();

  unsigned long long cdn = 0, p2p = 0;
  Lumora::get_flux(cdn, p2p);
  std::printf("flux: cdn %llu p2p %llu\n", cdn, p2p);
  Lumora::release();
  return status == 0 ? 0 : 1;
}
