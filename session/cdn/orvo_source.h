// OrvoSource: pulls one live stream from a CDN edge over one TCP connection
// to port 3105: resolve the edge host, connect, send the request package,
// read the response, then hand on what each chunk means: the stream-data
// chunks to the sink, the header tags, the key position and the change of
// source to the controller as typed events (EdgeEvents). Once the request is
// sent, a whole package is due within the receive time-out: bytes that
// trickle in without completing one are a stall like silence. It never
// retries: a failure is logged with its step, the source closes, and the sink
// hears on_source_end once, with how it ended. The controller stops it with
// close().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/url.h"
#include "sdk/connection.h"
#include "session/cdn/orvo_wire.h"
#include "session/source/chunk.h"
#include "session/source/play_source.h"
#include "session/source/progress_watchdog.h"

namespace lumora {

class OrvoSource;

// The header tags an edge sends outside the tag stream.
enum class EdgeHeader { kMetadata, kVideo, kAudio };

// What a change of source announces: the stream's source id and the chunk
// layout (pieces per chunk, bytes per piece) of the stream data from here on.
struct EdgeSourceInfo {
  std::string uid;
  int ppc = kDefaultPpc;
  int psize = kDefaultPsize;
};

// What the edge's chunks mean, for the controller. Like the sink's calls,
// any of these may end the play (the source then is closed).
class EdgeEvents {
 public:
  virtual ~EdgeEvents() = default;
  // One header tag: exactly one well-framed FLV tag at tag[0, size), which
  // the controller may change in place (its timestamp), valid for the call.
  // `chunk_length` is the whole chunk's (the metadata chunk carries the FLV
  // file header in front of its tag).
  virtual void on_edge_header(OrvoSource& source, EdgeHeader kind, uint8_t* tag, uint32_t size,
                              uint32_t chunk_length) = 0;
  // The stream position of the next key frame: its chunk and its offset in
  // that chunk's stream bytes.
  virtual void on_edge_key_position(OrvoSource& source, uint32_t chunk_id, uint32_t offset) = 0;
  // A change of source; the layout holds for the chunks that follow.
  virtual void on_edge_source(OrvoSource& source, const EdgeSourceInfo& info) = 0;
};

// Exchange states.
enum : int {
  kOrvoStateSending = 0,    // sending the request
  kOrvoStateWaiting = 1,    // request sent, waiting for the response
  kOrvoStateStreaming = 2,  // response received, chunks flow
};

class OrvoSource : public PlaySource, private ProgressWatchdog::Owner {
 public:
  struct Options {
    uint32_t need_chunk_id = 0;  // 0: the edge chooses where to start
    int server_port = kOrvoPort;
    // The chunk layout until a change of source says otherwise.
    int ppc = kDefaultPpc;
    int psize = kDefaultPsize;
  };

  // Parses the stream URL ("http://" or "https://" with a host, an app and
  // a stream segment) and checks the request fits; null (logged) when
  // either fails or memory runs out. The resolve starts at the loop's next
  // turn: no sink or event call comes from inside start.
  static std::unique_ptr<OrvoSource> start(const std::string& stream_url, const Options& options,
                                           SourceSink& sink, EdgeEvents& events);
  ~OrvoSource() override;

  Kind kind() const override { return Kind::kOrvo; }
  // Stops and frees the connection ("orvo session close."). Idempotent.
  void close() override;

  // From the stream URL.
  const std::string& url() const { return url_; }
  const ParsedUrl& url_parts() const { return parts_; }
  const OrvoStreamPath& stream_path() const { return stream_path_; }

  const std::string& server_address() const { return server_address_; }  // dotted IPv4, once resolved
  int server_port() const { return options_.server_port; }
  int exchange_state() const { return exchange_state_; }
  // Each step's milliseconds, once the step has ended.
  uint64_t resolve_ms() const { return resolve_ms_; }
  uint64_t connect_ms() const { return connect_ms_; }
  uint64_t response_ms() const { return response_ms_; }
  uint32_t last_chunk_id() const { return last_chunk_id_; }  // of the last stream-data chunk
  // The chunk layout in force.
  int ppc() const { return options_.ppc; }
  int psize() const { return options_.psize; }

 private:
  // What handling a package left to do besides going on (0).
  enum : int {
    kReport = -1,   // a failure still to be logged by exchange state
    kQuiet = -2,    // a failure logged already (or needing no line of its own)
    kStopped = -3,  // the controller closed the source between packages
  };

  OrvoSource(SourceSink& sink, EdgeEvents& events, const Options& options);

  static int on_kick(Loop*, Timer* t, int);
  static void on_resolved(void* requester, int result, uint32_t address);
  static void on_connected(Connection* c, int result);
  static int on_read_event(Loop*, IoWatcher* w, int);
  static int on_write_event(Loop*, IoWatcher* w, int);
  static int on_recv_timeout(Loop*, Timer* t, int);
  static int on_send_timeout(Loop*, Timer* t, int);

  void resolve_host();
  void resolved(bool ok, uint32_t address);
  void connected(int result);
  void readable();
  void writable();
  // Logs the failed step by where the exchange stood.
  void log_by_state();
  // ProgressWatchdog::Owner: no whole package within the receive time-out.
  void on_no_progress(ProgressWatchdog&) override;
  // The end of every failed pull: close, the trace of where it failed, and
  // the one report to the sink.
  void fail(SourceEnd end, int line);
  // A package handler's failure: `end` for the report, `result` kReport or
  // kQuiet.
  int failure(SourceEnd end, int result) {
    end_ = end;
    return result;
  }

  int take_received(const uint8_t* data, size_t size);
  int cut_packages(const uint8_t* data, size_t size, size_t* consumed);
  int handle_package(const OrvoPackage& p);
  int on_response_package(const OrvoPackage& p);
  int on_chunk_package(const OrvoPackage& p);
  // The chunk types: the events they make, or the stream data to the sink.
  int on_header_chunk(const OrvoChunkView& c);
  int on_key_position_chunk(const OrvoChunkView& c);
  int on_stream_chunk(const OrvoChunkView& c);
  int on_change_source_chunk(const OrvoChunkView& c);
  void check_continuity(uint32_t chunk_id);

  EdgeEvents& events_;
  Options options_;
  std::string url_;
  ParsedUrl parts_;
  OrvoStreamPath stream_path_;
  std::unique_ptr<Connection> connection_;
  Timer kick_;
  bool resolving_ = false;  // a resolve is in flight
  SourceEnd end_ = SourceEnd::kBadData;  // what a package handler's failure was

  std::string server_address_;
  int exchange_state_ = kOrvoStateSending;
  // Each holds its step's start moment (now_ms) until the step ends, then
  // the elapsed milliseconds.
  uint64_t resolve_ms_ = 0;
  uint64_t connect_ms_ = 0;
  uint64_t response_ms_ = 0;
  uint32_t last_chunk_id_ = 0;  // 0 before the first
  ProgressWatchdog watchdog_{*this};
};

}  // namespace lumora
