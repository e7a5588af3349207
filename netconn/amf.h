// The Action Message Format subset the NetConnection messages use: AMF0
// values, plus the AMF3 ByteArray reached through AMF0's AVM+ switch
// marker. Decoded strings and byte arrays point into the caller's buffer
// (never copied), which must outlive the value; only the property arrays of
// objects are allocated. Big-endian throughout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/byte_io.h"

namespace rtmfp::amf {

// AMF0 markers (and the type codes of decoded values).
constexpr int32_t AMF_NUMBER = 0x00;
constexpr int32_t AMF_BOOLEAN = 0x01;
constexpr int32_t AMF_STRING = 0x02;
constexpr int32_t AMF_OBJECT = 0x03;
constexpr int32_t AMF_MOVIECLIP = 0x04;
constexpr int32_t AMF_NULL = 0x05;
constexpr int32_t AMF_UNDEFINED = 0x06;
constexpr int32_t AMF_REFERENCE = 0x07;
constexpr int32_t AMF_ECMA_ARRAY = 0x08;
constexpr int32_t AMF_OBJECT_END = 0x09;
constexpr int32_t AMF_STRICT_ARRAY = 0x0A;
constexpr int32_t AMF_DATE = 0x0B;
constexpr int32_t AMF_LONG_STRING = 0x0C;
constexpr int32_t AMF_UNSUPPORTED = 0x0D;
constexpr int32_t AMF_RECORDSET = 0x0E;
constexpr int32_t AMF_XML_DOC = 0x0F;
constexpr int32_t AMF_TYPED_OBJECT = 0x10;
constexpr int32_t AMF_AVMPLUS = 0x11;  // decoded value: an AMF3 ByteArray
constexpr int32_t AMF_INVALID = 0xFF;

constexpr uint8_t AMF3_BYTE_ARRAY = 0x0C;

// Objects and arrays nest at most this deep; deeper input fails the decode.
constexpr int kMaxDepth = 32;

struct AmfValue;

struct AmfObject {
  int32_t count = 0;
  AmfValue* values = nullptr;  // owned; capacity grows in blocks of 16 entries
  int32_t capacity = 0;
};

struct AmfValue {
  const uint8_t* name = nullptr;  // into the decoded bytes; null when unnamed
  uint32_t nameLength = 0;
  int32_t type = AMF_INVALID;
  double number = 0;              // number, boolean (1.0 / 0.0), date
  const uint8_t* bytes = nullptr; // string, XML document, byte array
  uint32_t length = 0;
  AmfObject object;               // object (ECMA and strict arrays too)
  int16_t utcOffset = 0;          // dates only
};

// Each returns the bytes consumed, or -1 (with the INFO line of the refusal).
int decodeValue(AmfValue* out, const uint8_t* bytes, size_t length, bool withName);
int decodeObject(AmfObject* out, const uint8_t* bytes, size_t length, bool withName);
int decodeArray(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool withName);

// The property at `index` when 0 <= index < count; otherwise the first whose
// name equals `name` (length, then bytes); otherwise a shared invalid value
// (type AMF_INVALID). Never null.
const AmfValue* findProperty(const AmfObject& object, const char* name, int32_t index = -1);

// Frees nested property arrays (recursively), clears pointers, type 0xFF.
void resetValue(AmfValue* value);
void resetObject(AmfObject* object);

// --- writer operations: each writes the whole value or, when it does not
// fit, nothing and sets E_OVERFLOW; nothing is written once an error is set.
void writeCommand(lumora::BinaryWriter& w, const char* name);
void writeCommandAmf3(lumora::BinaryWriter& w, const char* name);
void writeNull(lumora::BinaryWriter& w);
void writeNumber(lumora::BinaryWriter& w, double value);
void writeString(lumora::BinaryWriter& w, const uint8_t* bytes, size_t length);
void writeString(lumora::BinaryWriter& w, const char* text);  // up to its zero
void writeObjectStart(lumora::BinaryWriter& w);
void writeObjectEnd(lumora::BinaryWriter& w);
// Names longer than 65535 bytes set E_BADVLU (2).
void writeNamedString(lumora::BinaryWriter& w, const char* name, const char* value);
void writeNamedNumber(lumora::BinaryWriter& w, const char* name, double value);
void writeNamedBoolean(lumora::BinaryWriter& w, const char* name, bool value);
// Values above 0x1FFFFFFF set E_BADVLU (2).
void writeU29(lumora::BinaryWriter& w, uint32_t value);
void writeByteArray(lumora::BinaryWriter& w, const uint8_t* bytes, size_t length);

// --- reader operations: E_OVERFLOW when the bytes run out, E_BADVLU (2)
// for bad data; an empty result on error.
uint32_t readU29(lumora::BinaryReader& r);
// 0x11 0x0C, U29 (length x 2 + 1), the bytes: `out` points at them.
void readByteArray(lumora::BinaryReader& r, AmfValue* out);
// decodeValue on the remaining bytes, advancing past what it consumed.
void readValue(lumora::BinaryReader& r, AmfValue* out, bool withName);

}  // namespace rtmfp::amf
