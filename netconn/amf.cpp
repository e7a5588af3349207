#include "netconn/amf.h"

#include <bit>
#include <climits>
#include <cstring>

#include "rtmfp/log.h"

namespace rtmfp::amf {

using lumora::BinaryReader;
using lumora::BinaryWriter;
using lumora::kIoBadVlu;
using lumora::kIoOverflow;

namespace {

// Consumed counts are returned as int: longer inputs are decoded as if they
// ended here.
constexpr size_t kMaxInput = INT32_MAX;
constexpr int32_t kGrowBy = 16;
constexpr uint32_t kMaxU29 = 0x1FFFFFFF;

size_t clamp_length(size_t length) { return length < kMaxInput ? length : kMaxInput; }

size_t text_length(const char* text) { return text ? std::strlen(text) : 0; }

// Capacity after `capacity`: whole blocks of 16 entries, one block at a time
// while the array is small, then half the capacity again (rounded up to a
// block): one block at a time would reallocate and copy a message of a
// million one-byte values 65536 times. 0 when the count would overflow.
int32_t grown_capacity(int32_t capacity) {
  int64_t add = capacity < 3 * kGrowBy ? kGrowBy : capacity / 2;
  int64_t grown = (capacity + add + kGrowBy - 1) / kGrowBy * kGrowBy;
  return grown > INT32_MAX ? 0 : static_cast<int32_t>(grown);
}

// Adds `value` (ownership of its nested arrays included) at the end.
bool append(AmfObject* object, const AmfValue& value) {
  if (object->count == object->capacity) {
    int32_t capacity = grown_capacity(object->capacity);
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

double read_double(BinaryReader& r) {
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
// `length_bytes` bytes, then that many bytes.
bool read_text(BinaryReader& r, AmfValue* out, size_t length_bytes) {
  size_t n = length_bytes == 2 ? r.read16() : r.read32();
  if (r.error() || n > r.available()) return false;
  out->bytes = r.read_bytes(n);
  out->length = static_cast<uint32_t>(n);
  return true;
}

// One decode of one buffer. `depth` counts the objects and arrays around
// what is being decoded (0 at the top).
class Decoder {
 public:
  explicit Decoder(const uint8_t* bytes) : reported_begin_(bytes), reported_end_(bytes) {}

  int value(AmfValue* out, const uint8_t* bytes, size_t length, bool with_name, int depth);
  int object(AmfObject* out, const uint8_t* bytes, size_t length, bool with_name, int depth);
  int array(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool with_name, int depth);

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
  const uint8_t* reported_begin_;
  const uint8_t* reported_end_;
};

int Decoder::value(AmfValue* out, const uint8_t* bytes, size_t length, bool with_name, int depth) {
  reset_value(out);
  if (length == 0 || bytes == nullptr) {
    RTMFP_INFO("Empty buffer/no buffer pointer!\n");
    return -1;
  }
  // An unnamed null stands where a named value was expected.
  if (bytes[0] == kAmfNull) with_name = false;
  BinaryReader r(bytes, length);
  if (with_name) {
    if (length < 4) {
      RTMFP_INFO("Not enough data for decoding with name, less than 4 bytes!\n");
      return -1;
    }
    uint16_t name_length = r.read16();
    if (name_length > length - 2) {
      RTMFP_INFO("Name size out of range: namesize (%d) > len (%d) - 2\n", static_cast<int>(name_length),
                 static_cast<int>(length));
      return -1;
    }
    out->name = r.read_bytes(name_length);
    out->name_length = name_length;
  }
  if (r.available() == 0 || !payload(r, out, r.read8(), depth) || r.error()) {
    reset_value(out);
    return -1;
  }
  return static_cast<int>(r.position());
}

// Decodes the payload after `marker` into `out`; false refuses the value.
bool Decoder::payload(BinaryReader& r, AmfValue* out, uint8_t marker, int depth) {
  out->type = marker;
  switch (marker) {
    case kAmfNumber:
      if (r.available() < 8) return false;
      out->number = read_double(r);
      return true;
    case kAmfBoolean:
      if (r.available() < 1) return false;
      out->number = r.read8() != 0 ? 1.0 : 0.0;
      return true;
    case kAmfString:
      return read_text(r, out, 2);
    case kAmfObject:
      return nested(r, object(&out->object, r.current(), r.available(), true, depth));
    case kAmfMovieclip:
      RTMFP_INFO("AMF_MOVIECLIP reserved!\n");
      return false;
    case kAmfNull:
    case kAmfUndefined:
    case kAmfUnsupported:
      out->type = kAmfNull;
      return true;
    case kAmfReference:
      RTMFP_INFO("AMF_REFERENCE not supported!\n");
      return false;
    case kAmfEcmaArray:
      r.skip(4);  // the count: the properties run to the end marker
      if (r.error()) return false;
      out->type = kAmfObject;
      return nested(r, object(&out->object, r.current(), r.available(), true, depth));
    case kAmfObjectEnd:
      return false;
    case kAmfStrictArray: {
      uint32_t count = r.read32();
      if (r.error()) return false;
      // Every value takes at least one byte.
      if (count > r.available()) {
        RTMFP_INFO("Array count out of range: count (%u) > len (%d)\n", count, static_cast<int>(r.available()));
        return false;
      }
      out->type = kAmfObject;
      return nested(r, array(&out->object, r.current(), r.available(), static_cast<int32_t>(count), false, depth));
    }
    case kAmfDate:
      RTMFP_INFO("AMF_DATE\n");
      if (r.available() < 10) return false;
      out->number = read_double(r);
      out->utc_offset = static_cast<int16_t>(r.read16());
      return true;
    case kAmfLongString:
      out->type = kAmfString;
      return read_text(r, out, 4);
    case kAmfRecordset:
      RTMFP_INFO("AMF_RECORDSET reserved!\n");
      return false;
    case kAmfXmlDoc:
      return read_text(r, out, 4);
    case kAmfTypedObject:
      RTMFP_INFO("AMF_TYPED_OBJECT not supported!\n");
      return false;
    case kAmfAvmplus: {
      // Only the AMF3 ByteArray: 0x0C, U29 (length x 2 + 1), the bytes.
      out->name = nullptr;
      out->name_length = 0;
      if (r.read8() != kAmf3ByteArray) return false;
      uint32_t n = read_u29(r) / 2;
      if (r.error() || n > r.available()) return false;
      out->bytes = r.read_bytes(n);
      out->length = n;
      return true;
    }
    default:
      RTMFP_INFO("unknown datatype 0x%02x, @%p\n", static_cast<unsigned>(marker),
                 static_cast<const void*>(r.current() - 1));
      return false;
  }
}

int Decoder::object(AmfObject* out, const uint8_t* bytes, size_t length, bool with_name, int depth) {
  if (!enter(depth)) return -1;
  size_t pos = 0;
  bool error = false;
  size_t failed_at = 0;
  // Each pass consumes at least one byte.
  while (pos < length) {
    if (length - pos >= 3 && bytes[pos] == 0 && bytes[pos + 1] == 0 && bytes[pos + 2] == kAmfObjectEnd) break;
    if (error) {
      if (bytes + pos < reported_begin_ || bytes + pos >= reported_end_) {
        RTMFP_INFO("DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!\n");
      }
      ++pos;
      continue;
    }
    AmfValue property;
    int n = value(&property, bytes + pos, length - pos, with_name, depth + 1);
    if (n < 0 || !append(out, property)) {
      reset_value(&property);
      error = true;
      failed_at = pos;
      continue;
    }
    pos += static_cast<size_t>(n);
  }
  if (error) {
    // This run began before the last one; it joins it when it reached it.
    if (bytes + pos < reported_begin_) reported_end_ = bytes + pos;
    if (bytes + pos > reported_end_) reported_end_ = bytes + pos;
    reported_begin_ = bytes + failed_at;
    // A property that failed fails the object, end marker or not.
    return -1;
  }
  if (pos < length) pos += 3;  // the end marker
  return static_cast<int>(pos);
}

int Decoder::array(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool with_name,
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
    int n = value(&item, bytes + pos, length - pos, with_name, depth + 1);
    // The rest would start at the same bytes and fail the same way.
    if (n < 0) return -1;
    if (!append(out, item)) {
      reset_value(&item);
      return -1;
    }
    pos += static_cast<size_t>(n);
  }
  return static_cast<int>(pos);
}

// Whether `n` more bytes fit; sets E_OVERFLOW when they do not. False once
// an error is set, so that a value is written whole or not at all.
bool reserve(BinaryWriter& w, size_t n) {
  if (w.error() != lumora::kIoOk) return false;
  if (n > w.available()) {
    w.set_error(kIoOverflow);
    return false;
  }
  return true;
}

size_t string_size(size_t length) { return (length < 0x10000 ? 3 : 5) + length; }

// Callers have reserved string_size(length).
void put_string(BinaryWriter& w, const uint8_t* bytes, size_t length) {
  if (length < 0x10000) {
    w.write8(kAmfString);
    w.write16(static_cast<uint16_t>(length));
  } else {
    w.write8(kAmfLongString);
    w.write32(static_cast<uint32_t>(length));
  }
  w.write_bytes(bytes, length);
}

void put_number(BinaryWriter& w, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  w.write8(kAmfNumber);
  w.write32(static_cast<uint32_t>(bits >> 32));
  w.write32(static_cast<uint32_t>(bits));
}

size_t u29_size(uint32_t value) {
  if (value < 0x80) return 1;
  if (value < 0x4000) return 2;
  if (value < 0x200000) return 3;
  return 4;
}

// Reserves the 16-bit length and the bytes of `name` plus `value_size`, or
// refuses a name too long for its length field (E_BADVLU).
bool reserve_named(BinaryWriter& w, size_t name_length, size_t value_size) {
  if (w.error() != lumora::kIoOk) return false;
  if (name_length > 0xFFFF) {
    w.set_error(kIoBadVlu);
    return false;
  }
  return reserve(w, 2 + name_length + value_size);
}

void put_name(BinaryWriter& w, const char* name, size_t name_length) {
  w.write16(static_cast<uint16_t>(name_length));
  w.write_bytes(name, name_length);
}

// Writes the command header of `header_size` bytes then `name` as a string.
void put_command(BinaryWriter& w, const uint8_t* header, size_t header_size, const char* name) {
  size_t length = text_length(name);
  if (length > UINT32_MAX) {
    w.set_error(kIoOverflow);
    return;
  }
  if (!reserve(w, header_size + string_size(length))) return;
  w.write_bytes(header, header_size);
  put_string(w, reinterpret_cast<const uint8_t*>(name), length);
}

}  // namespace

int decode_value(AmfValue* out, const uint8_t* bytes, size_t length, bool with_name) {
  if (out == nullptr) return -1;
  return Decoder(bytes).value(out, bytes, clamp_length(length), with_name, 0);
}

int decode_object(AmfObject* out, const uint8_t* bytes, size_t length, bool with_name) {
  if (out == nullptr) return -1;
  return Decoder(bytes).object(out, bytes, bytes ? clamp_length(length) : 0, with_name, 0);
}

int decode_array(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool with_name) {
  if (out == nullptr) return -1;
  return Decoder(bytes).array(out, bytes, bytes ? clamp_length(length) : 0, count, with_name, 0);
}

const AmfValue* find_property(const AmfObject& object, const char* name, int32_t index) {
  static const AmfValue kInvalid;
  if (index >= 0 && index < object.count) return &object.values[index];
  if (name == nullptr) return &kInvalid;
  size_t length = std::strlen(name);
  for (int32_t i = 0; i < object.count; ++i) {
    const AmfValue& v = object.values[i];
    if (v.name_length == length && (length == 0 || std::memcmp(v.name, name, length) == 0)) return &v;
  }
  return &kInvalid;
}

void reset_value(AmfValue* value) {
  if (value == nullptr) return;
  reset_object(&value->object);
  *value = AmfValue{};
}

void reset_object(AmfObject* object) {
  if (object == nullptr) return;
  for (int32_t i = 0; i < object->count; ++i) reset_value(&object->values[i]);
  delete[] object->values;
  *object = AmfObject{};
}

// --- writer ---

void write_command(BinaryWriter& w, const char* name) {
  static const uint8_t kHeader[] = {0x14, 0, 0, 0, 0};
  put_command(w, kHeader, sizeof kHeader, name);
}

void write_command_amf3(BinaryWriter& w, const char* name) {
  static const uint8_t kHeader[] = {kAmfAvmplus, 0x04, 0, 0, 0, 0};
  put_command(w, kHeader, sizeof kHeader, name);
}

void write_null(BinaryWriter& w) {
  if (reserve(w, 1)) w.write8(kAmfNull);
}

void write_number(BinaryWriter& w, double value) {
  if (reserve(w, 9)) put_number(w, value);
}

void write_string(BinaryWriter& w, const uint8_t* bytes, size_t length) {
  if (length > UINT32_MAX) {
    w.set_error(kIoOverflow);
    return;
  }
  if (reserve(w, string_size(length))) put_string(w, bytes, length);
}

void write_string(BinaryWriter& w, const char* text) {
  write_string(w, reinterpret_cast<const uint8_t*>(text), text_length(text));
}

void write_object_start(BinaryWriter& w) {
  if (reserve(w, 1)) w.write8(kAmfObject);
}

void write_object_end(BinaryWriter& w) {
  if (!reserve(w, 3)) return;
  w.write16(0);
  w.write8(kAmfObjectEnd);
}

void write_named_string(BinaryWriter& w, const char* name, const char* value) {
  size_t name_length = text_length(name);
  size_t length = text_length(value);
  if (length > UINT32_MAX) {
    w.set_error(kIoOverflow);
    return;
  }
  if (!reserve_named(w, name_length, string_size(length))) return;
  put_name(w, name, name_length);
  put_string(w, reinterpret_cast<const uint8_t*>(value), length);
}

void write_named_number(BinaryWriter& w, const char* name, double value) {
  size_t name_length = text_length(name);
  if (!reserve_named(w, name_length, 9)) return;
  put_name(w, name, name_length);
  put_number(w, value);
}

void write_named_boolean(BinaryWriter& w, const char* name, bool value) {
  size_t name_length = text_length(name);
  if (!reserve_named(w, name_length, 2)) return;
  put_name(w, name, name_length);
  w.write8(kAmfBoolean);
  w.write8(value ? 1 : 0);
}

void write_u29(BinaryWriter& w, uint32_t value) {
  if (w.error() != lumora::kIoOk) return;
  if (value > kMaxU29) {
    w.set_error(kIoBadVlu);
    return;
  }
  size_t n = u29_size(value);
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

void write_byte_array(BinaryWriter& w, const uint8_t* bytes, size_t length) {
  if (w.error() != lumora::kIoOk) return;
  // The inline flag takes the low bit: length x 2 + 1 must fit the U29.
  if (length > kMaxU29 / 2) {
    w.set_error(kIoBadVlu);
    return;
  }
  uint32_t header = static_cast<uint32_t>(length) * 2 + 1;
  if (!reserve(w, 2 + u29_size(header) + length)) return;
  w.write8(kAmfAvmplus);
  w.write8(kAmf3ByteArray);
  write_u29(w, header);
  w.write_bytes(bytes, length);
}

// --- reader ---

uint32_t read_u29(BinaryReader& r) {
  uint32_t value = 0;
  for (int i = 0; i < 3; ++i) {
    uint8_t b = r.read8();
    if (r.error() != lumora::kIoOk) return 0;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return value;
  }
  uint8_t b = r.read8();
  if (r.error() != lumora::kIoOk) return 0;
  return (value << 8) | b;
}

void read_byte_array(BinaryReader& r, AmfValue* out) {
  if (out == nullptr) {
    r.set_error(kIoBadVlu);
    return;
  }
  reset_value(out);
  uint8_t marker = r.read8();
  uint8_t type = r.read8();
  if (r.error() != lumora::kIoOk) return;
  if (marker != kAmfAvmplus || type != kAmf3ByteArray) {
    r.set_error(kIoBadVlu);
    return;
  }
  uint32_t length = read_u29(r) / 2;
  const uint8_t* bytes = r.read_bytes(length);
  if (bytes == nullptr) return;
  out->type = kAmfAvmplus;
  out->bytes = bytes;
  out->length = length;
}

void read_value(BinaryReader& r, AmfValue* out, bool with_name) {
  if (r.error() != lumora::kIoOk) {
    reset_value(out);
    return;
  }
  int n = decode_value(out, r.current(), r.available(), with_name);
  if (n < 0) {
    r.set_error(kIoBadVlu);
    return;
  }
  r.skip(static_cast<size_t>(n));
}

}  // namespace rtmfp::amf
