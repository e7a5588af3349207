// Four real media players on the SDK's loopback URLs at once, each on a play
// of its own through the one SDK of this process: ffmpeg, mpv, VLC and a
// GStreamer pipeline. Each plays 20 s of the lab's live stream (H.264 at 25
// frames a second) and must show at least 90 % of the frames that its stream
// time holds (and not many more), with no error line of its own.
//
// How each player is made to stop after 20 s of stream and how its frames
// are counted:
//   ffmpeg     `-t 20` to a null output; the last `frame=` and `out_time_us=`
//              of its -progress output.
//   mpv        `--length=20`, null video and audio outputs; the lines of the
//              showinfo filter in its log file (one per frame handed to the
//              video output, with its time).
//   VLC        cvlc with the dummy interface and the command-line one as an
//              extra interface on its standard input: `get_time` every half
//              second, and once it says 21 s, `stats` ("frames displayed")
//              and `quit`. VLC refuses to run as root, so it runs as the
//              unprivileged user `lumora-test` (scripts/setup creates it).
//   GStreamer  gst-launch-1.0 -e -v with `fakesink silent=false`: one
//              "chain" line per decoded frame with its pts; SIGINT (an
//              end-of-stream, thanks to -e) once the pts span 20 s.
// Error lines:
//   ffmpeg     any line on stderr at `-loglevel error`;
//   mpv        log-file lines of level e (error) or f (fatal);
//   VLC        lines with " error: " on stderr, except the two that say at
//              start-up that the global hot-key interface has no display;
//   GStreamer  ERROR lines of its debug log (GST_DEBUG=1) and "ERROR:"
//              messages of gst-launch.
#include <gtest/gtest.h>
#include <pwd.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "e2e/e2e_support.h"
#include "e2e/piped_child.h"

