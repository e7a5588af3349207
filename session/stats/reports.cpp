/*
 * Turns a play's ReportRecord into one-line JSON texts and sends each by an HTTP POST that nothing
 * waits for. The build functions only format, on top of record_text, which puts the shared opening
 * members in front; the report functions call them, log the text and hand it to post_report.
 * Started posts live in one process-wide set until they end, and their outcome appears only in the
 * log. The cycle record reads figures that a period close has just computed, so
 * traffic_close_period fixes the order of closing, reporting and clearing.
 */
#include "session/stats/reports.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <utility>

#include "http/http_request.h"
#include "sdk/config.h"
#include "sdk/event.h"
#include "sdk/log.h"
#include "session/stats/json_text.h"

namespace lumora {

namespace {

using ULongLong = unsigned long long;

// One record: the common members, then `fmt` with its arguments, then the
// closing brace, cut at kReportMaxText characters.
__attribute__((format(printf, 2, 3))) std::string record_text(const ReportRecord& r, const char* fmt, ...) {
  char buf[kReportMaxText + 1];
  // The strings json_escape returns are temporaries that live until this call ends, so their
  // c_str() pointers must not be kept for later use.
  int n = snprintf(buf, sizeof buf, "{\"v\":\"%s\",\"pi\":\"%s\",\"u\":\"%s\",", kReportVersion,
                   json_escape(config().uuid).c_str(), json_escape(r.stream_url).c_str());
  if (n < 0) return std::string();
  // snprintf returns the length the full text needs, not what it stored, so it is clamped before
  // it serves as an offset. If 3000 characters were needed, used becomes 2047 and vsnprintf gets
  // one byte, enough for the NUL alone.
  size_t used = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
  va_list args;
  va_start(args, fmt);
  vsnprintf(buf + used, sizeof buf - used, fmt, args);
  va_end(args);
  return std::string(buf);
}

// Every value other than 1 reads as bkj, the same split conn_counter_for_type makes.
const char* peer_type_text(int type) { return type == 1 ? "skj" : "bkj"; }

// Needs then_s no later than now_s: the result is unsigned, so 100 and 160 give 60, but 161 and
// 160 would give 4294967295.
uint32_t seconds_since(int64_t then_s, int64_t now_s) { return static_cast<uint32_t>(now_s - then_s); }

DetachedSet& running_posts() {
  // Never destroyed: posts may still end while the process exits.
  static DetachedSet& set = *new DetachedSet;
  return set;
}

// The answer of a post is not used: this much of its body is read and
// dropped, then the post ends as done.
constexpr uint64_t kReportAnswerBytes = 4096;

// One post: nothing waits for it; it logs its end and is retired. An answer
// of any status counts as done, and so does one cut off after
// kReportAnswerBytes.
class Upload : public DetachedExchange {
  // A handshake failure ends the post without a line of its own.
  int on_handshake(HttpRequest&, int) override { return 0; }
  int on_body(HttpRequest& r, const uint8_t* data, size_t size, int result) override {
    // Only data that comes with result 0 is counted here; the base class answers for the rest.
    if (result != 0) return HttpListener::on_body(r, data, size, result);
    answer_bytes_ += size;
    // The limit covers the whole answer, not one call: a total of 4096 bytes still goes on, 4097
    // ends it. The flag is set before -1 is returned so that on_end can tell this chosen stop from
    // a failure.
    if (answer_bytes_ <= kReportAnswerBytes) return 0;
    answer_dropped_ = true;  // the rest is not read: the request ends here
    return -1;
  }
  void on_error(HttpRequest& r) override { log_error("upload failed, [%s].\n", r.url().c_str()); }
  void on_end(HttpRequest& r, int result) override {
    // Another non-zero result gets no line here; the failure text is on_error's.
    if (result == 0 || answer_dropped_) log_debug("upload finish, [%s].\n", r.url().c_str());
    // Runs for every result, logged or not, because this is what retires the post.
    finish();
  }

