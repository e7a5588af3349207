// The origin source: one GET of the stream URL through the HTTP client.
// The body goes to the sink as it arrives, less the origin's own 13-byte
// file header; a failed or ended pull ends the source.
#include "session/origin_source.h"

#include <utility>

#include "http/http_request.h"
#include "sdk/event.h"
#include "sdk/log.h"
#include "sdk/worker_loop.h"

namespace lumora {

namespace {

class Origin final : public OriginSource, private HttpListener {
 public:
  explicit Origin(SourceSink& sink) : OriginSource(sink) { timer_init(&start_timer_, this, on_start_timer); }
  ~Origin() override { close(); }

  // The GET is made now and started at the loop's next turn, so that even
  // an answer known at once reaches the sink from the loop.
  bool begin(const std::string& url) {
    request_ = HttpRequest::create(url, HTTP_GET, *this, std::string(), header_map(), kNoBodyCap);
    if (!request_) return false;
    timer_start(global_loop(), &start_timer_, 0);
    return true;
  }

  void close() override {
    if (closed()) return;
    mark_closed();
    timer_stop(global_loop(), &start_timer_);
    if (request_) request_->close();
  }

 private:
  static int on_start_timer(lm_loop*, lm_timer* t, int) {
    auto* self = static_cast<Origin*>(t->user_data);
    if (!self->closed()) self->request_->start();
    return 0;
  }

  int on_response_head(HttpRequest& r, int result) override {
    if (result != 0) return HttpListener::on_response_head(r, result);
    if (r.status() != 200 && r.status() != 206) {
      log_error("http response code %d.\n", r.status());
      log_debug("http pull flv stream failed.\n");
      return -1;
    }
    sink().on_source_ready(*this);
    return 0;
  }

  int on_body(HttpRequest& r, const uint8_t* data, size_t size, int result) override {
    if (result != 0) return HttpListener::on_body(r, data, size, result);
    // Counted before the origin's file header is dropped.
    sink().on_source_traffic(*this, size, TrafficFrom::cdn);
    if (closed()) return -1;
    size_t drop = size < skip_ ? size : skip_;
    skip_ -= drop;
    if (size > drop) sink().on_source_bytes(*this, data + drop, size - drop);
    return closed() ? -1 : 0;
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
    sink().on_source_end(*this, result == 0 ? 0 : -1);
  }

  std::unique_ptr<HttpRequest> request_;
  lm_timer start_timer_;
  size_t skip_ = kFlvSkipBytes;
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
