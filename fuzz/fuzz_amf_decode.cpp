// The AMF decoders and reader operations on arbitrary bytes. Whatever they
// accept must stay inside the input: consumed counts, names, strings and byte
// arrays, with only the decoded type codes and at most kMaxDepth levels of
// objects. Everything decoded is reset afterwards (LeakSanitizer runs).
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "netconn/amf.h"

namespace {

using namespace rtmfp::amf;
using lumora::BinaryReader;

struct Bounds {
  const uint8_t* begin;
  const uint8_t* end;

  void range(const uint8_t* p, size_t n) const {
    if (n == 0) return;
    if (p == nullptr || p < begin || p > end || n > static_cast<size_t>(end - p)) abort();
  }
  void consumed(int n) const {
    if (n < -1 || (n > 0 && static_cast<size_t>(n) > static_cast<size_t>(end - begin))) abort();
  }
};

void check_object(const Bounds& b, const AmfObject& o, int depth);

void check_value(const Bounds& b, const AmfValue& v, int depth) {
  b.range(v.name, v.name_length);
  switch (v.type) {
    case kAmfNumber:
    case kAmfBoolean:
    case kAmfNull:
    case kAmfDate:
      break;
    case kAmfString:
    case kAmfXmlDoc:
    case kAmfAvmplus:
      b.range(v.bytes, v.length);
      break;
    case kAmfObject:
      if (depth >= kMaxDepth) abort();
      check_object(b, v.object, depth + 1);
      break;
    default:
      abort();
  }
  if (v.type != kAmfObject && v.object.values != nullptr) abort();
}

void check_object(const Bounds& b, const AmfObject& o, int depth) {
  if (o.count < 0 || o.count > o.capacity || o.capacity % 16 != 0) abort();
  if ((o.capacity == 0) != (o.values == nullptr)) abort();
  for (int32_t i = 0; i < o.count; ++i) check_value(b, o.values[i], depth);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders log every refusal to standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bounds b{data, data + size};
  for (bool with_name : {false, true}) {
    AmfValue value;
    int n = decode_value(&value, data, size, with_name);
    b.consumed(n);
    if (n >= 0) check_value(b, value, 0);
    if (n < 0 && value.type != kAmfInvalid) abort();
    reset_value(&value);

    AmfObject object;
    n = decode_object(&object, data, size, with_name);
    b.consumed(n);
    check_object(b, object, 1);
    reset_object(&object);

    // The first byte as the count of the values after it.
    if (size > 0) {
      n = decode_array(&object, data + 1, size - 1, data[0], with_name);
      b.consumed(n);
      check_object(b, object, 1);
      reset_object(&object);
    }

    // Values one after the other until the bytes run out or one is refused.
    BinaryReader r(data, size);
    while (r.available() > 0 && r.error() == 0) {
      size_t before = r.available();
      read_value(r, &value, with_name);
      if (r.error() == 0) {
        if (r.available() >= before) abort();
        check_value(b, value, 0);
      }
      reset_value(&value);
    }
  }

  BinaryReader r(data, size);
  uint32_t u29 = read_u29(r);
  if (u29 > 0x1FFFFFFF || (r.error() != 0 && u29 != 0)) abort();
  AmfValue bytes;
  read_byte_array(r, &bytes);
  if (r.error() == 0) {
    if (bytes.type != kAmfAvmplus) abort();
    b.range(bytes.bytes, bytes.length);
  }
  reset_value(&bytes);
  return 0;
}
