#include "demo_lab.h"

#include <cstring>
#include <fstream>

namespace demo {

namespace {

// Service names that `lumora-lab --help` lists: lines "  NAME  summary".
std::vector<std::string> list_services(const std::string& lab_path, const std::string& log) {
  child help;
  std::vector<std::string> names;
  if (help.start({lab_path, "--help"}, log) != 0) return names;
  help.wait_for("\x01", 5000);  // reads until the program ends
  for (const std::string& line : help.new_lines()) {
    if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') continue;
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

bool listed(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

std::string settings_json(const lab_plan& p) {
  const std::string reports = "http://" + p.reports;
  const std::string seeds = "http://" + p.seeds;
  // Key order is the order in which the SDK reads the answer.
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"update_config_time", "300"},
      {"http_connect_timeout", "5"},
      {"http_recv_timeout", "5"},
      {"orvo_connect_timeout", "5"},
      {"orvo_recv_timeout", "5"},
      {"orvo_send_timeout", "5"},
      {"upload_interval", std::to_string(p.upload_interval)},
      {"http_dns_enable", "1"},
      {"http_dns_url", quoted("http://" + p.httpdns + "/dnsQuery?domain=")},
      {"http_flv_only", p.flv_only ? "1" : "0"},
      {"mutile_mode_enable", "0"},
      {"single_to_multile_time", "10"},
      {"rtmfp_check_peer_list_interval", "30"},
      {"rtmfp_peer_count_min", "4"},
      {"rtmfp_peer_use_max_count", "14"},
      {"rtmfp_peer_bkj_use_max_count", "2"},
      {"rtmfp_skj_peer_count_max", "4"},
      {"rtmfp_redundancy_min", "0"},
      {"rtmfp_redundancy_max", "4"},
      {"rtmfp_check_redundancy_interval", "1.0"},
      {"rtmfp_peer_test_cycle", "8"},
      {"rtmfp_peer_cps_last_cnt", "2"},
      {"rtmfp_check_miss_interval", "0.2"},
      {"rtmfp_missdata_timeout", "200"},
      {"rtmfp_cps_per_avg", "0.8"},
      {"rtmfp_peer_cps_per_avg", "0.8"},
      {"tracker_url", quoted(seeds + "/fsdk/getseeds")},
      {"mona_ip_address", quoted(seeds + "/fsdk/mona-servers?d=probe.lumora.test")},
      {"upload_play_start_url", quoted(reports + "/o_lumora_mobilesdk_firstbuffer")},
      {"upload_cycle_url", quoted(reports + "/o_lumora_mobilesdk_cycle")},
      {"upload_ftracker_url", quoted(reports + "/o_lumora_mobilesdk_ftracker")},
      {"upload_peer_url", quoted(reports + "/o_lumora_mobilesdk_peer")},
      {"upload_peer_out_url", quoted(reports + "/o_lumora_mobilesdk_peer_out")},
      {"upload_single_url", quoted(reports + "/o_lumora_mobilesdk_single")},
      {"rtmfp_bkj_peer_count_min", "2"},
      {"rtmfp_skj_peer_count_min", "12"},
      {"dns_cache_time", "30000"},
      {"domain_list", "[" + quoted(p.domain) + "]"},
  };
  std::string text = "{";
  for (const auto& [key, value] : keys) {
    if (text.size() > 1) text += ",\n ";
    text += quoted(key) + ": " + value;
  }
  return text + "}\n";
}

child* lab::find(const std::string& service) {
  for (double_& d : doubles_)
    if (d.name == service) return d.process.get();
  return nullptr;
}

int lab::start_double(const std::string& service, const std::string& listen, std::vector<std::string> args,
                      FILE* out) {
  auto process = std::make_unique<child>();
  args.insert(args.begin(), {plan_.lab_path, service, "--listen", listen});
  std::string log = plan_.out_dir + "/lab-" + service + ".log";
  if (process->start(args, log) != 0) {
    fprintf(out, "demo: cannot run %s: %s\n", plan_.lab_path.c_str(), strerror(errno));
    return -1;
  }
  if (!process->wait_for(" listening on ", 5000)) {
    fprintf(out, "demo: the %s double did not start on %s (address in use?); see %s\n", service.c_str(),
            listen.c_str(), log.c_str());
    return -1;
  }
  fprintf(out, "  %-9s %s\n", service.c_str(), listen.c_str());
  doubles_.push_back({service, std::move(process)});
  return 0;
}

int lab::start(const lab_plan& plan, FILE* out) {
  plan_ = plan;
  services_ = list_services(plan.lab_path, plan.out_dir + "/lab-help.log");
  if (services_.empty()) {
    fprintf(out, "demo: %s lists no services; is it the lumora-lab program?\n", plan.lab_path.c_str());
    return -1;
  }
  const std::string settings = plan.out_dir + "/tracker-settings.json";
  std::ofstream(settings) << settings_json(plan);

  fprintf(out, "starting the lab (logs in %s):\n", plan.out_dir.c_str());
  // The seed tracker and the report collector are optional (an older lab
  // has neither): without them the SDK only logs its failed queries and posts.
  if (!listed(services_, "collector") ||
      start_double("collector", plan.reports, {"--out", plan.out_dir + "/reports.jsonl"}, out) != 0)
    fprintf(out, "  (no report collector: the SDK's reports go nowhere)\n");
  if (!listed(services_, "seeds") || start_double("seeds", plan.seeds, {}, out) != 0)
    fprintf(out, "  (no seed tracker: the SDK's peer queries fail)\n");
  if (start_double("tracker", plan.tracker, {"--settings", settings}, out) != 0) return -1;
  if (start_double("httpdns", plan.httpdns, {"--map", plan.stream_host + "=" + plan.edge_address}, out) != 0)
    return -1;

  const std::string origin_at = plan.edge_address + ":" + std::to_string(plan.stream_port);
  std::vector<std::string> origin_args = {"--ffmpeg", plan.ffmpeg};
  origin_args.insert(origin_args.end(), plan.origin_options.begin(), plan.origin_options.end());
  if (start_double("origin", origin_at, origin_args, out) != 0) return -1;
  if (!find("origin")->wait_for("[source] stream ready", 20000)) {
    fprintf(out, "demo: the origin's ffmpeg source did not start; see %s/lab-origin.log\n",
            plan.out_dir.c_str());
    return -1;
  }
  std::vector<std::string> edge_args = {"--source", "http://" + origin_at + "/live/source.flv"};
  edge_args.insert(edge_args.end(), plan.edge_options.begin(), plan.edge_options.end());
  if (start_double("edge", plan.edge_address + ":3105", edge_args, out) != 0) return -1;
  if (!find("edge")->wait_for("[edge] first chunk", 20000)) {
    fprintf(out, "demo: the edge has no stream; see %s/lab-edge.log\n", plan.out_dir.c_str());
    return -1;
  }
  poll();
  origin_gets_ = 0;  // the edge's own pull of its source
  serving_.clear();
  return 0;
}

void lab::poll() {
  for (double_& d : doubles_) {
    d.process->poll_output();
    for (const std::string& line : d.process->new_lines()) {
      if (d.name == "edge" && line.find("[edge] response 200 to") == 0) serving_ = "edge";
      if (d.name == "origin" && line.find("[origin] GET ") == 0 && ++origin_gets_ > 1) serving_ = "origin";
      bool fault = line.find("close package") != std::string::npos ||
                   line.find("dropping") != std::string::npos || line.find("stalled") != std::string::npos ||
                   line.find("ended") != std::string::npos || line.find("refus") != std::string::npos;
      if (fault && (d.name == "edge" || d.name == "origin")) events_.push_back(line);
    }
    d.process->drop_taken();
    if (d.process->pid() > 0 && !d.process->running()) {
      events_.push_back("[" + d.name + "] exited with status " + std::to_string(d.process->exit_status()));
      d.process->stop();
    }
  }
}

bool lab::wait_for_config_request(int limit_ms) {
  child* tracker = find("tracker");
  return tracker && tracker->wait_for("[tracker] GET /action.server.php", limit_ms);
}

void lab::stop() {
  // The edge first, so that it does not pull its source again.
  for (const char* name : {"edge", "origin"})
    if (child* c = find(name)) c->stop();
  for (auto it = doubles_.rbegin(); it != doubles_.rend(); ++it) it->process->stop();
  doubles_.clear();
}

}  // namespace demo
