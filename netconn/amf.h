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
constexpr int32_t kAmfNumber = 0x00;
constexpr int32_t kAmfBoolean = 0x01;
constexpr int32_t kAmfString = 0x02;
constexpr int32_t kAmfObject = 0x03;
constexpr int32_t kAmfMovieclip = 0x04;
constexpr int32_t kAmfNull = 0x05;
constexpr int32_t kAmfUndefined = 0x06;
constexpr int32_t kAmfReference = 0x07;
constexpr int32_t kAmfEcmaArray = 0x08;
constexpr int32_t kAmfObjectEnd = 0x09;
constexpr int32_t kAmfStrictArray = 0x0A;
constexpr int32_t kAmfDate = 0x0B;
constexpr int32_t kAmfLongString = 0x0C;
constexpr int32_t kAmfUnsupported = 0x0D;
constexpr int32_t kAmfRecordset = 0x0E;
constexpr int32_t kAmfXmlDoc = 0x0F;
constexpr int32_t kAmfTypedObject = 0x10;
constexpr int32_t kAmfAvmplus = 0x11;  // decoded value: an AMF3 ByteArray
constexpr int32_t kAmfInvalid = 0xFF;

constexpr uint8_t kAmf3ByteArray = 0x0C;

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
  uint32_t name_length = 0;
  int32_t type = kAmfInvalid;
  double number = 0;              // number, boolean (1.0 / 0.0), date
  const uint8_t* bytes = nullptr; // string, XML document, byte array
  uint32_t length = 0;
  AmfObject object;               // object (ECMA and strict arrays too)
  int16_t utc_offset = 0;          // dates only
};

// Each returns the bytes consumed, or -1 (with the INFO line of the refusal).
int decode_value(AmfValue* out, const uint8_t* bytes, size_t length, bool with_name);
int decode_object(AmfObject* out, const uint8_t* bytes, size_t length, bool with_name);
int decode_array(AmfObject* out, const uint8_t* bytes, size_t length, int32_t count, bool with_name);

// The property at `index` when 0 <= index < count; otherwise the first whose
// name equals `name` (length, then bytes); otherwise a shared invalid value
// (type AMF_INVALID). Never null.
const AmfValue* find_property(const AmfObject& object, const char* name, int32_t index = -1);

// Frees nested property arrays (recursively), clears pointers, type 0xFF.
void reset_value(AmfValue* value);
void reset_object(AmfObject* object);

// --- writer operations: each writes the whole value or, when it does not
// fit, nothing and sets E_OVERFLOW; nothing is written once an error is set.
void write_command(lumora::BinaryWriter& w, const char* name);
void write_command_amf3(lumora::BinaryWriter& w, const char* name);
void write_null(lumora::BinaryWriter& w);
void write_number(lumora::BinaryWriter& w, double value);
void write_string(lumora::BinaryWriter& w, const uint8_t* bytes, size_t length);
void write_string(lumora::BinaryWriter& w, const char* text);  // up to its zero
void write_object_start(lumora::BinaryWriter& w);
void write_object_end(lumora::BinaryWriter& w);
// Names longer than 65535 bytes set E_BADVLU (2).
void write_named_string(lumora::BinaryWriter& w, const char* name, const char* value);
void write_named_number(lumora::BinaryWriter& w, const char* name, double value);
void write_named_boolean(lumora::BinaryWriter& w, const char* name, bool value);
// Values above 0x1FFFFFFF set E_BADVLU (2).
void write_u29(lumora::BinaryWriter& w, uint32_t value);
void write_byte_array(lumora::BinaryWriter& w, const uint8_t* bytes, size_t length);

// --- reader operations: E_OVERFLOW when the bytes run out, E_BADVLU (2)
// for bad data; an empty result on error.
uint32_t read_u29(lumora::BinaryReader& r);
// 0x11 0x0C, U29 (length x 2 + 1), the bytes: `out` points at them.
void read_byte_array(lumora::BinaryReader& r, AmfValue* out);
// decode_value on the remaining bytes, advancing past what it consumed.
void read_value(lumora::BinaryReader& r, AmfValue* out, bool with_name);

}  // namespace rtmfp::amf
