#include "lab_source.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lab {

namespace {

uint32_t be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | be24(p + 1); }

const uint8_t* tag_data(const FlvTag& t) {
  return reinterpret_cast<const uint8_t*>(t.bytes.data()) + kFlvTagHeaderSize;
}
size_t tag_data_size(const FlvTag& t) { return t.bytes.size() - kFlvTagHeaderSize - kFlvPrevSizeSize; }

constexpr uint8_t kCodecAvc = 7;      // FLV VideoTagHeader CodecID
constexpr uint8_t kFormatAac = 10;    // FLV AudioTagHeader SoundFormat
constexpr uint8_t kFrameKey = 1;      // FLV VideoTagHeader FrameType
constexpr size_t kGopLimit = 16u << 20;  // a GOP cache larger than this waits for the next key frame

// Reads fd until its end, for at most two seconds.
void drain_pipe(int fd) {
  if (fd < 0) return;
  char buf[65536];
  for (int waited = 0; waited < 2000;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      // Only polls that bring no data count towards the limit, so twenty of them end the loop.
      waited += 100;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
  }
}

}  // namespace

bool FlvTag::is_video_header() const {
  if (type != 9 || tag_data_size(*this) < 2) return false;
  const uint8_t* d = tag_data(*this);
  return (d[0] & 0x0F) == kCodecAvc && d[1] == 0;
}

bool FlvTag::is_audio_header() const {
  if (type != 8 || tag_data_size(*this) < 2) return false;
  const uint8_t* d = tag_data(*this);
  return (d[0] >> 4) == kFormatAac && d[1] == 0;
}

bool FlvTag::is_key_frame() const {
  if (type != 9 || tag_data_size(*this) < 1) return false;
  return (tag_data(*this)[0] >> 4) == kFrameKey && !is_video_header();
}

int FlvReader::feed(const uint8_t* data, size_t size, std::string* header, std::vector<FlvTag>* tags) {
  if (failed_) return -1;
  pending_.append(reinterpret_cast<const char*>(data), size);
  const auto* p = reinterpret_cast<const uint8_t*>(pending_.data());
  size_t at = 0;
  if (!header_done_) {
    if (pending_.size() < kFlvFileHeaderSize) return 0;
    // 'F' 'L' 'V', version, flags, header length 9, previous tag size 0.
    if (memcmp(p, "FLV", 3) != 0 || be32(p + 5) != 9 || be32(p + 9) != 0) {
      failed_ = true;
      return -1;
    }
    header->assign(pending_, 0, kFlvFileHeaderSize);
    header_done_ = true;
    at = kFlvFileHeaderSize;
  }
  while (pending_.size() - at >= kFlvTagHeaderSize) {
    const uint8_t* h = p + at;
    uint8_t type = h[0] & 0x1F;
    uint32_t data_size = be24(h + 1);
    if (type != 8 && type != 9 && type != 18) {
      failed_ = true;
      return -1;
    }
    size_t total = kFlvTagHeaderSize + data_size + kFlvPrevSizeSize;
    if (pending_.size() - at < total) break;
    if (be32(h + total - kFlvPrevSizeSize) != kFlvTagHeaderSize + data_size) {
      failed_ = true;
      return -1;
    }
    FlvTag t;
    t.type = type;
    t.timestamp = be24(h + 4) | (uint32_t{h[7]} << 24);
    t.bytes.assign(pending_, at, total);
    tags->push_back(std::move(t));
    at += total;
  }
  pending_.erase(0, at);
  return 0;
}

void LiveSource::remove_listener(SourceListener* l) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

