/*
 * Turns the command line into an Options and takes a stream URL apart into host and port.
 * Arguments are read left to right and written straight into the caller's struct, so a later
 * option overrides an earlier one, except for the fault switches, which add up. What is not given
 * keeps the value the caller put there, and after an error the fields set so far stay changed.
 */
#include "demo_options.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace demo {

namespace {

constexpr const char kUsage[] =
    "usage: lumora-demo [options] [STREAM_URL]\n"
    "\n"
    "Plays STREAM_URL (default http://live.lumora.test:17580/live/demo.flv) through\n"
    "the SDK from the lab's doubles on loopback, with ffmpeg as the player, in a\n"
    "network namespace of its own with a swarm of serving peers: the play starts\n"
    "on the CDN and moves to the peers. Ctrl-C ends it.\n"
    "\n"
    "  --seconds N         play N seconds, then stop (default: until Ctrl-C)\n"
    "  --peers N           serving peers, bkj and skj by turns (default 4)\n"
    "  --no-peers          no peers, multi mode off: the play stays on the CDN\n"
    "                      (needs no network namespace, nor root)\n"
    "  --peer-option TEXT  fault switches for every peer, e.g. '--close-after 20'\n"
    "                      (see docs/lab.md); repeatable\n"
    "  --multi-after N     seconds of single phase before the SDK tries peers\n"
    "                      (default 8)\n"
    "  --show              show the picture: an ffplay window when $DISPLAY is\n"
    "                      set, otherwise OUT/snapshot.png every 5 seconds\n"
    "  --flv-only          the tracker sends every play to the origin (flv phase)\n"
    "  --upload-interval N statistics period of the SDK in seconds (default 1)\n"
    "  --edge-option TEXT  fault switches for the edge, e.g. '--close-after 20'\n"
    "                      (see docs/lab.md); repeatable\n"
    "  --origin-option TEXT  the same for the origin\n"
    "  --edge-address A    loopback address of the edge and origin (127.0.0.2)\n"
    "  --out DIR           logs directory (default /tmp/lumora-demo-PID)\n"
    "  --lab PATH          the lumora-lab program (default: the one built with\n"
    "                      this demo)\n"
    "  --ffmpeg PATH       the ffmpeg program (default ffmpeg)\n";

}  // namespace

int parse_options(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value by moving i past it, or gives nullptr at the
    // end of the command line. A second call for the same option would swallow one more argument.
    // The value's text is not looked at, so --edge-option accepts one that itself starts with two
    // dashes.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // Set by the value test in the middle of the chain below. Branches after that test can use v
    // without a null check; a new switch that takes no value belongs before it.
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 1;
    } else if (a == "--show") {
      o->show = true;
    } else if (a == "--flv-only") {
      o->plan.flv_only = true;
    } else if (a == "--no-peers") {
      o->plan.peers = 0;
    } else if (a.compare(0, 2, "--") != 0) {
      o->url = a;
      continue;
    } else if (!(v = value())) {
      fprintf(stderr, "lumora-demo: %s needs a value\n", a.c_str());
      return -1;
    } else if (a == "--seconds") {
      o->seconds = atof(v);
    } else if (a == "--peers") {
      int n = atoi(v);
      if (n < 0 || n > 32) {
        fprintf(stderr, "lumora-demo: --peers takes 0 to 32\n");
        return -1;
      }
      o->plan.peers = n;
    } else if (a == "--multi-after") {
      // Zero, a negative number or text without a number (atoi gives 0) becomes 1.
      o->plan.multi_after = atoi(v) > 0 ? atoi(v) : 1;
    } else if (a == "--upload-interval") {
      o->plan.upload_interval = atoi(v) > 0 ? atoi(v) : 1;
    } else if (a == "--edge-option" || a == "--origin-option" || a == "--peer-option") {
      auto& list = a == "--edge-option"     ? o->plan.edge_options
                   : a == "--origin-option" ? o->plan.origin_options
                                            : o->plan.peer_options;
      // '--close-after 20' adds two words, and a repeated option appends to the same list.
      for (const std::string& w : demo::split_words(v)) list.push_back(w);
    } else if (a == "--edge-address") {
      o->plan.edge_address = v;
    } else if (a == "--out") {
      o->out_dir = v;
    } else if (a == "--lab") {
      o->plan.lab_path = v;
    } else if (a == "--ffmpeg") {
      o->ffmpeg = o->plan.ffmpeg = v;
    } else {
      fprintf(stderr, "lumora-demo: unknown option %s (see --help)\n", a.c_str());
      return -1;
    }
  }
  return 0;
}

int split_host(const std::string& url, std::string* host, int* port) {
  if (url.size() < 8 || strncasecmp(url.c_str(), "http://", 7) != 0) return -1;
  std::string authority = url.substr(7, url.find('/', 7) - 7);
  size_t colon = authority.find(':');
  *host = authority.substr(0, colon);
  *port = colon == std::string::npos ? 80 : atoi(authority.c_str() + colon + 1);
  // A port text without a number reads as 0 and is refused here too. The outputs are already
  // written by then, so they mean something only when the result is 0.
  return host->empty() || *port <= 0 || *port > 65535 ? -1 : 0;
}

}  // namespace demo
