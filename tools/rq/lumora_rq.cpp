// lumora-rq encode --k K --t T [--esi] --ids LIST
// lumora-rq decode --k K --t T [--esi]
//
// Records on stdin/stdout: [chunk id: 4 bytes BE][symbol id: 4 bytes BE]
// [T bytes]. encode reads chunks of K x T bytes (chunk ids 0, 1, 2, ... in
// input order) and writes the records of the listed symbol identifiers for
// each chunk. decode reads records in any order, chunks interleaved, and
// writes [chunk id: 4 bytes BE][K x T bytes] for each chunk as it
// completes; chunks left undecoded are reported on stderr and make the exit
// status 1. Symbol identifiers are the system's: below K source symbols,
// from K' (RFC 6330 Table 2) up repair symbols. With --esi they are RFC 6330
// encoding symbol ids instead (repair symbols from K), for tools that speak
// ESIs; both agree when K is a K' of Table 2.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "raptorq/encoder.h"
#include "raptorq/systematic.h"
#include "session/p2p/chunk_assembly.h"

namespace {

constexpr int kUsageError = 2;

void usage() {
  std::fprintf(stderr,
               "usage: lumora-rq encode --k K --t T [--esi] --ids LIST < chunks > records\n"
               "       lumora-rq decode --k K --t T [--esi] < records > chunks\n"
               "LIST: identifiers and ranges, e.g. 0-31,40,64-71\n");
}

bool parse_u32(const char* s, uint32_t* out) {
  if (*s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0xffffffffull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parse_ids(const std::string& list, std::vector<uint32_t>* ids) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t dash = item.find('-');
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (dash == std::string::npos) {
      if (!parse_u32(item.c_str(), &lo)) return false;
      hi = lo;
    } else if (!parse_u32(item.substr(0, dash).c_str(), &lo) ||
               !parse_u32(item.substr(dash + 1).c_str(), &hi) || hi < lo || hi - lo >= (1u << 24)) {
      return false;
    }
    for (uint64_t x = lo; x <= hi; ++x) ids->push_back(static_cast<uint32_t>(x));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return !ids->empty();
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads exactly n bytes; returns the count read (short only at the end).
size_t read_full(uint8_t* p, size_t n) { return std::fread(p, 1, n, stdin); }

bool write_full(const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, stdout) == n; }

// Translation between the identifiers on the wire and internal symbol ids.
struct Numbering {
  uint32_t k = 0;
  uint32_t shift = 0;  // K' - K with --esi, else 0
  uint32_t to_isi(uint32_t id) const { return id < k ? id : id + shift; }
};

int encode(uint32_t k, uint32_t t, const std::vector<uint32_t>& ids, const Numbering& num) {
  const size_t chunk_size = static_cast<size_t>(k) * t;
  std::vector<uint8_t> chunk(chunk_size);
  std::vector<uint8_t> record(8 + t);
  for (uint32_t chunk_id = 0;; ++chunk_id) {
    size_t got = read_full(chunk.data(), chunk_size);
    if (got == 0) break;
    if (got < chunk_size) {
      std::fprintf(stderr, "lumora-rq: input ends inside chunk %u (%zu of %zu bytes)\n", chunk_id, got,
                   chunk_size);
      return 1;
    }
    lumora::rq::Encoder e;
    if (e.init(k, t, chunk.data()) != 0) {
      std::fprintf(stderr, "lumora-rq: cannot encode chunk %u\n", chunk_id);
      return 1;
    }
    put_be32(record.data(), chunk_id);
    for (uint32_t id : ids) {
      put_be32(record.data() + 4, id);
      e.symbol(num.to_isi(id), record.data() + 8);
      if (!write_full(record.data(), record.size())) {
        std::fprintf(stderr, "lumora-rq: write failed\n");
        return 1;
      }
    }
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int decode(uint32_t k, uint32_t t, const Numbering& num) {
  const size_t chunk_size = static_cast<size_t>(k) * t;
  std::map<uint32_t, std::unique_ptr<lumora::ChunkAssembly>> pending;
  std::set<uint32_t> done;
  std::map<uint32_t, std::string> failed;  // chunk id -> why
  std::vector<uint8_t> record(8 + t);
  std::vector<uint8_t> out(4 + chunk_size);
  uint64_t n = 0;
  int status = 0;
  for (;; ++n) {
    size_t got = read_full(record.data(), record.size());
    if (got == 0) break;
    if (got < record.size()) {
      std::fprintf(stderr, "lumora-rq: input ends inside record %llu (%zu of %zu bytes)\n",
                   static_cast<unsigned long long>(n), got, record.size());
      status = 1;
      break;
    }
    uint32_t chunk_id = get_be32(record.data());
    uint32_t id = num.to_isi(get_be32(record.data() + 4));
    if (done.count(chunk_id) != 0 || failed.count(chunk_id) != 0) continue;
    auto& a = pending[chunk_id];
    if (!a) a = lumora::ChunkAssembly::create(k, static_cast<uint32_t>(chunk_size), chunk_id);
    if (!a) {
      std::fprintf(stderr, "lumora-rq: out of memory\n");
      return 1;
    }
    bool decoded = false;
    if (a->offer(chunk_id, id, record.data() + 8, t, n, &decoded) == lumora::ChunkAssembly::Offered::kRefused) {
      failed[chunk_id] = "no decode from " + std::to_string(a->stored()) + " distinct symbols";
      pending.erase(chunk_id);
      continue;
    }
    if (!decoded) continue;
    put_be32(out.data(), chunk_id);
    for (uint32_t i = 0; i < k; ++i) a->get_source_symbol(i, out.data() + 4 + static_cast<size_t>(i) * t, t);
    if (!write_full(out.data(), out.size())) {
      std::fprintf(stderr, "lumora-rq: write failed\n");
      return 1;
    }
    done.insert(chunk_id);
    pending.erase(chunk_id);
  }
  for (const auto& [chunk_id, a] : pending) {
    failed[chunk_id] = "not decoded, " + std::to_string(a->stored()) + " distinct symbols";
  }
  for (const auto& [chunk_id, why] : failed) {
    std::fprintf(stderr, "lumora-rq: chunk %u: %s\n", chunk_id, why.c_str());
    status = 1;
  }
  if (std::fflush(stdout) != 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return kUsageError;
  }
  std::string mode = argv[1];
  uint32_t k = 0;
  uint32_t t = 0;
  std::vector<uint32_t> ids;
  bool have_ids = false;
  bool esi = false;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--esi") {
      esi = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage();
      return kUsageError;
    }
    const char* val = argv[++i];
    bool ok = opt == "--k"     ? parse_u32(val, &k)
              : opt == "--t"   ? parse_u32(val, &t)
              : opt == "--ids" ? (have_ids = true, parse_ids(val, &ids))
                               : false;
    if (!ok) {
      std::fprintf(stderr, "lumora-rq: bad option %s %s\n", opt.c_str(), val);
      return kUsageError;
    }
  }
  // The chunk assembly's bounds, for encode as well, so that whatever is
  // encoded here can be decoded here.
  if (k == 0 || k > lumora::ChunkAssembly::kMaxSymbols || t == 0 ||
      t > lumora::ChunkAssembly::kMaxSymbolSize) {
    std::fprintf(stderr, "lumora-rq: --k must be 1..%u and --t 1..%u\n", lumora::ChunkAssembly::kMaxSymbols,
                 lumora::ChunkAssembly::kMaxSymbolSize);
    return kUsageError;
  }
  Numbering num;
  num.k = k;
  if (esi) {
    lumora::rq::CodeParams p;
    lumora::rq::code_params(k, &p);
    num.shift = p.k_prime - k;
  }
  if (mode == "encode" && have_ids) return encode(k, t, ids, num);
  if (mode == "decode" && !have_ids) return decode(k, t, num);
  usage();
  return kUsageError;
}
