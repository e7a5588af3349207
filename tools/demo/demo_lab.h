// The lab as the demo runs it: the tracker service, HTTP-DNS, seed tracker,
// report collector, origin and edge doubles of lumora-lab on the loopback
// addresses the SDK's default deployment settings name, with one live
// source (the origin runs ffmpeg, the edge pulls the origin); with peers,
// also the rendezvous server and serving peers fed from the edge, listed
// in the seed tracker's peers file, and multi mode on in the settings.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo_child.h"

namespace demo {

struct LabPlan {
  std::string program = "demo";  // names the lab's messages
  std::string lab_path;  // the lumora-lab program
  std::string ffmpeg = "ffmpeg";
  std::string out_dir;   // logs and the settings file go here
  // The stream URL's host and port: the HTTP-DNS double maps the host to
  // edge_address, where the edge listens on 3105 and the origin on the port.
  std::string stream_host;
  int stream_port = 80;
  std::string edge_address = "127.0.0.2";
  // The SDK's default deployment settings (cmake/settings.cmake).
  std::string tracker = "127.0.0.1:17501";
  std::string httpdns = "127.0.0.1:17502";
  std::string seeds = "127.0.0.1:8991";
  std::string reports = "127.0.0.1:17503";
  std::string domain = "live.lumora.test";  // the domain_list of the answer
  bool flv_only = false;
  int upload_interval = 1;
  std::vector<std::string> edge_options, origin_options;  // fault switches
  // Serving peers (0: none, multi mode off). They listen on peer_address,
  // as the rendezvous server does on its fixed port 1935; the seed tracker
  // names that address in its mona-servers answer.
  int peers = 0;
  std::string peer_address = "127.0.0.5";
  int multi_after = 8;  // single_to_multile_time
  std::vector<std::string> peer_options;  // fault switches of every peer
};

// The type and switches of peer number `i` (0-based): bkj and skj by turns,
// every other pair with --mix, so that peers send different symbols.
std::vector<std::string> peer_args(const LabPlan& plan, int i);

// The addresses the lab listens on besides 127.0.0.1, for the namespace's lo.
std::vector<std::string> lab_addresses(const LabPlan& plan);

// The words of an option's text, split at spaces ("--close-after 20").
std::vector<std::string> split_words(const std::string& text);

// The tracker's MobileParamList for the plan: every key, in the order the
// SDK reads them.
std::string settings_json(const LabPlan& plan);

class Lab {
 public:
  // Starts every double and waits until the stream is live at the edge.
  // Progress and failures are written to `out`. 0 or -1.
  int start(const LabPlan& plan, FILE* out);
  // Ends the doubles by their pids, the edge and origin first.
  void stop();

  // Reads the doubles' logs; call regularly.
  void poll();
  // Waits up to `limit_ms` for the tracker to be asked for the configuration.
  bool wait_for_config_request(int limit_ms);
  // Lines that report a double's end or a fault, and the peers' sessions,
  // for the summary.
  const std::vector<std::string>& events() const { return events_; }

 private:
  struct Double {
    std::string name;  // the lab service
    std::unique_ptr<Child> process;
  };
  // `name` tells apart doubles of one service ("peer-2"); its log is
  // OUT/lab-NAME.log.
  int start_double(const std::string& service, const std::string& name, const std::string& listen,
                   std::vector<std::string> args, FILE* out, const std::string& note = "");
  int start_peers(FILE* out);
  Child* find(const std::string& service);

  LabPlan plan_;
  std::vector<std::string> services_;  // as `lumora-lab --help` lists them
  std::vector<Double> doubles_;
  std::vector<std::string> events_;
};

}  // namespace demo
