#include "netconn/amf.h"

#include <bit>
#include <climits>
#include <cstring>

#include "rtmfp/log.h"

namespace rtmfp::amf {

using lumora::BinaryReader;
using lumora::BinaryWriter;
using lumora::E_BADVLU;
using lumora::E_OVERFLOW;

namespace {

// Consumed counts are returned as int: longer inputs are decoded as if they
// ended here.
constexpr size_t kMaxInput = INT32_MAX;
constexpr int32_t kGrowBy = 16;
constexpr uint32_t kMaxU29 = 0x1FFFFFFF;

size_t clampLength(size_t length) { return length < kMaxInput ? length : kMaxInput; }

size_t textLength(const char* text) { return text ? std::strlen(text) : 0; }

// Capacity after `capacity`: whole blocks of 16 entries, one block at a time
// while the array is small, then half the capacity again (rounded up to a
// block): one block at a time would reallocate and copy a message of a
// million one-byte values 65536 times. 0 when the count would overflow.
int32_t grownCapacity(int32_t capacity) {
  int64_t add = capacity < 3 * kGrowBy ? kGrowBy : capacity / 2;
  int64_t grown = (capacity + add + kGrowBy - 1) / kGrowBy * kGrowBy;
  return grown > INT32_MAX ? 0 : static_cast<int32_t>(grown);
}

// Adds `value` (ownership of its nested arrays included) at the end.
bool append(AmfObject* object, const AmfValue& value) {
  if (object->count == object->capacity) {
    int32_t capacity = grownCapacity(object->capacity);
    if (capacity == 0) return false;
    auto* values = new AmfValue[static_cast<size_t>(capacity)];
    for (int32_t i = 0; i < object->count; ++i) values[i] = object->values[i];
    delete[] object->values;
    object->values = values;
    object->capacity = capacity;
  }
  object->values[object->count++] = value;
  return true;
}

double readDouble(BinaryReader& r) {
  uint64_t high = r.read32();
  uint64_t low = r.read32();
  return std::bit_cast<double>((high << 32) | low);
}

// `depth` is the number of objects and arrays around the one being entered.
bool enter(int depth) {
  if (depth < kMaxDepth) return true;
  RTMFP_INFO("Nesting deeper than %d levels!\n", kMaxDepth);
  return false;
}

// The payload of a string, long string or XML document: a length of
// `lengthBytes` bytes, then that many bytes.
bool readText(BinaryReader& r, AmfValue* out, size_t lengthBytes) {
  size_t n = lengthBytes == 2 ? r.read16() : r.read32();
  if (r.error() || n > r.available()) return false;
  out->bytes = r.readBytes(n);
  out->length = static_cast<uint32_t>(n);
  return true;
}

// One decode of one buffer. `depth` counts the objects and arrays around
// what is being decoded (0 at the top).
class Decoder {
 public:
  explicit Decoder(const uint8_t* bytes) : reportedBegin_(bytes), reportedEnd_(bytes) {}

  int value(AmfValue* out, const uint8_t* bytes, size_t length, bool withName, int depth);
  int object(AmfObject* out, const uint8_t* bytes, size_t length, bool withName, int depth);
  int array(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool withName, int depth);

 private:
  bool payload(BinaryReader& r, AmfValue* out, uint8_t marker, int depth);
  // Advances past a nested object or array that took `n` bytes; false when
  // it was refused (-1).
  bool nested(BinaryReader& r, int n) {
    if (n < 0) return false;
    r.skip(static_cast<size_t>(n));
    return true;
  }

