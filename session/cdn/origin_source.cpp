// The origin source: one GET of the stream URL through the HTTP client.
// The body goes to the sink as it arrives, less the origin's own 13-byte
// file header; a failed or ended pull ends the source, and so does a body
// that completes no tag within the receive time-out.
#include "session/cdn/origin_source.h"

#include <utility>

#include "http/http_request.h"
#include "sdk/byte_io.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"
#include "session/source/flv_tag_parser.h"
#include "session/source/progress_watchdog.h"

namespace lumora {

namespace {

// Where the tags of an FLV tag stream end, from their sizes alone: a tag is
// its 11-byte header, the data size that header gives (bytes 1 to 3) and
// the 4-byte previous-tag-size. The controller's parser checks the tags;
// this only tells when one is whole.
class TagBoundaries {
 public:
  // The tags that data[0, size) completes.
  size_t feed(const uint8_t* data, size_t size) {
    size_t completed = 0;
    while (size > 0) {
      if (have_ < kSizeEnd) {
        size_field_[have_++] = *data++;
        --size;
        if (have_ == kSizeEnd)
          rest_ = uint64_t{FlvTagParser::kFramingSize} - kSizeEnd + read_u24_be(size_field_ + 1);
        continue;
      }
      size_t take = rest_ < size ? static_cast<size_t>(rest_) : size;
      rest_ -= take;
      data += take;
      size -= take;
      if (rest_ == 0) {
        ++completed;
        have_ = 0;
      }
    }
    return completed;
  }
  // Part of a tag has arrived.
  bool inside() const { return have_ > 0; }

 private:
  static constexpr uint32_t kSizeEnd = 4;  // the type byte and the 3-byte data size
  uint8_t size_field_[kSizeEnd] = {};
  uint32_t have_ = 0;  // header bytes seen of the tag in progress, up to kSizeEnd
  uint64_t rest_ = 0;  // bytes of it still to come once its size is known
};

class Origin final : public OriginSource, private HttpListener, private ProgressWatchdog::Owner {
 public:
  explicit Origin(SourceSink& sink) : OriginSource(sink) { timer_init(&start_timer_, this, on_start_timer); }
  ~Origin() override { close(); }

  // The GET is made now and started at the loop's next turn, so that even
  // an answer known at once reaches the sink from the loop.
  bool begin(const std::string& url) {
    request_ = HttpRequest::create(url, kHttpGet, *this, std::string(), HeaderMap(), kNoBodyCap);
    if (!request_) return false;
    timer_start(global_loop(), &start_timer_, 0);
    return true;
  }

  void close() override {
    if (closed()) return;
    mark_closed();
    timer_stop(global_loop(), &start_timer_);
    watchdog_.disarm();
    if (request_) request_->close();
  }

 private:
  static int on_start_timer(Loop*, Timer* t, int) {
    auto* self = static_cast<Origin*>(t->user_data);
    if (!self->closed()) self->request_->start();
    return 0;
  }

  // Each step names what a failure from here on is, for the end report.
  int on_resolve(HttpRequest& r, int result) override {
    if (result == 0) end_ = SourceEnd::kConnectFailed;
    return HttpListener::on_resolve(r, result);
  }
  int on_connect(HttpRequest& r, int result) override {
    if (result == 0) end_ = SourceEnd::kConnectionLost;
    return HttpListener::on_connect(r, result);
  }

  int on_response_head(HttpRequest& r, int result) override {
    if (result != 0) return HttpListener::on_response_head(r, result);
    if (r.status() != 200 && r.status() != 206) {
      log_error("http response code %d.\n", r.status());
      log_debug("http pull flv stream failed.\n");
      end_ = SourceEnd::kRefused;
      return -1;
    }
    // From the head on, a whole tag is due within the receive time-out.
    watchdog_.arm(timeout_ms());
    sink().on_source_ready(*this);
    return 0;
  }

  int on_body(HttpRequest& r, const uint8_t* data, size_t size, int result) override {
    if (result != 0) return HttpListener::on_body(r, data, size, result);
    // Counted before the origin's file header is dropped.
    sink().on_source_traffic(*this, size, TrafficFrom::kCdn);
    if (closed()) return -1;
    size_t drop = size < skip_ ? size : skip_;
    skip_ -= drop;
    if (size == drop) return 0;
    if (tags_.feed(data + drop, size - drop) > 0) watchdog_.progress();
    sink().on_source_bytes(*this, data + drop, size - drop);
    return closed() ? -1 : 0;
  }

  static int timeout_ms() { return config().http_recv_timeout * 1000; }

  // Bytes came, but no whole tag: the origin trickles, and the pull fails.
  // With nothing since the last tag (or since the head) the origin is
  // silent, which the request's receive time-out reports as ever; the
  // watchdog stays armed behind it.
  void on_no_progress(ProgressWatchdog& watchdog) override {
    bool within_header = skip_ > 0 && skip_ < static_cast<size_t>(kFlvFileHeaderSize);
    if (!within_header && !tags_.inside()) {
      watchdog.arm(timeout_ms());
      return;
    }
    log_debug("http flv no progress in %d s, url=[%s].\n", config().http_recv_timeout, request_->url().c_str());
    log_debug("http pull flv stream failed.\n");
    close();
    sink().on_source_end(*this, SourceEnd::kStalled);
  }

  // One receive has been worked through: what it produced goes out at once.
  int on_received(HttpRequest&) override {
    sink().on_source_batch_end(*this);
    return closed() ? -1 : 0;
  }

  void on_error(HttpRequest&) override { log_debug("http pull flv stream failed.\n"); }

  // The origin ended its response (or went silent past the receive
  // time-out with a body of unknown length), or the pull failed: nothing
  // more can come for this play.
  void on_end(HttpRequest& r, int result) override {
    if (closed()) return;
    if (result == 0) log_debug("http flv stream ended, url=[%s].\n", r.url().c_str());
    close();
    sink().on_source_end(*this, result == 0 ? SourceEnd::kEnded : end_);
  }

  std::unique_ptr<HttpRequest> request_;
  Timer start_timer_;
  size_t skip_ = kFlvFileHeaderSize;
  SourceEnd end_ = SourceEnd::kResolveFailed;  // what a failure now would be
  TagBoundaries tags_;
  ProgressWatchdog watchdog_{*this};
};

}  // namespace

std::unique_ptr<OriginSource> OriginSource::start(const std::string& stream_url, SourceSink& sink) {
  auto source = try_make<Origin>(sink);
  if (!source || !source->begin(stream_url)) {
    log_debug("http pull flv stream failed.\n");
    return nullptr;
  }
  return source;
}

}  // namespace lumora
