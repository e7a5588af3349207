#include "sdk/buffer.h"

#include <cstdlib>
#include <cstring>

#include "sdk/log.h"

namespace lumora {

namespace {

uint32_t round_up(uint64_t n, uint32_t unit) {
  return static_cast<uint32_t>((n + unit - 1) / unit * unit);
}

// Moving the held bytes to the front costs their size. It is done only when
// at least as many bytes lie dead in front of them: each move is paid for by
// the pops since the last one, so a buffer that stays full while it drains
// at the front and fills at the back is not moved at every append.
bool worth_moving(const Buffer* b) { return b->read_offset >= b->size; }

void compact(Buffer* b) {
  if (b->read_offset == 0) return;
  if (b->size) memmove(b->data, b->data + b->read_offset, b->size);
  b->write_offset = b->size;
  b->read_offset = 0;
}

// Called with the bytes held before a pop. At the end of each window, a
// buffer above the threshold whose peak stayed under a quarter of its
// capacity shrinks to that peak (at least the empty capacity).
void shrink(Buffer* b, uint32_t held) {
  if (held > b->window_peak) b->window_peak = held;
  if (++b->window_pops < kBufferShrinkWindow) return;
  uint32_t peak = b->window_peak;
  b->window_pops = 0;
  b->window_peak = 0;
  if (b->capacity <= kBufferShrinkAbove || peak >= b->capacity / 4) return;
  compact(b);
  uint32_t cap = round_up(peak > b->size ? peak : b->size, 1024);
  if (cap < kBufferEmptyCapacity) cap = kBufferEmptyCapacity;
  void* p = realloc(b->data, cap);
  if (!p) return;  // keep the content and the old capacity
  b->data = static_cast<uint8_t*>(p);
  b->capacity = cap;
}

}  // namespace

int buffer_init(Buffer* b) {
  *b = Buffer{};
  return 0;
}

int buffer_free(Buffer* b) {
  free(b->data);
  *b = Buffer{};
  return 0;
}

uint8_t* buffer_read_ptr(Buffer* b) { return b->data + b->read_offset; }
uint8_t* buffer_write_ptr(Buffer* b) { return b->data + b->write_offset; }

int buffer_reserve(Buffer* b, uint32_t n) {
  if (b->capacity - b->write_offset >= n) return 0;
  if (b->capacity - b->size >= n && worth_moving(b)) {
    compact(b);
    return 0;
  }
  uint64_t want = static_cast<uint64_t>(b->write_offset) + n;
  if (want > UINT32_MAX - 255) return -1;
  // At least doubling keeps a run of small appends from copying the
  // content again at each one.
  uint64_t doubled = static_cast<uint64_t>(b->capacity) * 2;
  if (doubled > want && doubled <= UINT32_MAX - 255) want = doubled;
  uint32_t cap = round_up(want, 256);
  if (b->data) {
    void* p = realloc(b->data, cap);
    if (!p) return -1;
    b->data = static_cast<uint8_t*>(p);
  } else {
    b->data = static_cast<uint8_t*>(malloc(cap));
    if (!b->data) return -1;
    b->read_offset = 0;
    b->write_offset = b->size;
  }
  b->capacity = cap;
  return 0;
}

void buffer_commit(Buffer* b, uint32_t n) {
  b->write_offset += n;
  b->size += n;
}

int buffer_push(Buffer* b, const void* bytes, uint32_t n) {
  if (b->capacity - b->write_offset < n && buffer_reserve(b, n) != 0) return -1;
  if (n) memcpy(b->data + b->write_offset, bytes, n);
  buffer_commit(b, n);
  return 0;
}

int buffer_pop(Buffer* b, uint32_t n) {
  if (b->size < n) {
    log_error("buffer pop size error.\n");
    return -1;
  }
  uint32_t held = b->size;
  b->read_offset += n;
  b->size -= n;
  if (b->read_offset == b->write_offset) b->read_offset = b->write_offset = 0;
  if (b->read_offset > kBufferCompactAbove && worth_moving(b)) compact(b);
  shrink(b, held);
  return 0;
}

int buffer_pop_all(Buffer* b) { return buffer_pop(b, b->size); }

}  // namespace lumora