namespace lumora::e2e {
namespace {

constexpr double kFps = 25;
constexpr double kPlaySeconds = 20;
constexpr int kLimitMs = 80000;  // the players' whole run, a guard against a hang
constexpr char kVlcUser[] = "lumora-test";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool on_path(const std::string& program) {
  const char* path = getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A directory for the players' files, removed with what is in it.
struct ScratchDir {
  ScratchDir() : path("/tmp/lumora-players-" + std::to_string(getpid())) {
    std::filesystem::remove_all(path);
    mkdir(path.c_str(), 0755);
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  const std::string path;
};

// What a player showed: frames, the stream time they span, its error lines.
struct PlayResult {
  long frames = 0;
  double seconds = 0;
  double resolution = 0;  // how much more stream time `seconds` may stand for
  std::vector<std::string> errors;
};

// One player: how it is started, driven to its end, and read.
class Player {
 public:
  Player(std::string n, std::string prog) : name(std::move(n)), program(std::move(prog)) {}
  virtual ~Player() = default;
  virtual bool start(const std::string& url, const std::string& dir) = 0;
  // Called every few milliseconds while the player runs.
  virtual void drive() {}
  virtual PlayResult result() const = 0;

  const std::string name, program;
  PipedChild proc;
  std::string why_not_started;
};

class FfmpegPlayer : public Player {
 public:
  FfmpegPlayer() : Player("ffmpeg", "ffmpeg") {}
  bool start(const std::string& url, const std::string&) override {
    return proc.start({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-progress", "pipe:1", "-i", url,
                       "-map", "0", "-t", std::to_string(static_cast<int>(kPlaySeconds)), "-fps_mode", "passthrough",
                       "-f", "null", "-"},
                      {});
  }
  PlayResult result() const override {
    PlayResult r;
    r.frames = frames_decoded(proc.out());
    size_t at = proc.out().rfind("\nout_time_us=");
    if (at != std::string::npos) r.seconds = atof(proc.out().c_str() + at + 13) / 1e6;
    r.errors = lines_of(proc.err());
    return r;
  }
};

class MpvPlayer : public Player {
 public:
  MpvPlayer() : Player("mpv", "mpv") {}
  bool start(const std::string& url, const std::string& dir) override {
    log_ = dir + "/mpv.log";
    return proc.start({"mpv", "--no-config", "--no-terminal", "--ytdl=no", "--vo=null", "--ao=null",
                       "--length=" + std::to_string(static_cast<int>(kPlaySeconds)), "--vf=lavfi=[showinfo]",
                       "--log-file=" + log_, url},
                      {});
  }
  PlayResult result() const override {
    PlayResult r;
    std::ifstream in(log_);
    std::string line;
    double first = -1, last = -1;
    while (std::getline(in, line)) {
      // "[   1.234][v][ffmpeg] Parsed_showinfo_0: n:  12 pts:480000 pts_time:0.48 ..."
      size_t n = line.find("Parsed_showinfo_0: n:"), t = line.find(" pts_time:");
      if (n != std::string::npos && t != std::string::npos) {
        ++r.frames;
        last = atof(line.c_str() + t + 10);
        if (first < 0) first = last;
      }
      if (line.find("][e][") != std::string::npos || line.find("][f][") != std::string::npos) r.errors.push_back(line);
    }
    if (first >= 0) r.seconds = last - first;
    return r;
  }

 private:
  std::string log_;
};

class VlcPlayer : public Player {
 public:
  VlcPlayer() : Player("VLC", "cvlc") {}
  bool start(const std::string& url, const std::string& dir) override {
    uid_t uid = 0;
    gid_t gid = 0;
    if (geteuid() == 0) {
      passwd* pw = getpwnam(kVlcUser);
      if (!pw) {
        why_not_started = std::string("no user ") + kVlcUser + " to run VLC as (it refuses root); scripts/setup creates it";
        return false;
      }
      uid = pw->pw_uid;
      gid = pw->pw_gid;
    }
    // VLC keeps its settings and caches under a home of its own, not root's.
    std::string home = dir + "/vlc-home";
    mkdir(home.c_str(), 0700);
    if (uid != 0 && chown(home.c_str(), uid, gid) != 0) {
      why_not_started = "cannot give " + home + " to " + kVlcUser;
      return false;
    }
    return proc.start({"cvlc", "--extraintf=luacli", "--no-dbus", "--vout=dummy", "--aout=dummy",
                       "--no-drop-late-frames", "--no-skip-frames", url},
                      {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
                       "XDG_DATA_HOME=" + home + "/.local/share", "XDG_RUNTIME_DIR=" + home},
                      uid, gid);
  }
  // Asks for the position every half second; at 21 s (the position is in
  // whole seconds, so 20 s of stream are surely behind) for the statistics,
  // then ends VLC.
  void drive() override {
    const std::string& out = proc.out();
    if (!asked_stats_) {
      // Whole lines only: the prompt "> " comes before the answer does.
      for (size_t eol; (eol = out.find('\n', seen_)) != std::string::npos; seen_ = eol + 1) {
        const char* line = out.c_str() + seen_;
        char* end = nullptr;
        long t = strtol(line + 2, &end, 10);
        if (out.compare(seen_, 2, "> ") == 0 && end != line + 2 && (*end == '\n' || *end == '\r')) position_ = t;
      }
      if (position_ >= kPlaySeconds + 1) {
        proc.write_line("stats");
        asked_stats_ = true;
      } else if (ms_since(last_ask_) >= 500) {
        proc.write_line("get_time");
        last_ask_ = Steady::now();
      }
    } else if (!quit_ && out.find("end of statistical info") != std::string::npos) {
      proc.write_line("quit");
      quit_ = true;
    }
  }
  PlayResult result() const override {
    PlayResult r;
    size_t at = proc.out().find("frames displayed :");
    if (at != std::string::npos) r.frames = atol(proc.out().c_str() + at + 18);
    r.seconds = static_cast<double>(position_);
    r.resolution = 1;  // whole seconds
    for (const std::string& line : lines_of(proc.err())) {
      bool start_up = line.find("main interface error: no suitable interface module") != std::string::npos ||
                      line.find("interface \"globalhotkeys,none\" initialization failed") != std::string::npos;
      if (line.find(" error: ") != std::string::npos && !start_up) r.errors.push_back(line);
    }
    return r;
  }

 private:
  size_t seen_ = 0;
  long position_ = 0;
  bool asked_stats_ = false, quit_ = false;
  Steady::time_point last_ask_ = Steady::now();
};

class GstPlayer : public Player {
 public:
  GstPlayer() : Player("GStreamer", "gst-launch-1.0") {}
  bool start(const std::string& url, const std::string&) override {
    return proc.start({"gst-launch-1.0", "-e", "-v", "souphttpsrc", "location=" + url, "!", "flvdemux", "!",
                       "h264parse", "!", "avdec_h264", "!", "fakesink", "silent=false"},
                      {"GST_DEBUG=1", "GST_DEBUG_NO_COLOR=1"});
  }
  // An end of stream once the frames span 20 s.
  void drive() override {
    if (!interrupted_ && span().seconds >= kPlaySeconds) {
      proc.signal(SIGINT);
      interrupted_ = true;
    }
  }
  PlayResult result() const override {
    PlayResult r = span();
    for (const std::string& text : {proc.out(), proc.err()})
      for (const std::string& line : lines_of(text))
        if (line.rfind("ERROR", 0) == 0 || line.find(" ERROR ") != std::string::npos) r.errors.push_back(line);
    return r;
  }

 private:
  // "... last-message = chain ... pts: 0:03:25.023000000, duration: ..."
  PlayResult span() const {
    PlayResult r;
    double first = -1, last = -1;
    const std::string& out = proc.out();
    for (size_t at = out.find("last-message = chain"); at != std::string::npos;
         at = out.find("last-message = chain", at + 1)) {
      size_t p = out.find(" pts: ", at), eol = out.find('\n', at);
      if (p == std::string::npos || eol == std::string::npos || p > eol) continue;
      int h = 0, m = 0;
      double s = 0;
      if (sscanf(out.c_str() + p + 6, "%d:%d:%lf", &h, &m, &s) != 3) continue;
      ++r.frames;
      last = h * 3600.0 + m * 60.0 + s;
      if (first < 0) first = last;
    }
    if (first >= 0) r.seconds = last - first;
    return r;
  }
  bool interrupted_ = false;
};

TEST(E2ePlayers, FourPlayersPlayTwentySecondsAtOnce) {
  signal(SIGPIPE, SIG_IGN);  // a player that ended closes its standard input
  E2eLab lab;
  lab.start({});
  ASSERT_TRUE(lab.failed.empty()) << "lab double failed: " << lab.failed[0];
  ScratchDir dir;  // outlives the players

  std::vector<std::unique_ptr<Player>> players;
  players.push_back(std::make_unique<FfmpegPlayer>());
  players.push_back(std::make_unique<MpvPlayer>());
  players.push_back(std::make_unique<VlcPlayer>());
  players.push_back(std::make_unique<GstPlayer>());
  std::vector<Player*> running;
  for (auto& p : players) {
    if (!on_path(p->program)) {
      ADD_FAILURE() << p->name << ": " << p->program << " is not installed (scripts/setup installs it)";
      continue;
    }
    // A play of its own for each player: the stream name is the player's.
    std::string url = lab.local_url(lab.stream_url(p->program));
    ASSERT_NE(url, "");
    if (!p->start(url, dir.path)) {
      ADD_FAILURE() << p->name << " did not start: " << p->why_not_started;
      continue;
    }
    running.push_back(p.get());
  }

  auto t0 = Steady::now();
  size_t ended = 0;
  while (ended < running.size() && ms_since(t0) < kLimitMs) {
    ended = 0;
    for (Player* p : running) {
      if (p->proc.check())
        p->drive();
      else
        ++ended;
    }
    usleep(50000);
  }

  for (Player* p : running) {
    SCOPED_TRACE(p->name);
    bool ran_on = p->proc.check();
    p->proc.kill_now();
    EXPECT_FALSE(ran_on) << "did not end within " << kLimitMs / 1000 << " s";
    PlayResult r = p->result();
    EXPECT_EQ(p->proc.status(), 0) << p->proc.err();
    EXPECT_TRUE(r.errors.empty()) << r.errors.size() << " error lines, the first: " << r.errors[0];
    EXPECT_GE(r.seconds, kPlaySeconds - 0.5) << "stream time played; its output:\n" << p->proc.out().substr(0, 4000);
    // At least 90 % of the frames of the stream time played, and not more
    // than it holds (a frame of slack for where the count starts and ends).
    EXPECT_GE(r.frames, static_cast<long>(0.9 * kFps * r.seconds)) << "frames over " << r.seconds << " s";
    EXPECT_LE(r.frames, std::lround(kFps * (r.seconds + r.resolution)) + 2) << "frames over " << r.seconds << " s";
    printf("%-9s %ld frames over %.2f s of stream\n", p->name.c_str(), r.frames, r.seconds);
  }
  // Every player had a play of its own from the edge.
  EXPECT_EQ(lab.log.count("enter single phase.\n"), static_cast<int>(running.size()));
  EXPECT_EQ(lab.edge.count("response 200 to"), static_cast<int>(running.size()));
}

}  // namespace
}  // namespace lumora::e2e