  // The bytes skipped last, which have had their DECODING ERROR lines. A
  // failure fails every object around it, each of which skips again from an
  // earlier byte up to the first end marker: a byte is reported once rather
  // than once per level.
  const uint8_t* reportedBegin_;
  const uint8_t* reportedEnd_;
};

int Decoder::value(AmfValue* out, const uint8_t* bytes, size_t length, bool withName, int depth) {
  resetValue(out);
  if (length == 0 || bytes == nullptr) {
    RTMFP_INFO("Empty buffer/no buffer pointer!\n");
    return -1;
  }
  // An unnamed null stands where a named value was expected.
  if (bytes[0] == AMF_NULL) withName = false;
  BinaryReader r(bytes, length);
  if (withName) {
    if (length < 4) {
      RTMFP_INFO("Not enough data for decoding with name, less than 4 bytes!\n");
      return -1;
    }
    uint16_t nameLength = r.read16();
    if (nameLength > length - 2) {
      RTMFP_INFO("Name size out of range: namesize (%d) > len (%d) - 2\n", static_cast<int>(nameLength),
                 static_cast<int>(length));
      return -1;
    }
    out->name = r.readBytes(nameLength);
    out->nameLength = nameLength;
  }
  if (r.available() == 0 || !payload(r, out, r.read8(), depth) || r.error()) {
    resetValue(out);
    return -1;
  }
  return static_cast<int>(r.position());
}

// Decodes the payload after `marker` into `out`; false refuses the value.
bool Decoder::payload(BinaryReader& r, AmfValue* out, uint8_t marker, int depth) {
  out->type = marker;
  switch (marker) {
    case AMF_NUMBER:
      if (r.available() < 8) return false;
      out->number = readDouble(r);
      return true;
    case AMF_BOOLEAN:
      if (r.available() < 1) return false;
      out->number = r.read8() != 0 ? 1.0 : 0.0;
      return true;
    case AMF_STRING:
      return readText(r, out, 2);
    case AMF_OBJECT:
      return nested(r, object(&out->object, r.current(), r.available(), true, depth));
    case AMF_MOVIECLIP:
      RTMFP_INFO("AMF_MOVIECLIP reserved!\n");
      return false;
    case AMF_NULL:
    case AMF_UNDEFINED:
    case AMF_UNSUPPORTED:
      out->type = AMF_NULL;
      return true;
    case AMF_REFERENCE:
      RTMFP_INFO("AMF_REFERENCE not supported!\n");
      return false;
    case AMF_ECMA_ARRAY:
      r.skip(4);  // the count: the properties run to the end marker
      if (r.error()) return false;
      out->type = AMF_OBJECT;
      return nested(r, object(&out->object, r.current(), r.available(), true, depth));
    case AMF_OBJECT_END:
      return false;
    case AMF_STRICT_ARRAY: {
      uint32_t count = r.read32();
      if (r.error()) return false;
      // Every value takes at least one byte.
      if (count > r.available()) {
        RTMFP_INFO("Array count out of range: count (%u) > len (%d)\n", count, static_cast<int>(r.available()));
        return false;
      }
      out->type = AMF_OBJECT;
      return nested(r, array(&out->object, r.current(), r.available(), static_cast<int32_t>(count), false, depth));
    }
    case AMF_DATE:
      RTMFP_INFO("AMF_DATE\n");
      if (r.available() < 10) return false;
      out->number = readDouble(r);
      out->utcOffset = static_cast<int16_t>(r.read16());
      return true;
    case AMF_LONG_STRING:
      out->type = AMF_STRING;
      return readText(r, out, 4);
    case AMF_RECORDSET:
      RTMFP_INFO("AMF_RECORDSET reserved!\n");
      return false;
    case AMF_XML_DOC:
      return readText(r, out, 4);
    case AMF_TYPED_OBJECT:
      RTMFP_INFO("AMF_TYPED_OBJECT not supported!\n");
      return false;
    case AMF_AVMPLUS: {
      // Only the AMF3 ByteArray: 0x0C, U29 (length x 2 + 1), the bytes.
      out->name = nullptr;
      out->nameLength = 0;
      if (r.read8() != AMF3_BYTE_ARRAY) return false;
      uint32_t n = readU29(r) / 2;
      if (r.error() || n > r.available()) return false;
      out->bytes = r.readBytes(n);
      out->length = n;
      return true;
    }
    default:
      RTMFP_INFO("unknown datatype 0x%02x, @%p\n", static_cast<unsigned>(marker),
                 static_cast<const void*>(r.current() - 1));
      return false;
  }
}

int Decoder::object(AmfObject* out, const uint8_t* bytes, size_t length, bool withName, int depth) {
  if (!enter(depth)) return -1;
  size_t pos = 0;
  bool error = false;
  size_t failedAt = 0;
  // Each pass consumes at least one byte.
  while (pos < length) {
    if (length - pos >= 3 && bytes[pos] == 0 && bytes[pos + 1] == 0 && bytes[pos + 2] == AMF_OBJECT_END) break;
    if (error) {
      if (bytes + pos < reportedBegin_ || bytes + pos >= reportedEnd_) {
        RTMFP_INFO("DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!\n");
      }
      ++pos;
      continue;
    }
    AmfValue property;
    int n = value(&property, bytes + pos, length - pos, withName, depth + 1);
    if (n < 0 || !append(out, property)) {
      resetValue(&property);
      error = true;
      failedAt = pos;
      continue;
    }
    pos += static_cast<size_t>(n);
  }
  if (error) {
    // This run began before the last one; it joins it when it reached it.
    if (bytes + pos < reportedBegin_) reportedEnd_ = bytes + pos;
    if (bytes + pos > reportedEnd_) reportedEnd_ = bytes + pos;
    reportedBegin_ = bytes + failedAt;
    // A property that failed fails the object, end marker or not.
    return -1;
  }
  if (pos < length) pos += 3;  // the end marker
  return static_cast<int>(pos);
}

int Decoder::array(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool withName,
                   int depth) {
  if (!enter(depth)) return -1;
  if (count < 0 || static_cast<size_t>(count) > length) {
    RTMFP_INFO("Array count out of range: count (%d) > len (%d)\n", static_cast<int>(count),
               static_cast<int>(length));
    return -1;
  }
  size_t pos = 0;
  for (int32_t i = 0; i < count; ++i) {
    AmfValue item;
    int n = value(&item, bytes + pos, length - pos, withName, depth + 1);
    // The rest would start at the same bytes and fail the same way.
    if (n < 0) return -1;
    if (!append(out, item)) {
      resetValue(&item);
      return -1;
    }
    pos += static_cast<size_t>(n);
  }
  return static_cast<int>(pos);
}

// Whether `n` more bytes fit; sets E_OVERFLOW when they do not. False once
// an error is set, so that a value is written whole or not at all.
bool reserve(BinaryWriter& w, size_t n) {
  if (w.error() != lumora::E_NONE) return false;
  if (n > w.available()) {
    w.setError(E_OVERFLOW);
    return false;
  }
  return true;
}

size_t stringSize(size_t length) { return (length < 0x10000 ? 3 : 5) + length; }

// Callers have reserved stringSize(length).
void putString(BinaryWriter& w, const uint8_t* bytes, size_t length) {
  if (length < 0x10000) {
    w.write8(AMF_STRING);
    w.write16(static_cast<uint16_t>(length));
  } else {
    w.write8(AMF_LONG_STRING);
    w.write32(static_cast<uint32_t>(length));
  }
  w.writeBytes(bytes, length);
}

void putNumber(BinaryWriter& w, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  w.write8(AMF_NUMBER);
  w.write32(static_cast<uint32_t>(bits >> 32));
  w.write32(static_cast<uint32_t>(bits));
}

size_t u29Size(uint32_t value) {
  if (value < 0x80) return 1;
  if (value < 0x4000) return 2;
  if (value < 0x200000) return 3;
  return 4;
}

// Reserves the 16-bit length and the bytes of `name` plus `valueSize`, or
// refuses a name too long for its length field (E_BADVLU).
bool reserveNamed(BinaryWriter& w, size_t nameLength, size_t valueSize) {
  if (w.error() != lumora::E_NONE) return false;
  if (nameLength > 0xFFFF) {
    w.setError(E_BADVLU);
    return false;
  }
  return reserve(w, 2 + nameLength + valueSize);
}

void putName(BinaryWriter& w, const char* name, size_t nameLength) {
  w.write16(static_cast<uint16_t>(nameLength));
  w.writeBytes(name, nameLength);
}

// Writes the command header of `headerSize` bytes then `name` as a string.
void putCommand(BinaryWriter& w, const uint8_t* header, size_t headerSize, const char* name) {
  size_t length = textLength(name);
  if (length > UINT32_MAX) {
    w.setError(E_OVERFLOW);
    return;
  }
  if (!reserve(w, headerSize + stringSize(length))) return;
  w.writeBytes(header, headerSize);
  putString(w, reinterpret_cast<const uint8_t*>(name), length);
}

}  // namespace

int decodeValue(AmfValue* out, const uint8_t* bytes, size_t length, bool withName) {
  if (out == nullptr) return -1;
  return Decoder(bytes).value(out, bytes, clampLength(length), withName, 0);
}

int decodeObject(AmfObject* out, const uint8_t* bytes, size_t length, bool withName) {
  if (out == nullptr) return -1;
  return Decoder(bytes).object(out, bytes, bytes ? clampLength(length) : 0, withName, 0);
}

int decodeArray(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool withName) {
  if (out == nullptr) return -1;
  return Decoder(bytes).array(out, bytes, bytes ? clampLength(length) : 0, count, withName, 0);
}

const AmfValue* findProperty(const AmfObject& object, const char* name, int32_t index) {
  static const AmfValue kInvalid;
  if (index >= 0 && index < object.count) return &object.values[index];
  if (name == nullptr) return &kInvalid;
  size_t length = std::strlen(name);
  for (int32_t i = 0; i < object.count; ++i) {
    const AmfValue& v = object.values[i];
    if (v.nameLength == length && (length == 0 || std::memcmp(v.name, name, length) == 0)) return &v;
  }
  return &kInvalid;
}

void resetValue(AmfValue* value) {
  if (value == nullptr) return;
  resetObject(&value->object);
  *value = AmfValue{};
}

void resetObject(AmfObject* object) {
  if (object == nullptr) return;
  for (int32_t i = 0; i < object->count; ++i) resetValue(&object->values[i]);
  delete[] object->values;
  *object = AmfObject{};
}

// --- writer ---

void writeCommand(BinaryWriter& w, const char* name) {
  static const uint8_t kHeader[] = {0x14, 0, 0, 0, 0};
  putCommand(w, kHeader, sizeof kHeader, name);
}

void writeCommandAmf3(BinaryWriter& w, const char* name) {
  static const uint8_t kHeader[] = {AMF_AVMPLUS, 0x04, 0, 0, 0, 0};
  putCommand(w, kHeader, sizeof kHeader, name);
}

void writeNull(BinaryWriter& w) {
  if (reserve(w, 1)) w.write8(AMF_NULL);
}

void writeNumber(BinaryWriter& w, double value) {
  if (reserve(w, 9)) putNumber(w, value);
}

void writeString(BinaryWriter& w, const uint8_t* bytes, size_t length) {
  if (length > UINT32_MAX) {
    w.setError(E_OVERFLOW);
    return;
  }
  if (reserve(w, stringSize(length))) putString(w, bytes, length);
}

void writeString(BinaryWriter& w, const char* text) {
  writeString(w, reinterpret_cast<const uint8_t*>(text), textLength(text));
}

void writeObjectStart(BinaryWriter& w) {
  if (reserve(w, 1)) w.write8(AMF_OBJECT);
}

void writeObjectEnd(BinaryWriter& w) {
  if (!reserve(w, 3)) return;
  w.write16(0);
  w.write8(AMF_OBJECT_END);
}

void writeNamedString(BinaryWriter& w, const char* name, const char* value) {
  size_t nameLength = textLength(name);
  size_t length = textLength(value);
  if (length > UINT32_MAX) {
    w.setError(E_OVERFLOW);
    return;
  }
  if (!reserveNamed(w, nameLength, stringSize(length))) return;
  putName(w, name, nameLength);
  putString(w, reinterpret_cast<const uint8_t*>(value), length);
}

void writeNamedNumber(BinaryWriter& w, const char* name, double value) {
  size_t nameLength = textLength(name);
  if (!reserveNamed(w, nameLength, 9)) return;
  putName(w, name, nameLength);
  putNumber(w, value);
}

void writeNamedBoolean(BinaryWriter& w, const char* name, bool value) {
  size_t nameLength = textLength(name);
  if (!reserveNamed(w, nameLength, 2)) return;
  putName(w, name, nameLength);
  w.write8(AMF_BOOLEAN);
  w.write8(value ? 1 : 0);
}

void writeU29(BinaryWriter& w, uint32_t value) {
  if (w.error() != lumora::E_NONE) return;
  if (value > kMaxU29) {
    w.setError(E_BADVLU);
    return;
  }
  size_t n = u29Size(value);
  if (!reserve(w, n)) return;
  if (n == 4) {
    // Three 7-bit groups with the continuation bit, then 8 bits.
    w.write8(static_cast<uint8_t>(0x80 | (value >> 22)));
    w.write8(static_cast<uint8_t>(0x80 | ((value >> 15) & 0x7F)));
    w.write8(static_cast<uint8_t>(0x80 | ((value >> 8) & 0x7F)));
    w.write8(static_cast<uint8_t>(value));
    return;
  }
  for (size_t i = n; i-- > 1;) w.write8(static_cast<uint8_t>(0x80 | ((value >> (7 * i)) & 0x7F)));
  w.write8(static_cast<uint8_t>(value & 0x7F));
}

void writeByteArray(BinaryWriter& w, const uint8_t* bytes, size_t length) {
  if (w.error() != lumora::E_NONE) return;
  // The inline flag takes the low bit: length x 2 + 1 must fit the U29.
  if (length > kMaxU29 / 2) {
    w.setError(E_BADVLU);
    return;
  }
  uint32_t header = static_cast<uint32_t>(length) * 2 + 1;
  if (!reserve(w, 2 + u29Size(header) + length)) return;
  w.write8(AMF_AVMPLUS);
  w.write8(AMF3_BYTE_ARRAY);
  writeU29(w, header);
  w.writeBytes(bytes, length);
}

// --- reader ---

uint32_t readU29(BinaryReader& r) {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t b = r.read8();
    if (r.error() != lumora::E_NONE) return 0;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return value;
  }
  uint8_t b = r.read8();
  if (r.error() != lumora::E_NONE) return 0;
  return (value << 8) | b;
}

void readByteArray(BinaryReader& r, AmfValue* out) {
  if (out == nullptr) {
    r.setError(E_BADVLU);
    return;
  }
  resetValue(out);
  uint8_t marker = r.read8();
  uint8_t type = r.read8();
  if (r.error() != lumora::E_NONE) return;
  if (marker != AMF_AVMPLUS || type != AMF3_BYTE_ARRAY) {
    r.setError(E_BADVLU);
    return;
  }
  uint32_t length = readU29(r) / 2;
  const uint8_t* bytes = r.readBytes(length);
  if (bytes == nullptr) return;
  out->type = AMF_AVMPLUS;
  out->bytes = bytes;
  out->length = length;
}

void readValue(BinaryReader& r, AmfValue* out, bool withName) {
  if (r.error() != lumora::E_NONE) {
    resetValue(out);
    return;
  }
  int n = decodeValue(out, r.current(), r.available(), withName);
  if (n < 0) {
    r.setError(E_BADVLU);
    return;
  }
  r.skip(static_cast<size_t>(n));
}

}  // namespace rtmfp::amf