  uint64_t answer_bytes_ = 0;
  bool answer_dropped_ = false;
};

}  // namespace

// A return of 0 says only that the post has started; how it went shows later in Upload's log
// lines.
int post_report(const std::string& url, const std::string& body) {
  if (!launch_detached(running_posts(), try_make<Upload>(), url, kHttpPost, body,
                       {{"Content-Type", "Application/json"}})) {
    log_error("upload failed, [%s].\n", url.c_str());
    return -1;
  }
  return 0;
}

size_t running_report_posts() { return running_posts().size(); }

std::string build_play_start(const ReportRecord& r) {
  // The format must bring its own closing brace, as record_text adds none.
  return record_text(r, "\"hdt\":%u,\"ct\":%u,\"rt\":%u,\"xi\":\"%s\"}", r.orvo_resolve_ms, r.orvo_connect_ms,
                     r.orvo_response_ms, json_escape(r.orvo_server_ip).c_str());
}

// Meant to run between close_period and clear_period: waste, frame rate and shares are set by the
// close, and the period's counters are gone after the clear.
std::string build_cycle(const ReportRecord& r, int64_t now_s) {
  const TrafficStats& t = r.traffic;
  const TrafficPeriod& p = t.period;
  const TrafficTotals& a = t.total;
  // Indexed in the order of the kConn constants: 0 to 3 bkj, 4 to 7 skj, 8 and 9 rendezvous. So
  // c[5], kConnSkjConnectFailed, lands in "scf" and its total ca[5] in "scfa".
  const uint32_t* c = p.connections;
  const uint32_t* ca = a.connections;
  // Format and arguments must change together. The printf attribute lets the compiler check types
  // and count, but two swapped %u values would pass unnoticed. The casts make the 64-bit counters
  // match %llu on every platform.
  return record_text(
      r,
      "\"pt\":%u,\"dc\":%u,\"dc0\":%u,\"dc1\":%u,\"dc2\":%u,\"dc3\":%u,\"dc4\":%u,\"dc5\":%u,\"dc6\":%u,"
      "\"dc7\":%u,\"dc8\":%u,\"dc9\":%u,\"db\":%u,\"ds\":%u,\"df\":0,\"dca\":%llu,\"dba\":%llu,\"dsa\":%llu,"
      "\"wb\":%llu,\"wba\":%llu,\"ol\":%u,\"mc\":%u,\"fpsa\":%.2f,\"rcc\":%u,\"rpc\":%u,\"upc\":%u,"
      "\"rcca\":%llu,\"rpca\":%llu,\"upca\":%llu,\"abr\":%.2f,\"asr\":%.2f,\"apr\":%.2f,"
      "\"bcs\":%u,\"bcf\":%u,\"boc\":%u,\"bou\":%u,\"scs\":%u,\"scf\":%u,\"soc\":%u,\"sou\":%u,"
      "\"mmcs\":%u,\"mmcf\":%u,\"bcsa\":%u,\"bcfa\":%u,\"boca\":%u,\"boua\":%u,\"scsa\":%u,\"scfa\":%u,"
      "\"soca\":%u,\"soua\":%u,\"mmcsa\":%u,\"mmcfa\":%u}",
      seconds_since(r.created_s, now_s), p.cdn_bytes, p.cdn_reason_bytes[0], p.cdn_reason_bytes[1],
      p.cdn_reason_bytes[2], p.cdn_reason_bytes[3], p.cdn_reason_bytes[4], p.cdn_reason_bytes[5],
      p.cdn_reason_bytes[6], p.cdn_reason_bytes[7], p.cdn_reason_bytes[8], p.cdn_reason_bytes[9], p.bkj_bytes,
      p.skj_bytes, static_cast<ULongLong>(a.cdn_bytes), static_cast<ULongLong>(a.bkj_bytes), static_cast<ULongLong>(a.skj_bytes),
      static_cast<ULongLong>(p.waste_bytes), static_cast<ULongLong>(a.waste_bytes), p.test_bytes, p.missing_requests,
      t.fps_avg, p.offered_chunks, p.pieces_received, p.useful_pieces, static_cast<ULongLong>(a.offered_chunks),
      static_cast<ULongLong>(a.pieces_received), static_cast<ULongLong>(a.useful_pieces), t.bkj_share, t.skj_share,
      t.p2p_share, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], ca[0], ca[1], ca[2], ca[3], ca[4],
      ca[5], ca[6], ca[7], ca[8], ca[9]);
}

// The result goes out unchanged in "fr", so a failure keeps its own number, unlike in
// build_peer_connect.
std::string build_tracker_query(const ReportRecord& r, uint32_t new_bkj, uint32_t new_skj,
                                uint32_t duration_ms, const std::string& tracker_ip, int tracker_port,
                                int result) {
  return record_text(r, "\"addr\":\"%s:%d\",\"fr\":%d,\"fqt\":%u,\"rb\":%u,\"rs\":%u}",
                     json_escape(tracker_ip).c_str(), tracker_port, result, duration_ms, new_bkj, new_skj);
}

// Any non-zero result is flattened to 1 in "ncr", and the connect time is then sent as 0 whatever
// the peer record holds.
std::string build_peer_connect(const ReportRecord& r, const PeerReport& peer, int result) {
  bool ok = result == 0;
  return record_text(r,
                     "\"ncr\":%d,\"pid\":\"%s\",\"phn\":\"%s\",\"padr\":\"%s:%u\",\"pt\":\"%s\",\"nct\":%u,"
                     "\"ncrc\":0,\"madr\":\"%s:%u\"}",
                     ok ? 0 : 1, json_escape(peer.peer_id).c_str(), json_escape(peer.hostname).c_str(),
                     json_escape(peer.peer_ip).c_str(), static_cast<unsigned>(peer.peer_port),
                     peer_type_text(peer.type), ok ? peer.connect_ms : 0u, json_escape(peer.rendezvous_ip).c_str(),
                     static_cast<unsigned>(peer.rendezvous_port));
}

