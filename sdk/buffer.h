// Buffer: growable byte buffer. Bytes are appended at the write end and
// consumed at the read end; the buffer compacts and shrinks by fixed
// thresholds so long-lived streaming connections keep a bounded footprint.
// Room is made by moving the held bytes to the front before growing when at
// least as many bytes lie dead in front of them (so no byte is moved more
// often than bytes are popped), growth at least doubles the capacity, and a
// large buffer shrinks only after a whole window of pops has stayed small,
// so a buffer that fills and drains in bursts keeps its memory. Appending
// and popping cost a constant per byte, amortised, whatever the size.
#pragma once

#include <cstdint>

namespace lumora {

struct Buffer {
  uint8_t* data;
  uint32_t size;          // bytes held: write offset - read offset
  uint32_t read_offset;
  uint32_t write_offset;
  uint32_t capacity;
  uint32_t window_peak;  // most bytes held at a pop in the current window
  uint32_t window_pops;  // pops in the current window
};

// Compaction moves the held bytes to the front once more than this lies
// dead in front of them (and no fewer than the held bytes); shrinking starts
// above the shrink threshold.
constexpr uint32_t kBufferCompactAbove = 0x10000;
constexpr uint32_t kBufferShrinkAbove = 0x20000;
constexpr uint32_t kBufferEmptyCapacity = 8192;
// Pops per shrink window: a buffer above the shrink threshold shrinks when
// no pop of a window found a quarter of its capacity held.
constexpr uint32_t kBufferShrinkWindow = 64;

int buffer_init(Buffer* b);
int buffer_free(Buffer* b);
uint8_t* buffer_read_ptr(Buffer* b);
uint8_t* buffer_write_ptr(Buffer* b);
// Ensures at least n bytes of room after the write offset, moving the held
// bytes to the front first when that alone makes the room and the dead bytes
// in front are no fewer than the held ones; growth at least doubles the
// capacity. 0 or -1.
int buffer_reserve(Buffer* b, uint32_t n);
// Records n bytes written in place at buffer_write_ptr (after a reserve).
void buffer_commit(Buffer* b, uint32_t n);
int buffer_push(Buffer* b, const void* bytes, uint32_t n);
int buffer_pop(Buffer* b, uint32_t n);
int buffer_pop_all(Buffer* b);

}  // namespace lumora
