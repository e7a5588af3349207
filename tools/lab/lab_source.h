// The lab's live FLV stream: real H.264 + AAC made in real time by an ffmpeg
// child process (a test pattern and a tone), or pulled from an HTTP-FLV URL,
// cut into the FLV file header, the script tag, the two sequence headers
// and the media tags, and handed to the doubles that serve it (the CDN edge
// and the origin).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct event_base;
struct event;
struct evhttp_connection;
struct evhttp_request;

namespace lab {

constexpr size_t kFlvFileHeaderSize = 13;  // 9-byte header and the first previous-tag-size
constexpr size_t kFlvTagHeaderSize = 11;
constexpr size_t kFlvPrevSizeSize = 4;

// One FLV tag exactly as it lies in the stream: header, data and the
// previous-tag-size that closes it.
struct FlvTag {
  std::string bytes;
  uint8_t type = 0;  // 8 audio, 9 video, 18 script
  uint32_t timestamp = 0;

  // What the tag is for the doubles.
  bool is_script() const { return type == 18; }
  bool is_video_header() const;  // AVC sequence header
  bool is_audio_header() const;  // AAC sequence header
  bool is_key_frame() const;     // video key frame that is not a sequence header
};

// Cuts an FLV byte stream, arriving in pieces of any size, into the 13-byte
// file header and whole tags. Pure: no I/O.
class FlvReader {
 public:
  // Takes the next bytes of the stream; whole tags are appended to *tags
  // and the file header goes to *header once it is complete. 0, or -1 on
  // a framing error (no FLV signature, a tag type other than 8, 9 or 18, a
  // previous-tag-size that does not match the tag); after an error every
  // call returns -1. A tag's 24-bit data size bounds what is buffered.
  int feed(const uint8_t* data, size_t size, std::string* header, std::vector<FlvTag>* tags);

 private:
  std::string pending_;
  bool header_done_ = false;
  bool failed_ = false;
};

// Receives the live stream's media tags (everything after the headers).
class SourceListener {
 public:
  virtual ~SourceListener() = default;
  virtual void on_media_tag(const FlvTag& tag) = 0;
};

// The live stream: one per lab process, shared by every client of the
// double that runs it.
class LiveSource {
 public:
  LiveSource() = default;
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;
  ~LiveSource() { stop(); }

  // Starts ffmpeg (`ffmpeg_path`) writing FLV to a pipe read on `base`.
  // 0, or -1 after a message on stderr.
  int start_ffmpeg(event_base* base, const std::string& ffmpeg_path);
  // Pulls the HTTP-FLV body of `url` (http://A.B.C.D:PORT/...); when the
  // body ends or fails, pulls again a second later. 0, or -1 after a
  // message on stderr.
  int start_pull(event_base* base, const std::string& url);
  // Ends the ffmpeg child by its pid, or the pull.
  void stop();

  // True once the script tag and both sequence headers have arrived.
  bool ready() const { return !script_.empty() && !video_header_.empty() && !audio_header_.empty(); }
  const std::string& file_header() const { return file_header_; }
  const std::string& script_tag() const { return script_; }
  const std::string& video_header() const { return video_header_; }
  const std::string& audio_header() const { return audio_header_; }
  // Media tags from the latest video key frame on (empty before the first).
  const std::vector<FlvTag>& gop() const { return gop_; }

  // Listeners get every media tag from the moment the headers are ready.
  void add_listener(SourceListener* l) { listeners_.push_back(l); }
  void remove_listener(SourceListener* l);

 private:
  static void on_pipe(int fd, short what, void* arg);
  static void on_pull_body(evhttp_request* req, void* arg);
  static void on_pull_done(evhttp_request* req, void* arg);
  static void on_retry(int fd, short what, void* arg);
  int pull();
  void take(const uint8_t* data, size_t size);
  void take_tag(const FlvTag& tag);

  event_base* base_ = nullptr;
  pid_t pid_ = -1;
  int fd_ = -1;
  event* pipe_event_ = nullptr;
  std::string url_, pull_host_, pull_path_;
  int pull_port_ = 0;
  evhttp_connection* pull_conn_ = nullptr;
  event* retry_event_ = nullptr;
  FlvReader reader_;
  bool broken_ = false;     // the stream failed to parse
  bool announced_ = false;  // "stream ready" logged at the first key frame
  std::string file_header_, script_, video_header_, audio_header_;
  std::vector<FlvTag> gop_;
  size_t gop_bytes_ = 0;
  // Last media timestamps passed on, and whether a new pull is still
  // repeating tags already passed on.
  uint32_t last_video_ = 0, last_audio_ = 0;
  bool resume_video_ = false, resume_audio_ = false;
  std::vector<SourceListener*> listeners_;
};

// Source options shared by the doubles: --source URL and --ffmpeg PATH.
struct SourceOptions {
  std::string url;  // empty: run ffmpeg
  std::string ffmpeg = "ffmpeg";
};
// Starts `source` as the options say. 0 or -1.
int start_source(event_base* base, const SourceOptions& options, LiveSource* source);

}  // namespace lab
