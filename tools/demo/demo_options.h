// The demo's command line.
#pragma once

#include <string>

#include "demo_lab.h"

namespace demo {

struct Options {
  std::string url;
  double seconds = 0;
  bool show = false;
  std::string out_dir;
  std::string ffmpeg = "ffmpeg";
  LabPlan plan;
};

// Fills `o` (whose fields hold the defaults). 0, 1 after --help (printed),
// or -1 after a message on stderr.
int parse_options(int argc, char** argv, Options* o);

// Host and port of an "http://" URL. 0 or -1.
int split_host(const std::string& url, std::string* host, int* port);

}  // namespace demo
