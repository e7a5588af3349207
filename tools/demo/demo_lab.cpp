/*
 * Brings up the lab's services as child processes of one program, in the order they depend on each
 * other: the collector and the trackers, then the origin, the edge that pulls it, and the peers
 * that pull the edge. Each double must report its listening address before the next is started,
 * and those that carry a stream must also report that it flows. After that the owner has to call
 * poll() regularly, which drains the children's pipes and turns notable lines and exits into
 * events. A failed start() leaves the doubles already up in doubles_, where stop() ends them.
 */
#include "demo_lab.h"

#include "tools/lab/lab_settings.h"

#include <cstring>
#include <fstream>

namespace demo {

namespace {

// Service names that `lumora-lab --help` lists: lines "  NAME  summary".
std::vector<std::string> list_services(const std::string& lab_path, const std::string& log) {
  Child help;
  std::vector<std::string> names;
  if (help.start({lab_path, "--help"}, log) != 0) return names;
  // The text is not expected in the help, so the call returns at the program's end or after 5 s,
  // and its result is not needed.
  help.wait_for("\x01", 5000);  // reads until the program ends
  for (const std::string& line : help.new_lines()) {
    // Exactly two leading spaces mark a service; deeper indented lines are continuations or other
    // text and are skipped. For "  edge  summary" the next space is at 6, so 6 - 2 = 4 characters
    // give "edge".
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

}  // namespace

std::vector<std::string> lab_addresses(const LabPlan& plan) {
  std::vector<std::string> list;
  for (const std::string& a : {plan.edge_address, plan.peer_address, std::string("127.0.0.6")}) {
    bool seen = a == "127.0.0.1";
    for (const std::string& b : list) seen = seen || a == b;
    if (!seen) list.push_back(a);
  }
  return list;
}

// Splits at spaces only, with no quoting; runs of spaces give no empty words. After the last word
// end is npos: substr clamps the length, and the next search from npos finds nothing, which ends
// the loop.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t at = 0;
  while ((at = text.find_first_not_of(' ', at)) != std::string::npos) {
    size_t end = text.find(' ', at);
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

std::string settings_json(const LabPlan& p) {
  // The number of peers alone decides the multi mode; with peers the peer list check interval also
  // drops from 30 to 1.
  const bool multi = p.peers > 0;
  // Appended rather than "[" + text: gcc 12's -O2 flags the latter with a
  // false -Wrestrict.
  std::string domains = "[";
  domains += ::lab::json_text(p.domain);
  domains += "]";
  return ::lab::settings_json({p.httpdns, p.seeds, p.reports},
                            {
                                {"upload_interval", std::to_string(p.upload_interval)},
                                {"http_flv_only", p.flv_only ? "1" : "0"},
                                {"mutile_mode_enable", multi ? "1" : "0"},
                                {"single_to_multile_time", std::to_string(p.multi_after)},
                                {"rtmfp_check_peer_list_interval", multi ? "1" : "30"},
                                {"rtmfp_peer_test_cycle", "4"},
                                {"domain_list", domains},
                            }) +
         "\n";
}

// Looks up by the double's name, which for peers is "peer-1" and so on rather than the service;
// null when there is none. The Child is held by pointer, so the result stays valid as doubles_
// grows, until stop() clears it.
Child* Lab::find(const std::string& service) {
  for (Double& d : doubles_)
    if (d.name == service) return d.process.get();
  return nullptr;
}

// Varies the peers in a cycle of four: i = 0 is bkj, 1 is skj, 2 is bkj with --mix, 3 is skj with
// --mix. The plan's own options come after these.
std::vector<std::string> peer_args(const LabPlan& plan, int i) {
  std::vector<std::string> args = {"--type", i % 2 == 0 ? "bkj" : "skj"};
  if (i / 2 % 2 == 1) args.push_back("--mix");
  args.insert(args.end(), plan.peer_options.begin(), plan.peer_options.end());
  return args;
}

int Lab::start_double(const std::string& service, const std::string& name, const std::string& listen,
                      std::vector<std::string> args, FILE* out, const std::string& note) {
  // Owned locally until it is known to listen: on the early returns below the destructor ends the
  // process.
  auto process = std::make_unique<Child>();
  args.insert(args.begin(), {plan_.lab_path, service, "--listen", listen});
  std::string log = plan_.out_dir + "/lab-" + name + ".log";
  if (process->start(args, log) != 0) {
    fprintf(out, "%s: cannot run %s: %s\n", plan_.program.c_str(), plan_.lab_path.c_str(), strerror(errno));
    return -1;
  }
  if (!process->wait_for(" listening on ", 5000)) {
    fprintf(out, "%s: the %s double did not start on %s (address in use?); see %s\n", plan_.program.c_str(),
            name.c_str(), listen.c_str(), log.c_str());
    return -1;
  }
  // The first line names the address really bound ("peer listening on A:P").
  const std::string& first = process->output();
  // 14 is the length of " listening on ". In "peer listening on A:P" the match is at 4, so the
  // address begins at 18. With a requested port of 0 this is where the real port shows.
  size_t at = first.find(" listening on ") + 14;
  fprintf(out, "  %-10s %-21s pid %-7d%s\n", name.c_str(), first.substr(at, first.find('\n', at) - at).c_str(),
          static_cast<int>(process->pid()), note.c_str());
  // Added only once it runs, so doubles_ is in start order, which stop() relies on.
  doubles_.push_back({name, std::move(process)});
  return 0;
}

int Lab::start_peers(FILE* out) {
  // The rendezvous comes before the peers. They are then started one at a time, each having its
  // record written and its edge stream running before the next.
  if (start_double("rendezvous", "rendezvous", plan_.peer_address + ":1935", {}, out) != 0) return -1;
  const std::string edge = plan_.edge_address + ":3105";
  for (int i = 0; i < plan_.peers; ++i) {
    std::string name = "peer-" + std::to_string(i + 1);
    std::vector<std::string> args = {"--edge", edge, "--peers-file", plan_.out_dir + "/peers.json"};
    std::string note;
    for (const std::string& a : peer_args(plan_, i)) {
      args.push_back(a);
      if (a != "--type") note += " " + a;
    }
    if (start_double("peer", name, plan_.peer_address + ":0", args, out, note) != 0) return -1;
    Child* c = find(name);
    // Nothing has been dropped from the output since the start, so both waits search all of it and
    // the order of the two lines does not matter.
    if (!c->wait_for("[peer] record written", 5000) || !c->wait_for("[peer] edge stream from chunk", 20000)) {
      fprintf(out, "%s: %s has no stream from the edge; see %s/lab-%s.log\n", plan_.program.c_str(), name.c_str(),
              plan_.out_dir.c_str(), name.c_str());
      return -1;
    }
  }
  return 0;
}

int Lab::start(const LabPlan& plan, FILE* out) {
  plan_ = plan;
  services_ = list_services(plan.lab_path, plan.out_dir + "/lab-help.log");
  if (services_.empty()) {
    fprintf(out, "%s: %s lists no services; is it the lumora-lab program?\n", plan_.program.c_str(),
            plan.lab_path.c_str());
    return -1;
  }
  const std::string settings = plan.out_dir + "/tracker-settings.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tracker is started with it.
  std::ofstream(settings) << settings_json(plan);

  fprintf(out, "starting the lab (logs in %s):\n", plan.out_dir.c_str());
  // The seed tracker and the report collector are optional (an older lab
  // has neither): without them the SDK only logs its failed queries and posts.
  if (!listed(services_, "collector") ||
      start_double("collector", "collector", plan.reports, {"--out", plan.out_dir + "/reports.jsonl"}, out) != 0)
    fprintf(out, "  (no report collector: the SDK's reports go nowhere)\n");
  std::vector<std::string> seeds_args;
  if (plan.peers > 0) {
    if (!listed(services_, "peer") || !listed(services_, "rendezvous")) {
      fprintf(out, "%s: %s has no peer or rendezvous service\n", plan_.program.c_str(), plan.lab_path.c_str());
      return -1;
    }
    // The peers add their records as they start; the seed tracker re-reads it.
    std::ofstream(plan.out_dir + "/peers.json") << "[]\n";
    // Without peers the list stays empty and the seed tracker runs without a peers file.
    seeds_args = {"--peers", plan.out_dir + "/peers.json", "--mona-address", plan.peer_address};
  }
  if (!listed(services_, "seeds") || start_double("seeds", "seeds", plan.seeds, seeds_args, out) != 0) {
    // The seed tracker is optional only without peers: with them the lab would be of no use, so
    // the start fails.
    if (plan.peers > 0) return -1;
    fprintf(out, "  (no seed tracker: the SDK's peer queries fail)\n");
  }
  if (start_double("tracker", "tracker", plan.tracker, {"--settings", settings}, out) != 0) return -1;
  if (start_double("httpdns", "httpdns", plan.httpdns, {"--map", plan.stream_host + "=" + plan.edge_address},
                   out) != 0)
    return -1;

  const std::string origin_at = plan.edge_address + ":" + std::to_string(plan.stream_port);
  std::vector<std::string> origin_args = {"--ffmpeg", plan.ffmpeg};
  origin_args.insert(origin_args.end(), plan.origin_options.begin(), plan.origin_options.end());
  if (start_double("origin", "origin", origin_at, origin_args, out) != 0) return -1;
  // Listening is not enough: the edge started next pulls this stream. find() cannot return null
  // here, since start_double() has just added the origin.
  if (!find("origin")->wait_for("[source] stream ready", 20000)) {
    fprintf(out, "%s: the origin's ffmpeg source did not start; see %s/lab-origin.log\n", plan_.program.c_str(),
            plan.out_dir.c_str());
    return -1;
  }
  std::vector<std::string> edge_args = {"--source", "http://" + origin_at + "/live/source.flv"};
  edge_args.insert(edge_args.end(), plan.edge_options.begin(), plan.edge_options.end());
  if (start_double("edge", "edge", plan.edge_address + ":3105", edge_args, out) != 0) return -1;
  if (!find("edge")->wait_for("[edge] first chunk", 20000)) {
    fprintf(out, "%s: the edge has no stream; see %s/lab-edge.log\n", plan_.program.c_str(), plan.out_dir.c_str());
    return -1;
  }
  if (plan.peers > 0 && start_peers(out) != 0) return -1;
  // Handles the output of the startup and drops it, so the first events are there when start()
  // returns.
  poll();
  return 0;
}

void Lab::poll() {
  for (Double& d : doubles_) {
    d.process->poll_output();
    for (const std::string& line : d.process->new_lines()) {
      // Plain substring tests; "refus" covers refuse, refused and refusal. The match counts only
      // for the edge and the origin.
      bool fault = line.find("close package") != std::string::npos ||
                   line.find("dropping") != std::string::npos || line.find("stalled") != std::string::npos ||
                   line.find("ended") != std::string::npos || line.find("refus") != std::string::npos;
      if (fault && (d.name == "edge" || d.name == "origin")) events_.push_back(line);
      // A peer's fault switches at work, and its clients coming and going.
      bool peer_event = line.find("[peer] client ") == 0 || line.find("[peer] closed ") == 0 ||
                        line.find("[peer] closing ") == 0 || line.find("[peer] oss switch") == 0 ||
                        line.find("[peer] silent ") == 0 || line.find("[peer] edge pull ended") == 0;
      // The 7 characters of "[peer] " give way to the double's name: "[peer] closed X" from peer-2
      // becomes "peer-2: closed X".
      if (peer_event && d.name.compare(0, 5, "peer-") == 0) events_.push_back(d.name + ": " + line.substr(7));
    }
    // Keeps memory bounded over a long run. An unfinished last line is not taken yet, so it stays
    // for the next poll().
    d.process->drop_taken();
    // pid() is read first because running() clears it on reaping; that way an exit is reported
    // once. The stop() below reads what is left in the pipe, and those lines come out at the next
    // poll().
    if (d.process->pid() > 0 && !d.process->running()) {
      events_.push_back("[" + d.name + "] exited with status " + std::to_string(d.process->exit_status()));
      d.process->stop();
    }
  }
}

bool Lab::wait_for_config_request(int limit_ms) {
  Child* tracker = find("tracker");
  // Searches only output that poll() has not dropped: a request whose line an earlier poll() took
  // is no longer found. False also when there is no tracker.
  return tracker && tracker->wait_for("[tracker] GET /action.server.php", limit_ms);
}

void Lab::stop() {
  // The edge first, so that it does not pull its source again.
  for (const char* name : {"edge", "origin"})
    if (Child* c = find(name)) c->stop();
  // The rest ends in reverse order of start, so peers go before their rendezvous. The edge and the
  // origin are visited again, which does nothing as their pid and descriptors are already cleared.
  for (auto it = doubles_.rbegin(); it != doubles_.rend(); ++it) it->process->stop();
  doubles_.clear();
}

}  // namespace demo
