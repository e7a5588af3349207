/*
 * Keeps one settings object for the whole process and lets a host read and change it by option
 * name, as text. A table ties each name to a form, a range and a typed target: a member of
 * Settings, a pair of ports or the log mask. set_option() finds the row and visits its target with
 * Store, which checks the text before it writes anything; get_option() visits the same target with
 * Show. Settings have to be in place before the start, after which only the log mask can still be
 * changed through set_option().
 */
#include "sdk/settings.h"

#include <cctype>
#include <charconv>
#include <variant>

#include "lumora_settings_defaults.h"
#include "sdk/log.h"
#include "sdk/platform.h"

namespace lumora {

namespace {

// Never destroyed: the worker thread may still read it while the process exits.
Settings& instance() {
  // The values are matched by position, so their order has to follow that of Settings. They go in
  // as they are, without the checks that set_option() makes.
  static Settings& s = *new Settings{
      LUMORA_DEFAULT_TRACKER_SERVICE, LUMORA_DEFAULT_HTTP_DNS,
      LUMORA_DEFAULT_SEED_TRACKER,    LUMORA_DEFAULT_MONA_PROBE_DOMAIN,
      LUMORA_DEFAULT_REPORT_BASE,     LUMORA_DEFAULT_DOMAIN,
      LUMORA_DEFAULT_RENDEZVOUS_ADDRESS, LUMORA_DEFAULT_REWRITE_HOST_PATTERN,
      LUMORA_DEFAULT_SWF_HOST,        LUMORA_DEFAULT_RTMFP_KEY_HEX,
      LUMORA_DEFAULT_RTMFP_RHELLO_HOST_RATE,  LUMORA_DEFAULT_RTMFP_RHELLO_HOST_BURST,
      LUMORA_DEFAULT_RTMFP_RHELLO_TOTAL_RATE, LUMORA_DEFAULT_RTMFP_RHELLO_TOTAL_BURST,
      LUMORA_DEFAULT_MAX_PLAYER_CONNECTIONS,  LUMORA_DEFAULT_MAX_PLAYS,
      LUMORA_DEFAULT_PLAYER_BACKLOG_BYTES,    LUMORA_DEFAULT_PLAYER_BACKLOG_SECONDS,
      LUMORA_DEFAULT_P2P_EDGE_RESCUE,         LUMORA_DEFAULT_P2P_VERIFY_CHUNKS,
      LUMORA_DEFAULT_MAX_PEER_RECORDS,
      2017, 2216, 12348, 12447,
  };
  return s;
}

// --- the options table ---

enum class Form {
  kUrl,    // http:// or https:// and a host
  kIpv4,   // dotted IPv4 address
  kHost,   // a host name: letters, digits, '.', '-'
  kText,   // any printable text, may be empty
  kKey,    // 32 hex digits; secret
  kCount,  // whole number in [min, max]
  kFlag,   // true/false, 1/0, on/off
};

// Two members set from one value, such as "5000-5010", or "5000" for both ends.
struct PortRange {
  uint16_t Settings::*first;
  uint16_t Settings::*last;
};
// Empty tag for the option whose value lives in the global log_mask and not in Settings; it gives
// the visitors an overload to pick.
struct LogMask {};

using OptionField =
    std::variant<std::string Settings::*, uint32_t Settings::*, bool Settings::*, PortRange, LogMask>;

// The type of field picks the parser, and form refines it only for string members. min and max
// count for numbers, port ranges and the log mask; other rows leave them at 0.
struct Option {
  const char* name;
  Form form;
  OptionField field;
  uint32_t min = 0;
  uint32_t max = 0;
};

constexpr uint32_t kCountMax = 1000000000;
constexpr uint32_t kRateMax = 1000000;

// A new row needs a field type that both Store and Show can handle. The row order is also the
// order of option_names().
const Option kOptions[] = {
    {"tracker_service", Form::kUrl, &Settings::tracker_service},
    {"http_dns", Form::kUrl, &Settings::http_dns},
    {"seed_tracker", Form::kUrl, &Settings::seed_tracker},
    {"report_base", Form::kUrl, &Settings::report_base},
    {"rendezvous_address", Form::kIpv4, &Settings::rendezvous_address},
    {"rewrite_host_pattern", Form::kText, &Settings::rewrite_host_pattern},
    {"domain", Form::kHost, &Settings::domain},
    {"mona_probe_domain", Form::kHost, &Settings::mona_probe_domain},
    {"swf_host", Form::kHost, &Settings::swf_host},
    {"rtmfp_default_key", Form::kKey, &Settings::rtmfp_default_key_hex},
    {"loopback_ports", Form::kCount, PortRange{&Settings::loopback_port_first, &Settings::loopback_port_last}, 1,
     65535},
    {"rtmfp_ports", Form::kCount, PortRange{&Settings::rtmfp_port_first, &Settings::rtmfp_port_last}, 1, 65535},
    {"log_mask", Form::kCount, LogMask{}, 0, kLogBitsAll},
    {"max_player_connections", Form::kCount, &Settings::max_player_connections, 1, kCountMax},
    {"max_plays", Form::kCount, &Settings::max_plays, 1, kCountMax},
    {"player_backlog_bytes", Form::kCount, &Settings::player_backlog_bytes, 1, kCountMax},
    {"player_backlog_seconds", Form::kCount, &Settings::player_backlog_seconds, 1, kCountMax},
    {"rtmfp_rhello_host_rate", Form::kCount, &Settings::rtmfp_rhello_host_rate, 0, kRateMax},
    {"rtmfp_rhello_host_burst", Form::kCount, &Settings::rtmfp_rhello_host_burst, 0, kRateMax},
    {"rtmfp_rhello_total_rate", Form::kCount, &Settings::rtmfp_rhello_total_rate, 0, kRateMax},
    {"rtmfp_rhello_total_burst", Form::kCount, &Settings::rtmfp_rhello_total_burst, 0, kRateMax},
    {"p2p_edge_rescue", Form::kFlag, &Settings::p2p_edge_rescue},
    {"p2p_verify_chunks", Form::kFlag, &Settings::p2p_verify_chunks},
    {"max_peer_records", Form::kCount, &Settings::max_peer_records, 1, 65536},
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid.
const Option* find_option(std::string_view name) {
  for (const Option& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted; without the cast a signed char would make
// them negative and refuse them.
bool printable(std::string_view v) {
  for (char c : v)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

bool host_name(std::string_view v) {
  // 253 characters is the longest a DNS name can be in text form.
  if (v.empty() || v.size() > 253) return false;
  for (char c : v)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
  return true;
}

bool url(std::string_view v) {
  std::string_view rest;
  if (v.substr(0, 7) == "http://") {
    rest = v.substr(7);
  } else if (v.substr(0, 8) == "https://") {
    rest = v.substr(8);
  } else {
    return false;
  }
  if (rest.empty() || rest[0] == '/' || rest[0] == ':' || v.size() > 1024) return false;
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  return true;
}

bool ipv4(std::string_view v) {
  if (v.size() > 15) return false;
  // parse_ipv4() needs a terminated string, which a string_view does not promise.
  std::string text(v);
  uint32_t address = 0;
  return platform::parse_ipv4(text.c_str(), &address);
}

// A whole decimal number (or 0x hex) in [min, max].
bool whole(std::string_view v, uint32_t min, uint32_t max, uint32_t* out) {
  int base = 10;
  // "0x1F" is read in base 16 as 31. A bare "0x" stays in base 10 and fails at the x.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    v.remove_prefix(2);
    base = 16;
  }
  if (v.empty()) return false;
  // Parsed in 64 bits so that 4294967296 is seen as too large and does not wrap to 0.
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  // The end test refuses trailing characters, as in "12ab". Signs and leading spaces fail too,
  // since from_chars takes neither for an unsigned number.
  if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max) return false;
  *out = static_cast<uint32_t>(n);
  return true;
}

bool flag(std::string_view v, bool* out) {
  if (v == "true" || v == "1" || v == "on") {
    *out = true;
  } else if (v == "false" || v == "0" || v == "off") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

bool key_hex(std::string_view v) {
  if (v.size() != 32) return false;
  for (char c : v)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Covers the string forms only; counts and flags have parsers of their own, so a string row with
// such a form would accept nothing.
bool text_fits(const Option& o, std::string_view v) {
  switch (o.form) {
    case Form::kUrl: return url(v);
    case Form::kIpv4: return ipv4(v);
    case Form::kHost: return host_name(v);
    case Form::kText: return printable(v) && v.size() <= 1024;
    case Form::kKey: return key_hex(v);
    case Form::kCount:
    case Form::kFlag: break;
  }
  return false;
}

// Checks the value and, when it fits, stores it.
struct Store {
  // All three are borrowed for the length of one visit, so a Store must not outlive the
  // set_option() call that made it.
  const Option& o;
  std::string_view v;
  Settings& s;
  bool operator()(std::string Settings::*f) const {
    if (!text_fits(o, v)) return false;
    s.*f = std::string(v);
    return true;
  }
  bool operator()(uint32_t Settings::*f) const {
    uint32_t n = 0;
    if (!whole(v, o.min, o.max, &n)) return false;
    s.*f = n;
    return true;
  }
  bool operator()(bool Settings::*f) const {
    bool b = false;
    if (!flag(v, &b)) return false;
    s.*f = b;
    return true;
  }
  bool operator()(PortRange r) const {
    // The first dash splits the value: "2017-2216" gives 2017 and 2216. In "2017-" the second half
    // is empty, which whole() refuses, and "20-10" fails because the end lies below the start.
    size_t dash = v.find('-');
    uint32_t first = 0, last = 0;
    if (dash == std::string_view::npos) {
      if (!whole(v, o.min, o.max, &first)) return false;
      last = first;
    } else if (!whole(v.substr(0, dash), o.min, o.max, &first) ||
               !whole(v.substr(dash + 1), o.min, o.max, &last) || last < first) {
      return false;
    }
    // Both ends were checked in locals first, so a refused value leaves the old range whole. The
    // casts lose nothing because the table caps ports at 65535.
    s.*r.first = static_cast<uint16_t>(first);
    s.*r.last = static_cast<uint16_t>(last);
    return true;
  }
  bool operator()(LogMask) const {
    uint32_t n = 0;
    if (!whole(v, o.min, o.max, &n)) return false;
    // An atomic store, so threads that are logging may read the mask meanwhile.
    log_mask = n;
    return true;
  }
};

// Turns the current value back into text. A key shows as "(set)" whatever is stored, a single port
// as "2017-2017", and a mask given in hex comes back in decimal.
struct Show {
  const Option& o;
  const Settings& s;
  std::string operator()(std::string Settings::*f) const { return o.form == Form::kKey ? "(set)" : s.*f; }
  std::string operator()(uint32_t Settings::*f) const { return std::to_string(s.*f); }
  std::string operator()(bool Settings::*f) const { return s.*f ? "true" : "false"; }
  std::string operator()(PortRange r) const {
    return std::to_string(s.*r.first) + "-" + std::to_string(s.*r.last);
  }
  std::string operator()(LogMask) const { return std::to_string(log_mask.load()); }
};

}  // namespace

const Settings& settings() { return instance(); }
// Writes through this reference bypass both the value checks and the started test.
Settings& settings_for_test() { return instance(); }

// The name is checked first, then the time, then the value, so a bad value given after the start
// reports kTooLate. When the result is not kOk, nothing has changed.
OptionStatus set_option(std::string_view name, std::string_view value, bool started) {
  const Option* o = find_option(name);
  if (o == nullptr) return OptionStatus::kUnknownName;
  // Everything but the log mask is read by the worker thread without a lock.
  if (started && !std::holds_alternative<LogMask>(o->field)) return OptionStatus::kTooLate;
  return std::visit(Store{*o, value, instance()}, o->field) ? OptionStatus::kOk : OptionStatus::kBadValue;
}

// For an unknown name the caller's string is left untouched.
OptionStatus get_option(std::string_view name, std::string* value) {
  const Option* o = find_option(name);
  if (o == nullptr) return OptionStatus::kUnknownName;
  *value = std::visit(Show{*o, instance()}, o->field);
  return OptionStatus::kOk;
}

std::string option_names() {
  std::string all;
  for (const Option& o : kOptions) {
    if (!all.empty()) all += ' ';
    all += o.name;
  }
  return all;
}

}  // namespace lumora
