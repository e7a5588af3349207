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
using rtmfp::lumora::BinaryReader;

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

void checkObject(const Bounds& b, const AmfObject& o, int depth);

void checkValue(const Bounds& b, const AmfValue& v, int depth) {
  b.range(v.name, v.nameLength);
  switch (v.type) {
    case AMF_NUMBER:
    case AMF_BOOLEAN:
    case AMF_NULL:
    case AMF_DATE:
      break;
    case AMF_STRING:
    case AMF_XML_DOC:
    case AMF_AVMPLUS:
      b.range(v.bytes, v.length);
      break;
    case AMF_OBJECT:
      if (depth >= kMaxDepth) abort();
      checkObject(b, v.object, depth + 1);
      break;
    default:
      abort();
  }
  if (v.type != AMF_OBJECT && v.object.values != nullptr) abort();
}

void checkObject(const Bounds& b, const AmfObject& o, int depth) {
  if (o.count < 0 || o.count > o.capacity || o.capacity % 16 != 0) abort();
  if ((o.capacity == 0) != (o.values == nullptr)) abort();
  for (int32_t i = 0; i < o.count; ++i) checkValue(b, o.values[i], depth);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders log every refusal to standard output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bounds b{data, data + size};
  for (bool withName : {false, true}) {
    AmfValue value;
    int n = decodeValue(&value, data, size, withName);
    b.consumed(n);
    if (n >= 0) checkValue(b, value, 0);
    if (n < 0 && value.type != AMF_INVALID) abort();
    resetValue(&value);

    AmfObject object;
    n = decodeObject(&object, data, size, withName);
    b.consumed(n);
    checkObject(b, object, 1);
    resetObject(&object);

    // The first byte as the count of the values after it.
    if (size > 0) {
      n = decodeArray(&object, data + 1, size - 1, data[0], withName);
      b.consumed(n);
      checkObject(b, object, 1);
      resetObject(&object);
    }

    // Values one after the other until the bytes run out or one is refused.
    BinaryReader r(data, size);
    while (r.available() > 0 && r.error() == 0) {
      size_t before = r.available();
      readValue(r, &value, withName);
      if (r.error() == 0) {
        if (r.available() >= before) abort();
        checkValue(b, value, 0);
      }
      resetValue(&value);
    }
  }

  BinaryReader r(data, size);
  uint32_t u29 = readU29(r);
  if (u29 > 0x1FFFFFFF || (r.error() != 0 && u29 != 0)) abort();
  AmfValue bytes;
  readByteArray(r, &bytes);
  if (r.error() == 0) {
    if (bytes.type != AMF_AVMPLUS) abort();
    b.range(bytes.bytes, bytes.length);
  }
  resetValue(&bytes);
  return 0;
}