int LiveSource::start_ffmpeg(event_base* base, const std::string& ffmpeg_path) {
  base_ = base;
  int out[2];
  if (pipe(out) != 0) {
    perror("lumora-lab source: pipe");
    return -1;
  }
  pid_ = fork();
  if (pid_ < 0) {
    perror("lumora-lab source: fork");
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // the lab gone, the stream goes too
    signal(SIGPIPE, SIG_DFL);          // the lab ignores it; ffmpeg should not
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // A test pattern and a tone, one key frame a second, no B-frames.
    execlp(ffmpeg_path.c_str(), ffmpeg_path.c_str(), "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
           "-i", "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
           "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-b:a", "64k", "-f", "flv", "pipe:1", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  fd_ = out[0];
  fcntl(fd_, F_SETFL, O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  pipe_event_ = event_new(base, fd_, EV_READ | EV_PERSIST, on_pipe, this);
  event_add(pipe_event_, nullptr);
  printf("[source] ffmpeg started, pid %d\n", static_cast<int>(pid_));
  return 0;
}

void LiveSource::on_pipe(int fd, short, void* arg) {
  auto* s = static_cast<LiveSource*>(arg);
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      s->take(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    event_del(s->pipe_event_);
    int status = 0;
    if (s->pid_ > 0 && waitpid(s->pid_, &status, 0) == s->pid_) {
      s->pid_ = -1;
      printf("[source] ffmpeg ended, exit status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      fprintf(stderr, "lumora-lab source: ffmpeg ended (exit status %d); the stream stops here\n",
              WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return;
  }
}

int LiveSource::start_pull(event_base* base, const std::string& url) {
  base_ = base;
  url_ = url;
  evhttp_uri* uri = evhttp_uri_parse(url.c_str());
  const char* scheme = uri ? evhttp_uri_get_scheme(uri) : nullptr;
  const char* host = uri ? evhttp_uri_get_host(uri) : nullptr;
  if (!scheme || strcmp(scheme, "http") != 0 || !host) {
    fprintf(stderr, "lumora-lab source: --source needs an http:// URL (got '%s')\n", url.c_str());
    if (uri) evhttp_uri_free(uri);
    return -1;
  }
  pull_host_ = host;
  pull_port_ = evhttp_uri_get_port(uri) > 0 ? evhttp_uri_get_port(uri) : 80;
  const char* path = evhttp_uri_get_path(uri);
  const char* query = evhttp_uri_get_query(uri);
  pull_path_ = path && *path ? path : "/";
  if (query) pull_path_ += std::string("?") + query;
  evhttp_uri_free(uri);
  retry_event_ = evtimer_new(base, on_retry, this);
  return pull();
}

int LiveSource::pull() {
  reader_ = FlvReader();
  broken_ = false;
  pull_conn_ = evhttp_connection_base_new(base_, nullptr, pull_host_.c_str(), static_cast<uint16_t>(pull_port_));
  evhttp_request* req = pull_conn_ ? evhttp_request_new(on_pull_done, this) : nullptr;
  if (!req) {
    fprintf(stderr, "lumora-lab source: cannot pull %s\n", url_.c_str());
    return -1;
  }
  evhttp_request_set_chunked_cb(req, on_pull_body);
  evhttp_add_header(evhttp_request_get_output_headers(req), "Host", pull_host_.c_str());
  if (evhttp_make_request(pull_conn_, req, EVHTTP_REQ_GET, pull_path_.c_str()) != 0) {
    fprintf(stderr, "lumora-lab source: cannot pull %s\n", url_.c_str());
    return -1;
  }
  printf("[source] pulling %s\n", url_.c_str());
  return 0;
}

void LiveSource::on_pull_body(evhttp_request* req, void* arg) {
  auto* s = static_cast<LiveSource*>(arg);
  evbuffer* in = evhttp_request_get_input_buffer(req);
  if (evhttp_request_get_response_code(req) != 200) {
    evbuffer_drain(in, evbuffer_get_length(in));
    return;
  }
  size_t n = evbuffer_get_length(in);
  s->take(evbuffer_pullup(in, static_cast<ev_ssize_t>(n)), n);
  evbuffer_drain(in, n);
}

void LiveSource::on_pull_done(evhttp_request* req, void* arg) {
  auto* s = static_cast<LiveSource*>(arg);
  printf("[source] pull ended (status %d), again in 1 s\n", req ? evhttp_request_get_response_code(req) : 0);
  timeval again{1, 0};
  evtimer_add(s->retry_event_, &again);
}

void LiveSource::on_retry(int, short, void* arg) {
  auto* s = static_cast<LiveSource*>(arg);
  if (s->pull_conn_) evhttp_connection_free(s->pull_conn_);
  s->pull_conn_ = nullptr;
  s->resume_video_ = s->resume_audio_ = true;
  if (s->pull() != 0) {
    timeval again{1, 0};
    evtimer_add(s->retry_event_, &again);
  }
}

void LiveSource::stop() {
  if (pipe_event_) event_free(pipe_event_);
  pipe_event_ = nullptr;
  if (pid_ > 0) {
    // ffmpeg writes its trailer on SIGTERM: read the pipe to its end so that
    // it can, and force the end if it takes too long.
    kill(pid_, SIGTERM);
    drain_pipe(fd_);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    printf("[source] ffmpeg %d stopped\n", static_cast<int>(pid_));
    pid_ = -1;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (retry_event_) event_free(retry_event_);
  retry_event_ = nullptr;
  if (pull_conn_) evhttp_connection_free(pull_conn_);
  pull_conn_ = nullptr;
}

void LiveSource::take(const uint8_t* data, size_t size) {
  std::vector<FlvTag> tags;
  std::string header;
  if (broken_) return;
  if (reader_.feed(data, size, &header, &tags) != 0) {
    // ffmpeg's output is not read any more; a pull is ignored until it
    // ends and starts again.
    printf("[source] the stream is not FLV, ignored until it restarts\n");
    broken_ = true;
    if (pipe_event_) event_del(pipe_event_);
    return;
  }
  if (!header.empty()) file_header_ = header;
  for (const FlvTag& t : tags) take_tag(t);
}

void LiveSource::take_tag(const FlvTag& tag) {
  if (tag.is_script()) {
    script_ = tag.bytes;
    return;
  }
  if (tag.is_video_header()) {
    video_header_ = tag.bytes;
    return;
  }
  if (tag.is_audio_header()) {
    audio_header_ = tag.bytes;
    return;
  }
  if (!ready()) return;
  // A pull that started again repeats the origin's cached GOP: tags that
  // are not newer than the last one of their type are not passed on twice.
  uint32_t& last = tag.type == 9 ? last_video_ : last_audio_;
  bool& resuming = tag.type == 9 ? resume_video_ : resume_audio_;
  if (resuming && tag.timestamp <= last) return;
  resuming = false;
  last = tag.timestamp;
  if (tag.is_key_frame()) {
    if (!announced_) printf("[source] stream ready\n");
    announced_ = true;
    gop_.clear();
    gop_bytes_ = 0;
  }
  if (!gop_.empty() || tag.is_key_frame()) {
    gop_.push_back(tag);
    gop_bytes_ += tag.bytes.size();
    if (gop_bytes_ > kGopLimit) {
      gop_.clear();
      gop_bytes_ = 0;
    }
  }
  std::vector<SourceListener*> now = listeners_;
  for (SourceListener* l : now) l->on_media_tag(tag);
}

int start_source(event_base* base, const SourceOptions& options, LiveSource* source) {
  return options.url.empty() ? source->start_ffmpeg(base, options.ffmpeg) : source->start_pull(base, options.url);
}

}  // namespace lab
