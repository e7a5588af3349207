// lm_buffer: growable byte buffer. Bytes are appended at the write end and
// consumed at the read end; the buffer compacts and shrinks by fixed
// thresholds so long-lived streaming connections keep a bounded footprint.
#pragma once

#include <cstdint>

namespace lumora {

struct lm_buffer {
  uint8_t* data;
  uint32_t size;          // bytes held: write offset - read offset
  uint32_t read_offset;
  uint32_t write_offset;
  uint32_t capacity;
};

// Compaction moves the held bytes to the front once more than this lies
// dead in front of them; shrinking starts above the shrink threshold.
constexpr uint32_t kBufferCompactAbove = 0x10000;
constexpr uint32_t kBufferShrinkAbove = 0x20000;
constexpr uint32_t kBufferEmptyCapacity = 8192;

int buffer_init(lm_buffer* b);
int buffer_free(lm_buffer* b);
uint8_t* buffer_read_ptr(lm_buffer* b);
uint8_t* buffer_write_ptr(lm_buffer* b);
// Ensures at least n bytes of room after the write offset. 0 or -1.
int buffer_reserve(lm_buffer* b, uint32_t n);
// Records n bytes written in place at buffer_write_ptr (after a reserve).
void buffer_commit(lm_buffer* b, uint32_t n);
int buffer_push(lm_buffer* b, const void* bytes, uint32_t n);
int buffer_pop(lm_buffer* b, uint32_t n);
int buffer_pop_all(lm_buffer* b);

}  // namespace lumora
