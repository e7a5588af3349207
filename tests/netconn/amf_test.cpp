/*
 * Checks an AMF0 encoder and decoder, including the AMF3 byte-array form, down to single bytes.
 * Small helpers build the expected encodings by hand, so writer and decoder are each compared with
 * literal bytes and not only with each other. Decoded text points into the input, which therefore
 * has to outlive the value, while property arrays are owned and are freed by the Value and Object
 * wrappers. Refusals are judged by return code, by the state left behind and by the log lines,
 * which LogCapture collects from stdout.
 */
#include "netconn/amf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace rtmfp::amf {
namespace {

using lumora::BinaryReader;
using lumora::BinaryWriter;
using lumora::kIoBadVlu;
using lumora::kIoOk;
using lumora::kIoOverflow;
using Bytes = std::vector<uint8_t>;
using WriteOp = std::function<void(BinaryWriter&)>;

// Values and objects that free their property arrays when the test ends.
struct Value {
  // Checks may leave a test early through an ASSERT, so the release sits in the destructor and not
  // at the end of each test.
  AmfValue v;
  ~Value() { reset_value(&v); }
};
struct Object {
  AmfObject o;
  ~Object() { reset_object(&o); }
};

// The log lines written while it lives.
class LogCapture {
 public:
  // GoogleTest allows one stdout capture at a time, so two of these must not be alive together;
  // loops create a fresh one in each round.
  LogCapture() { testing::internal::CaptureStdout(); }
  // The first call ends the capture and keeps the text; later calls return the same copy. Anything
  // logged after that first call is not seen.
  std::string text() {
    if (!done_) {
      fflush(stdout);
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  // Ends the capture even if the test never asked for the text, so the next one can start.
  ~LogCapture() { text(); }

  // How many lines carry exactly `message` (which ends in "\n").
  int count(const std::string& message) {
    // The "]:" that closes the log prefix ties the message to its start and the newline to its
    // end, so a longer line that merely contains the message is not counted.
    std::string needle = "]:" + message;
    int n = 0;
    const std::string& all = text();
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }
  // Counts everything logged, whatever it says. Together with count it shows that no unexpected
  // line was written.
  int lines() {
    int n = 0;
    for (char c : text()) n += c == '\n';
    return n;
  }

 private:
  std::string text_;
  bool done_ = false;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Big-endian, as AMF stores its lengths: 0x0102 becomes 01 02.
Bytes u16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes u32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// The IEEE 754 bits, high half first: 1.5 is 0x3FF8000000000000 and gives 3F F8 followed by six
// zero bytes.
Bytes double_bytes(double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  return cat({u32(static_cast<uint32_t>(bits >> 32)), u32(static_cast<uint32_t>(bits))});
}

Bytes number(double d) { return cat({{0x00}, double_bytes(d)}); }
// The length is cut to 16 bits, so this helper is good for strings below 65536 bytes only.
Bytes string(const std::string& s) { return cat({{0x02}, u16(static_cast<uint16_t>(s.size())), text(s)}); }
// A property name has a length but no type marker of its own; the marker that follows belongs to
// the value.
Bytes named(const std::string& name, const Bytes& value) {
  return cat({u16(static_cast<uint16_t>(name.size())), text(name), value});
}
// An end of object is a name of length 0 followed by the marker 0x09.
const Bytes kEnd = {0x00, 0x00, 0x09};

// Runs the operation in a buffer of 131072 bytes, enough for a string of 65536 with its header,
// and cuts the result to what was written. Some tests use it just to measure a size.
Bytes written(const WriteOp& op, size_t room = 1 << 17) {
  Bytes buf(room);
  BinaryWriter w(buf.data(), buf.size());
  op(w);
  EXPECT_EQ(w.error(), kIoOk);
  buf.resize(w.position());
  return buf;
}

// The length bounds the text: it lies inside the input, where no terminator follows it.
std::string str(const AmfValue& v) { return std::string(reinterpret_cast<const char*>(v.bytes), v.length); }
std::string name_of(const AmfValue& v) {
  return std::string(reinterpret_cast<const char*>(v.name), v.name_length);
}

// --- writer ---

TEST(AmfWriter, EncodesEachValue) {
  const uint8_t three[] = {'a', 'b', 'c'};
  // 64 is the first size whose length field needs two bytes. The field holds the size doubled plus
  // 1: 3 gives 7, 63 gives 127, which still fits one byte, and 64 gives 129, written as 81 01.
  const Bytes sixty_four(64, 0x5A);
  struct Case {
    const char* what;
    WriteOp op;
    Bytes bytes;
  } cases[] = {
      {"null", [](BinaryWriter& w) { write_null(w); }, {0x05}},
      {"number", [](BinaryWriter& w) { write_number(w, 1.5); }, {0x00, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"string", [](BinaryWriter& w) { write_string(w, "hi"); }, {0x02, 0x00, 0x02, 'h', 'i'}},
      {"empty string", [](BinaryWriter& w) { write_string(w, ""); }, {0x02, 0x00, 0x00}},
      {"string bytes", [&](BinaryWriter& w) { write_string(w, three, 2); }, {0x02, 0x00, 0x02, 'a', 'b'}},
      {"object start", [](BinaryWriter& w) { write_object_start(w); }, {0x03}},
      {"object end", [](BinaryWriter& w) { write_object_end(w); }, {0x00, 0x00, 0x09}},
      {"named string", [](BinaryWriter& w) { write_named_string(w, "a", "bc"); },
       {0x00, 0x01, 'a', 0x02, 0x00, 0x02, 'b', 'c'}},
      {"named number", [](BinaryWriter& w) { write_named_number(w, "n", -2.0); },
       {0x00, 0x01, 'n', 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0}},
      {"named true", [](BinaryWriter& w) { write_named_boolean(w, "t", true); }, {0x00, 0x01, 't', 0x01, 0x01}},
      {"named false", [](BinaryWriter& w) { write_named_boolean(w, "f", false); }, {0x00, 0x01, 'f', 0x01, 0x00}},
      {"command", [](BinaryWriter& w) { write_command(w, "connect"); },
       cat({{0x14, 0, 0, 0, 0, 0x02, 0x00, 0x07}, text("connect")})},
      {"command amf3", [](BinaryWriter& w) { write_command_amf3(w, "x"); },
       {0x11, 0x04, 0, 0, 0, 0, 0x02, 0x00, 0x01, 'x'}},
      {"byte array", [&](BinaryWriter& w) { write_byte_array(w, three, 3); }, {0x11, 0x0C, 0x07, 'a', 'b', 'c'}},
      {"empty byte array", [](BinaryWriter& w) { write_byte_array(w, nullptr, 0); }, {0x11, 0x0C, 0x01}},
      {"64-byte array", [&](BinaryWriter& w) { write_byte_array(w, sixty_four.data(), sixty_four.size()); },
       cat({{0x11, 0x0C, 0x81, 0x01}, sixty_four})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written(c.op), c.bytes);
  }
}

TEST(AmfWriter, StringLengthFieldWidensAt65536) {
  // 65535 is the largest length two bytes can hold. One more switches to the long-string marker
  // 0x0C with a four-byte length, so the header grows from 3 to 5 bytes.
  struct Case {
    size_t length;
    Bytes header;
  } cases[] = {
      {65535, {0x02, 0xFF, 0xFF}},
      {65536, {0x0C, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string s(c.length, 'q');
    Bytes out = written([&](BinaryWriter& w) { write_string(w, s.c_str()); });
    ASSERT_EQ(out.size(), c.header.size() + c.length);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.header.size())), c.header);
    EXPECT_EQ(out.back(), 'q');

    Value v;
    // decode_value returns the number of bytes it used, here the whole encoding, and reports both
    // forms as the same string type.
    EXPECT_EQ(decode_value(&v.v, out.data(), out.size(), false), static_cast<int>(out.size()));
    EXPECT_EQ(v.v.type, kAmfString);
    EXPECT_EQ(v.v.length, c.length);
    // The pointer lands directly behind the header, which proves that the text was not copied.
    EXPECT_EQ(v.v.bytes, out.data() + c.header.size());
  }
}

// Each operation against a buffer one byte short of its value, behind two
// bytes already written: nothing more is written and the position stays.
TEST(AmfWriter, ValueThatDoesNotFitWritesNothing) {
  const uint8_t three[] = {1, 2, 3};
  struct Case {
    const char* what;
    WriteOp op;
  } cases[] = {
      {"null", [](BinaryWriter& w) { write_null(w); }},
      {"number", [](BinaryWriter& w) { write_number(w, 3.0); }},
      {"string", [](BinaryWriter& w) { write_string(w, "hello"); }},
      {"object start", [](BinaryWriter& w) { write_object_start(w); }},
      {"object end", [](BinaryWriter& w) { write_object_end(w); }},
      {"named string", [](BinaryWriter& w) { write_named_string(w, "key", "value"); }},
      {"named number", [](BinaryWriter& w) { write_named_number(w, "key", 1.0); }},
      {"named boolean", [](BinaryWriter& w) { write_named_boolean(w, "key", true); }},
      {"command", [](BinaryWriter& w) { write_command(w, "connect"); }},
      {"command amf3", [](BinaryWriter& w) { write_command_amf3(w, "connect"); }},
      {"u29", [](BinaryWriter& w) { write_u29(w, 0x200000); }},
      {"byte array", [&](BinaryWriter& w) { write_byte_array(w, three, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t size = written(c.op).size();
    // Two bytes for the prefix and one too few for the value. A null takes 1 byte, so its buffer
    // has 2 and no room left at all.
    Bytes buf(2 + size - 1, 0xEE);
    BinaryWriter w(buf.data(), buf.size());
    w.write16(0xABCD);
    c.op(w);
    EXPECT_EQ(w.error(), kIoOverflow);
    EXPECT_EQ(w.position(), 2u);
    // The 0xEE filler would reveal a partial write, for example a property name that fitted while
    // its value did not.
    EXPECT_EQ(buf, cat({{0xAB, 0xCD}, Bytes(size - 1, 0xEE)}));
    // Once the error is set even a value that fits is not written.
    write_null(w);
    EXPECT_EQ(w.position(), 2u);
  }
}

TEST(AmfWriter, RefusesNamesTooLongForTheirLengthField) {
  // One byte over what the 16-bit name length can hold. Names have no long form, so the call is
  // refused although the buffer has ample room, and with a different error than a full buffer.
  std::string name(65536, 'n');
  Bytes buf(1 << 17);
  BinaryWriter w(buf.data(), buf.size());
  write_named_number(w, name.c_str(), 1.0);
  EXPECT_EQ(w.error(), kIoBadVlu);
  EXPECT_EQ(w.position(), 0u);
}

// --- U29 ---

TEST(AmfU29, WritesAndReadsBack) {
  // The rows pair the last value of each size with the first of the next. The first three bytes
  // carry 7 bits each under a continuation bit, the fourth a full 8. So 128 is 81 00, and
  // 0x200000, which is bit 21, lands in the second byte as C0.
  struct Case {
    uint32_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x81, 0x00}},
      {0x3FFF, {0xFF, 0x7F}},
      {0x4000, {0x81, 0x80, 0x00}},
      {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
      {0x200000, {0x80, 0xC0, 0x80, 0x00}},
      {0x12345678, {0xC8, 0xE8, 0xD6, 0x78}},
      {0x1FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(written([&](BinaryWriter& w) { write_u29(w, c.value); }), c.bytes);
    // The extra byte catches a reader that runs past the end of the integer.
    Bytes in = cat({c.bytes, {0x42}});  // a byte after the integer stays unread
    BinaryReader r(in.data(), in.size());
    EXPECT_EQ(read_u29(r), c.value);
    EXPECT_EQ(r.error(), kIoOk);
    EXPECT_EQ(r.available(), 1u);
  }
}

TEST(AmfU29, WriterRefusesValuesAbove29Bits) {
  uint8_t buf[8] = {};
  BinaryWriter w(buf, sizeof buf);
  // 0x20000000 is 2 to the power of 29, the first value that does not fit. The 8-byte buffer rules
  // out lack of room as the cause.
  write_u29(w, 0x20000000);
  EXPECT_EQ(w.error(), kIoBadVlu);
  EXPECT_EQ(w.position(), 0u);
}

TEST(AmfU29, ReaderStopsAfterTheFourthByteAndFailsOnCutInput) {
  // In the second row the leading 81 contributes 1 shifted by 22, or 0x400000, and the last byte
  // adds its full 0x80. Cut input yields 0 together with the overflow error.
  struct Case {
    Bytes bytes;
    uint32_t value;
    int error;
    size_t left;
  } cases[] = {
      // The fourth byte carries 8 bits, its high bit included, and ends it.
      {{0x80, 0x80, 0x80, 0xFF, 0x01}, 0xFF, kIoOk, 1},
      {{0x81, 0x80, 0x80, 0x80}, 0x400080, kIoOk, 0},
      {{}, 0, kIoOverflow, 0},
      {{0x81}, 0, kIoOverflow, 0},
      {{0xFF, 0xFF, 0xFF}, 0, kIoOverflow, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    BinaryReader r(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(read_u29(r), c.value);
    EXPECT_EQ(r.error(), c.error);
    // How much a failed read has consumed is left open, so the remainder is compared for
    // successful reads only.
    if (c.error == kIoOk) {
      EXPECT_EQ(r.available(), c.left);
    }
  }
}

// --- byte arrays ---

TEST(AmfByteArray, WrittenThenRead) {
  const uint8_t payload[] = {0xDE, 0xAD, 0x01};
  Bytes out = written([&](BinaryWriter& w) { write_byte_array(w, payload, sizeof payload); });
  ASSERT_EQ(out, (Bytes{0x11, 0x0C, 0x07, 0xDE, 0xAD, 0x01}));

  BinaryReader r(out.data(), out.size());
  Value v;
  read_byte_array(r, &v.v);
  EXPECT_EQ(r.error(), kIoOk);
  EXPECT_EQ(r.available(), 0u);
  EXPECT_EQ(v.v.type, kAmfAvmplus);
  EXPECT_EQ(v.v.length, 3u);
  // The data starts after two marker bytes and one length byte; the 07 there stands for 3 bytes.
  EXPECT_EQ(v.v.bytes, out.data() + 3);

  // The general decoder has to accept the same bytes and agree with read_byte_array on type,
  // length and position.
  Value d;
  EXPECT_EQ(decode_value(&d.v, out.data(), out.size(), false), 6);
  EXPECT_EQ(d.v.type, kAmfAvmplus);
  EXPECT_EQ(d.v.length, 3u);
  EXPECT_EQ(d.v.bytes, out.data() + 3);
}

TEST(AmfByteArray, ReaderRefusesOtherMarkersAndShortData) {
  // The error tells two situations apart: wrong markers give kIoBadVlu, while input that ends too
  // soon gives kIoOverflow, whether it stops in the data, in the length or after the first marker.
  struct Case {
    Bytes bytes;
    int error;
  } cases[] = {
      {{0x12, 0x0C, 0x03, 'a'}, kIoBadVlu},
      {{0x11, 0x0D, 0x03, 'a'}, kIoBadVlu},
      {{0x11, 0x0C, 0x07, 'a', 'b'}, kIoOverflow},
      {{0x11, 0x0C, 0x87}, kIoOverflow},
      {{0x11}, kIoOverflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    BinaryReader r(c.bytes.data(), c.bytes.size());
    Value v;
    read_byte_array(r, &v.v);
    EXPECT_EQ(r.error(), c.error);
    // A failed read leaves the value as it was created, with no pointer into the input.
    EXPECT_EQ(v.v.type, kAmfInvalid);
    EXPECT_EQ(v.v.bytes, nullptr);
  }
}

// --- decoding single values ---

TEST(AmfDecode, AcceptedValues) {
  struct Case {
    const char* what;
    Bytes bytes;
    // True allows a name in front of the value but does not demand one: a lone null byte is still
    // accepted.
    bool with_name;
    // Bytes used from the start of the input, name included: the named string takes 2 + 3 for its
    // name and 4 for its value, 9 in all.
    int consumed;
    int32_t type;
    // Booleans are reported here too, as 1.0 or 0.0; the byte 0x02 reads as 1.0.
    double number;
    std::string text;
    std::string name;
  } cases[] = {
      {"number", number(-0.25), false, 9, kAmfNumber, -0.25, "", ""},
      {"true", {0x01, 0x02}, false, 2, kAmfBoolean, 1.0, "", ""},
      {"false", {0x01, 0x00}, false, 2, kAmfBoolean, 0.0, "", ""},
      {"string", string("hi"), false, 5, kAmfString, 0, "hi", ""},
      {"long string", cat({{0x0C}, u32(2), text("hi")}), false, 7, kAmfString, 0, "hi", ""},
      {"xml", cat({{0x0F}, u32(4), text("<a/>")}), false, 9, kAmfXmlDoc, 0, "<a/>", ""},
      {"null", {0x05}, false, 1, kAmfNull, 0, "", ""},
      {"undefined", {0x06}, false, 1, kAmfNull, 0, "", ""},
      {"unsupported", {0x0D}, false, 1, kAmfNull, 0, "", ""},
      {"only the first value", {0x05, 0x05}, false, 1, kAmfNull, 0, "", ""},
      {"named string", named("abc", string("x")), true, 9, kAmfString, 0, "x", "abc"},
      {"unnamed null where a name was expected", {0x05}, true, 1, kAmfNull, 0, "", ""},
      {"named byte array drops its name", named("n", {0x11, 0x0C, 0x03, 'z'}), true, 7, kAmfAvmplus, 0,
       "z", ""},
      {"object ending with the buffer", cat({{0x03}, named("k", {0x05})}), false, 5, kAmfObject, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value v;
    ASSERT_EQ(decode_value(&v.v, c.bytes.data(), c.bytes.size(), c.with_name), c.consumed);
    EXPECT_EQ(v.v.type, c.type);
    EXPECT_EQ(v.v.number, c.number);
    EXPECT_EQ(str(v.v), c.text);
    EXPECT_EQ(name_of(v.v), c.name);
    // Text is not copied: it points into the decoded bytes.
    if (!c.text.empty()) {
      // The text has to lie wholly inside the input, which also means that the bytes must stay
      // alive as long as the value is used.
      EXPECT_GE(v.v.bytes, c.bytes.data());
      EXPECT_LE(v.v.bytes + v.v.length, c.bytes.data() + c.bytes.size());
    }
  }
}

TEST(AmfDecode, RefusedValuesLogTheirLine) {
  // Rows come close to being valid, so that each reaches its own check. In "name without marker"
  // the 2-byte name exactly fills the 4 bytes and nothing is left for a type; in "name past the
  // end" 9 is compared with 5 - 2 = 3.
  struct Case {
    const char* what;
    Bytes bytes;
    bool with_name;
    const char* line;  // nullptr: refused without a line
  } cases[] = {
      {"empty", {}, false, "Empty buffer/no buffer pointer!\n"},
      {"short named", {0x00, 0x01, 'a'}, true, "Not enough data for decoding with name, less than 4 bytes!\n"},
      {"name past the end", {0x00, 0x09, 'a', 0x05, 0x05}, true,
       "Name size out of range: namesize (9) > len (5) - 2\n"},
      {"name without marker", {0x00, 0x02, 'a', 'b'}, true, nullptr},
      {"movieclip", {0x04}, false, "AMF_MOVIECLIP reserved!\n"},
      {"reference", {0x07, 0x00, 0x01}, false, "AMF_REFERENCE not supported!\n"},
      {"recordset", {0x0E}, false, "AMF_RECORDSET reserved!\n"},
      {"typed object", {0x10, 0x00, 0x01, 'T'}, false, "AMF_TYPED_OBJECT not supported!\n"},
      {"object end", {0x09}, false, nullptr},
      {"short number", {0x00, 1, 2, 3, 4, 5, 6, 7}, false, nullptr},
      {"short boolean", {0x01}, false, nullptr},
      {"short string length", {0x02, 0x00}, false, nullptr},
      {"string past the end", {0x02, 0x00, 0x05, 'a'}, false, nullptr},
      {"long string past the end", {0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}, false, nullptr},
      {"xml past the end", {0x0F, 0x00, 0x00, 0x00, 0x09}, false, nullptr},
      {"short date", cat({{0x0B}, double_bytes(1.0), {0x00}}), false, "AMF_DATE\n"},
      {"short ecma count", {0x08, 0x00, 0x00}, false, nullptr},
      {"avm+ other than a byte array", {0x11, 0x0A, 0x01}, false, nullptr},
      {"avm+ alone", {0x11}, false, nullptr},
      {"byte array past the end", {0x11, 0x0C, 0x07, 'a'}, false, nullptr},
      {"byte array with a cut length", {0x11, 0x0C, 0xFF}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value v;
    LogCapture log;
    EXPECT_EQ(decode_value(&v.v, c.bytes.data(), c.bytes.size(), c.with_name), -1);
    // After a refusal the value has to look untouched: invalid type and no name, even where a name
    // had already been read.
    EXPECT_EQ(v.v.type, kAmfInvalid);
    EXPECT_EQ(v.v.name, nullptr);
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1) << log.text();
    }
    EXPECT_EQ(log.lines(), c.line ? 1 : 0) << log.text();
  }
  // A null pointer with a length above zero cannot come from a vector in the table, so it is tried
  // separately.
  LogCapture log;
  Value v;
  EXPECT_EQ(decode_value(&v.v, nullptr, 4, false), -1);
  EXPECT_EQ(log.count("Empty buffer/no buffer pointer!\n"), 1);
}

TEST(AmfDecode, UnknownMarkerLogsItsAddress) {
  Bytes in = named("a", {0x12});
  char line[64];
  // The marker sits behind the two length bytes and the letter, at offset 3. Its address differs
  // from run to run, so the expected line is put together here.
  snprintf(line, sizeof line, "unknown datatype 0x12, @%p\n", static_cast<const void*>(in.data() + 3));
  Value v;
  LogCapture log;
  EXPECT_EQ(decode_value(&v.v, in.data(), in.size(), true), -1);
  EXPECT_EQ(log.count(line), 1) << log.text();
}

TEST(AmfDecode, DateWithItsOffset) {
  // The last two bytes are a signed offset: 0xFFC4 is -60. One marker, eight bytes of number and
  // two of offset make the 11 consumed.
  Bytes in = cat({{0x0B}, double_bytes(1700000000000.0), {0xFF, 0xC4}});
  Value v;
  LogCapture log;
  ASSERT_EQ(decode_value(&v.v, in.data(), in.size(), false), 11);
  EXPECT_EQ(v.v.type, kAmfDate);
  EXPECT_EQ(v.v.number, 1700000000000.0);
  EXPECT_EQ(v.v.utc_offset, -60);
  // The line is logged for a date that decodes well, too, so it is no sign of a refusal.
  EXPECT_EQ(log.count("AMF_DATE\n"), 1);
}

// --- objects and arrays ---

TEST(AmfDecode, ObjectFailsOnAReferenceAfterSkippingToTheEndMarker) {
  // Six bytes: two of length, the letter, and the three of the reference. That gives six skip
  // lines plus one for the reference, seven in all.
  Bytes second = named("b", {0x07, 0x00, 0x01});
  Bytes body = cat({named("a", number(1)), second, kEnd});
  Bytes in = cat({{0x03}, body});
  {
    Value v;
    LogCapture log;
    EXPECT_EQ(decode_value(&v.v, in.data(), in.size(), false), -1);
    EXPECT_EQ(log.count("AMF_REFERENCE not supported!\n"), 1);
    // One line per byte of the refused property.
    EXPECT_EQ(log.count("DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!\n"),
              static_cast<int>(second.size()));
    EXPECT_EQ(log.lines(), 1 + static_cast<int>(second.size()));
    EXPECT_EQ(v.v.type, kAmfInvalid);
  }
  // Decoded on its own, the object keeps the property before the failure.
  Object o;
  LogCapture log;
  // decode_object starts at the first property, so it gets the body without the 0x03 marker.
  // Finding the end marker while skipping does not turn the failure into a success.
  EXPECT_EQ(decode_object(&o.o, body.data(), body.size(), true), -1);
  ASSERT_EQ(o.o.count, 1);
  EXPECT_EQ(name_of(o.o.values[0]), "a");
  EXPECT_EQ(o.o.values[0].number, 1.0);
}

// The outer object skips again from the start of its failed property; the
// bytes the inner object already reported get no second line.
TEST(AmfDecode, NestedFailureReportsEachSkippedByteOnce) {
  Bytes second = named("b", {0x07, 0x00, 0x01});
  Bytes inner_before = named("a", number(1));
  Bytes property = cat({named("o", cat({{0x03}, inner_before, second, kEnd})), {0x05, 0x05}, kEnd});
  // The inner object reports the 6 bytes of "b". The outer one starts over at "o" and adds only
  // the 16 not yet reported, so 22 lines appear and not 28.
  Bytes in = cat({{0x03}, property});
  Value v;
  LogCapture log;
  EXPECT_EQ(decode_value(&v.v, in.data(), in.size(), false), -1);
  // From the outer property's start ("o", its marker, the inner "a", the
  // inner "b") to the inner end marker, where both stop.
  int skipped = 3 + 1 + static_cast<int>(inner_before.size() + second.size());
  EXPECT_EQ(log.count("DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!\n"), skipped);
  EXPECT_EQ(log.lines(), 1 + skipped);
}

TEST(AmfDecode, ObjectStopsAtItsEndMarker) {
  Bytes body = cat({named("a", number(2)), named("s", string("t")), kEnd, {0x05}});
  Object o;
  // One less than the size: the null behind the end marker is not part of the object and stays
  // unread.
  EXPECT_EQ(decode_object(&o.o, body.data(), body.size(), true), static_cast<int>(body.size()) - 1);
  ASSERT_EQ(o.o.count, 2);
  EXPECT_EQ(name_of(o.o.values[1]), "s");
  EXPECT_EQ(str(o.o.values[1]), "t");
}

TEST(AmfDecode, StrictArrayOfTwoNumbers) {
  // A strict array ends by its count and has no end marker, so the null after the second number is
  // left alone: 1 + 4 + 9 + 9 = 23 bytes.
  Bytes in = cat({{0x0A}, u32(2), number(3), number(4), {0x05}});
  Value v;
  ASSERT_EQ(decode_value(&v.v, in.data(), in.size(), false), 1 + 4 + 9 + 9);
  // Arrays are reported with the object type; their elements are told apart by position and carry
  // no name.
  EXPECT_EQ(v.v.type, kAmfObject);
  ASSERT_EQ(v.v.object.count, 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(v.v.object.values[i].type, kAmfNumber);
    EXPECT_EQ(v.v.object.values[i].number, 3.0 + i);
    EXPECT_EQ(v.v.object.values[i].name, nullptr);
  }
}

// Growing by 16 entries moves the earlier values into the new array intact.
TEST(AmfDecode, ArrayGrowsAcrossItsSixteenEntryBlocks) {
  // 33 is one more than two full blocks, so the array has to grow twice after its first block, to
  // a capacity of 48.
  Bytes in = cat({{0x0A}, u32(33)});
  for (int i = 0; i < 33; ++i) in = cat({in, number(i)});
  Value v;
  ASSERT_EQ(decode_value(&v.v, in.data(), in.size(), false), static_cast<int>(in.size()));
  ASSERT_EQ(v.v.object.count, 33);
  EXPECT_EQ(v.v.object.capacity, 48);
  // Every element is compared, since an error in moving would damage the early ones and not the
  // last.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(v.v.object.values[i].number, i);
}

TEST(AmfDecode, EcmaArrayCountIsIgnored) {
  // Too low, too low again and far too high: in each case the two properties up to the end marker
  // are read, so the count neither stops nor prolongs the loop.
  for (uint32_t count : {0u, 1u, 1000u}) {
    SCOPED_TRACE(count);
    Bytes in = cat({{0x08}, u32(count), named("x", number(1)), named("y", {0x01, 0x01}), kEnd});
    Value v;
    ASSERT_EQ(decode_value(&v.v, in.data(), in.size(), false), static_cast<int>(in.size()));
    EXPECT_EQ(v.v.type, kAmfObject);
    ASSERT_EQ(v.v.object.count, 2);
    EXPECT_EQ(name_of(v.v.object.values[1]), "y");
    EXPECT_EQ(v.v.object.values[1].type, kAmfBoolean);
  }
}

TEST(AmfDecode, ArrayCountBeyondTheBytesIsRefusedBeforeAllocating) {
  // A value takes at least one byte, so two remaining bytes cannot hold three values, let alone
  // the largest count the field can express.
  const Bytes counts[] = {cat({{0x0A}, u32(0xFFFFFFFF), {0x05, 0x05}}), cat({{0x0A}, u32(3), {0x05, 0x05}})};
  for (const Bytes& in : counts) {
    Value v;
    LogCapture log;
    EXPECT_EQ(decode_value(&v.v, in.data(), in.size(), false), -1);
    EXPECT_EQ(v.v.type, kAmfInvalid);
  }
  const Bytes nulls = {0x05, 0x05};
  // Called directly, decode_array also has to refuse a negative count, not only one that is too
  // large.
  for (int32_t count : {3, 1000000000, -1}) {
    SCOPED_TRACE(count);
    Object o;
    LogCapture log;
    EXPECT_EQ(decode_array(&o.o, nulls.data(), nulls.size(), count, false), -1);
    // No array and no capacity: the count was rejected before any memory was requested for it.
    EXPECT_EQ(o.o.values, nullptr);
    EXPECT_EQ(o.o.capacity, 0);
  }
}

TEST(AmfDecode, ArrayKeepsTheValuesBeforeAFailure) {
  // A null, a true and a reference. The first two decode, the third fails the call, and the two
  // values before it remain readable and still have to be freed by the wrapper.
  const Bytes in = {0x05, 0x01, 0x01, 0x07, 0x00, 0x01};
  Object o;
  LogCapture log;
  EXPECT_EQ(decode_array(&o.o, in.data(), in.size(), 3, false), -1);
  ASSERT_EQ(o.o.count, 2);
  EXPECT_EQ(o.o.values[0].type, kAmfNull);
  EXPECT_EQ(o.o.values[1].type, kAmfBoolean);
  EXPECT_EQ(log.count("AMF_REFERENCE not supported!\n"), 1);
}

// The three encodings that hold other values. The limit is tested for each of them, since the
// depth has to be counted on every path.
enum class Nest { kObject, kEcma, kStrict };

// `levels` containers of one kind around a null.
Bytes nested(Nest kind, int levels) {
  // Built from the inside out: the null comes first and each round wraps what exists so far, so
  // the last container added is the outermost.
  Bytes in = {0x05};
  for (int i = 0; i < levels; ++i) {
    switch (kind) {
      case Nest::kObject:
        in = cat({{0x03}, named("a", in), kEnd});
        break;
      case Nest::kEcma:
        in = cat({{0x08}, u32(1), named("a", in), kEnd});
        break;
      case Nest::kStrict:
        in = cat({{0x0A}, u32(1), in});
        break;
    }
  }
  return in;
}

TEST(AmfDecode, NestingDepthIsLimited) {
  struct Case {
    Nest kind;
    int levels;
    bool accepted;
  } cases[] = {
      {Nest::kObject, 32, true}, {Nest::kObject, 33, false}, {Nest::kEcma, 32, true},
      {Nest::kEcma, 33, false},  {Nest::kStrict, 32, true},  {Nest::kStrict, 33, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.kind) << " x" << c.levels);
    // The null in the middle is no level of its own; 32 containers around it are accepted and the
    // 33rd is refused.
    Bytes in = nested(c.kind, c.levels);
    Value v;
    LogCapture log;
    int n = decode_value(&v.v, in.data(), in.size(), false);
    if (!c.accepted) {
      EXPECT_EQ(n, -1);
      // Exactly once, although every enclosing container fails as well. The total number of lines
      // is not checked here.
      EXPECT_EQ(log.count("Nesting deeper than 32 levels!\n"), 1);
      continue;
    }
    ASSERT_EQ(n, static_cast<int>(in.size()));
    // Walks down one container at a time. The type and count are asserted before the step, because
    // values[0] is valid only if there is an element.
    const AmfValue* at = &v.v;
    for (int level = 0; level < c.levels; ++level) {
      ASSERT_EQ(at->type, kAmfObject);
      ASSERT_EQ(at->object.count, 1);
      at = &at->object.values[0];
    }
    EXPECT_EQ(at->type, kAmfNull);
    EXPECT_EQ(log.lines(), 0);
  }
}

// The object decode_object reads counts as the first level.
TEST(AmfDecode, DecodeObjectCountsItselfAsALevel) {
  // 31 inner objects plus the outer one make 32 and pass; 32 make 33 and fail. The body has no
  // object marker, yet it is counted all the same.
  for (int inner : {31, 32}) {
    SCOPED_TRACE(inner);
    Bytes body = cat({named("a", nested(Nest::kObject, inner)), kEnd});
    Object o;
    LogCapture log;
    EXPECT_EQ(decode_object(&o.o, body.data(), body.size(), true), inner < 32 ? static_cast<int>(body.size()) : -1);
  }
}

// --- properties ---

TEST(AmfFindProperty, ByIndexThenByNameElseTheSharedInvalidValue) {
  // Names that overlap at the front and at the back, so comparing only a prefix or a suffix would
  // pick the wrong property.
  Bytes body = cat({named("ab", number(1)), named("abc", string("x")), named("b", {0x01, 0x01}), kEnd});
  Object o;
  ASSERT_EQ(decode_object(&o.o, body.data(), body.size(), true), static_cast<int>(body.size()));
  ASSERT_EQ(o.o.count, 3);

  EXPECT_EQ(find_property(o.o, "abc"), &o.o.values[1]);
  EXPECT_EQ(find_property(o.o, "ab"), &o.o.values[0]);  // a prefix of a longer name does not match
  EXPECT_EQ(find_property(o.o, "b"), &o.o.values[2]);
  EXPECT_EQ(find_property(o.o, "zz", 2), &o.o.values[2]);  // the index wins over the name
  EXPECT_EQ(find_property(o.o, nullptr, 0), &o.o.values[0]);
  EXPECT_EQ(find_property(o.o, "b", 3), &o.o.values[2]);  // past the count: by name

  // A miss is a pointer to an invalid value and never null, so callers may read its type or number
  // without a check. The comparisons below show that it is the same object each time, also for an
  // empty object.
  const AmfValue* miss = find_property(o.o, "a");
  ASSERT_NE(miss, nullptr);
  EXPECT_EQ(miss->type, kAmfInvalid);
  EXPECT_EQ(find_property(o.o, "abcd"), miss);
  EXPECT_EQ(find_property(o.o, nullptr, 7), miss);
  AmfObject empty;
  // A negative index means that only the name counts.
  EXPECT_EQ(find_property(empty, "ab", -1), miss);
}

// --- reader and writer together ---

TEST(AmfRoundTrip, CommandWithANestedObject) {
  const uint8_t blob[] = {9, 8, 7, 6};
  Bytes out = written([&](BinaryWriter& w) {
    write_command(w, "connect");
    write_number(w, 1);
    write_object_start(w);
    write_named_string(w, "app", "live/stream");
    write_named_number(w, "objectEncoding", 3);
    write_named_boolean(w, "fpad", false);
    // The property that holds an object is put together by hand: the 16-bit length, the five
    // letters without a terminator, then an ordinary object start.
    w.write16(5);
    w.write_bytes("inner", 5);
    write_object_start(w);
    write_named_boolean(w, "deep", true);
    // The first end closes "inner", the second the outer object. With one missing, the null behind
    // them would be read as part of an object.
    write_object_end(w);
    write_object_end(w);
    write_null(w);
    write_byte_array(w, blob, sizeof blob);
  });

  BinaryReader r(out.data(), out.size());
  // The five bytes write_command puts before the name are not an AMF value, so they are taken off
  // with plain reads first.
  EXPECT_EQ(r.read8(), 0x14);
  EXPECT_EQ(r.read32(), 0u);
  Value name, id, args, null;
  // The reader only moves forward, so the reads have to follow the order of the writes.
  read_value(r, &name.v, false);
  read_value(r, &id.v, false);
  read_value(r, &args.v, false);
  read_value(r, &null.v, false);
  Value bytes;
  read_byte_array(r, &bytes.v);
  ASSERT_EQ(r.error(), kIoOk);
  EXPECT_EQ(r.available(), 0u);

  EXPECT_EQ(str(name.v), "connect");
  EXPECT_EQ(id.v.number, 1.0);
  ASSERT_EQ(args.v.type, kAmfObject);
  // "deep" is not among the four; it belongs to the nested object and is looked up there.
  ASSERT_EQ(args.v.object.count, 4);
  EXPECT_EQ(str(*find_property(args.v.object, "app")), "live/stream");
  EXPECT_EQ(find_property(args.v.object, "objectEncoding")->number, 3.0);
  EXPECT_EQ(find_property(args.v.object, "fpad")->type, kAmfBoolean);
  EXPECT_EQ(find_property(args.v.object, "fpad")->number, 0.0);
  const AmfValue* inner = find_property(args.v.object, "inner");
  ASSERT_EQ(inner->type, kAmfObject);
  EXPECT_EQ(find_property(inner->object, "deep")->number, 1.0);
  EXPECT_EQ(null.v.type, kAmfNull);
  EXPECT_EQ(Bytes(bytes.v.bytes, bytes.v.bytes + bytes.v.length), Bytes(blob, blob + 4));
}

TEST(AmfReader, ReadValueSetsCode2OnARefusedValue) {
  const Bytes in = {0x05, 0x07, 0x00, 0x01};
  BinaryReader r(in.data(), in.size());
  Value v;
  // Accepts the null although a name was allowed for, and moves on by its single byte.
  read_value(r, &v.v, true);
  EXPECT_EQ(v.v.type, kAmfNull);
  EXPECT_EQ(r.position(), 1u);
  LogCapture log;
  read_value(r, &v.v, false);
  EXPECT_EQ(r.error(), kIoBadVlu);
  // The refused value is not consumed: the position stays in front of it. The value object, reused
  // from the first read, is set back to invalid and does not keep the old null.
  EXPECT_EQ(r.position(), 1u);
  EXPECT_EQ(v.v.type, kAmfInvalid);
}

}  // namespace
}  // namespace rtmfp::amf