// Expects a connection that was established and has ended, with connect_wall_s and out_reason
// filled in. "rea" is printed unsigned, so kFarSideClosed gives 2 while an unset kNone would give
// 4294967295.
std::string build_peer_out(const ReportRecord& r, const PeerReport& peer, int64_t now_s) {
  return record_text(r,
                     "\"pid\":\"%s\",\"phn\":\"%s\",\"pt\":\"%s\",\"paddr\":\"%s:%u\",\"maddr\":\"%s:%u\","
                     "\"tm\":%u,\"rea\":%u,\"byt\":%llu}",
                     json_escape(peer.peer_id).c_str(), json_escape(peer.hostname).c_str(),
                     peer_type_text(peer.type), json_escape(peer.peer_ip).c_str(),
                     static_cast<unsigned>(peer.peer_port), json_escape(peer.rendezvous_ip).c_str(),
                     static_cast<unsigned>(peer.rendezvous_port), seconds_since(peer.connect_wall_s, now_s),
                     static_cast<unsigned>(static_cast<int>(peer.out_reason)), static_cast<ULongLong>(peer.bytes));
}

std::string build_multi_exit(const ReportRecord& r, int64_t multi_start_s, MultiExitReason exit_reason, int64_t now_s) {
  // The reason is a quoted string here, "1" for kNoPeerLeft, where build_peer_out sends a bare
  // number.
  return record_text(r, "\"mt\":%u,\"rea\":\"%d\"}", seconds_since(multi_start_s, now_s),
                     static_cast<int>(exit_reason));
}

// Logged before posting, so the text is on record even if the post can't start. The record is
// const: play_start_reported is left to the caller.
int report_play_start(const ReportRecord& r) {
  std::string json = build_play_start(r);
  log_state("[upload] play start, json[%s].\n", json.c_str());
  post_report(config().upload_play_start_url, json);
  return 0;
}

// The one report logged at debug level; the other five use the state level.
int report_cycle(const ReportRecord& r) {
  std::string json = build_cycle(r, now_s());
  post_report(config().upload_cycle_url, json);
  log_debug("[upload] cycle, json[%s].\n", json.c_str());
  return 0;
}

// Failed queries are posted as well; the result changes only the log word and "fr".
int report_tracker_query(const ReportRecord& r, uint32_t new_bkj, uint32_t new_skj, uint32_t duration_ms,
                         const std::string& tracker_ip, int tracker_port, int result) {
  std::string json = build_tracker_query(r, new_bkj, new_skj, duration_ms, tracker_ip, tracker_port, result);
  log_state("[upload] tracker query %s, json[%s].\n", result == 0 ? "ok" : "failed", json.c_str());
  post_report(config().upload_ftracker_url, json);
  return 0;
}

int report_peer_connect(const ReportRecord& r, const PeerReport& peer, int result) {
  std::string json = build_peer_connect(r, peer, result);
  log_state("[upload] peer connect %s, json[%s].\n", result == 0 ? "ok" : "failed", json.c_str());
  post_report(config().upload_peer_url, json);
  return 0;
}

int report_peer_out(const ReportRecord& r, const PeerReport& peer) {
  std::string json = build_peer_out(r, peer, now_s());
  log_state("[upload] peer out, json[%s].\n", json.c_str());
  post_report(config().upload_peer_out_url, json);
  return 0;
}

int report_multi_exit(const ReportRecord& r, int64_t multi_start_s, MultiExitReason exit_reason) {
  std::string json = build_multi_exit(r, multi_start_s, exit_reason, now_s());
  log_state("[upload] mutile exit, json[%s].\n", json.c_str());
  post_report(config().upload_single_url, json);
  return 0;
}

void traffic_close_period(ReportRecord* record, int ppc, int psize, uint64_t pending_symbol_bytes) {
  // Fills in the waste, average frame rate and shares that the report reads: 1500 video tags with
  // an interval of 60 give "fpsa" 25.00. The pending bytes are also remembered for the next close.
  record->traffic.close_period(config().upload_interval, ppc, psize, pending_symbol_bytes);
  report_cycle(*record);
  // Must come last, or the period members would be sent as zeros. Totals, shares and the average
  // frame rate lie outside the period and survive.
  record->traffic.clear_period();
}

}  // namespace lumora
