// The origin source of the flv phase: one HTTP GET of the stream URL whose
// body, the origin's FLV stream, is handed to the sink as tag-stream bytes.
// The origin's own FLV file header and first previous-tag-size (13 bytes)
// are dropped here: the controller writes its own.
#pragma once

#include <memory>
#include <string>

#include "session/source/play_source.h"

namespace lumora {

class OriginSource : public PlaySource {
 public:
  // Starts the GET; null when it could not start (logged "http pull flv
  // stream failed."). A failure after the start comes through
  // on_source_end, from the loop.
  static std::unique_ptr<OriginSource> start(const std::string& stream_url, SourceSink& sink);

  Kind kind() const override { return Kind::kOrigin; }

 protected:
  explicit OriginSource(SourceSink& sink) : PlaySource(sink) {}
};

}  // namespace lumora
