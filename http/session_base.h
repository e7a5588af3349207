// Base classes shared by every SDK session: the attached-context base, the
// shared cancel record, and lm_base_session with its owned connection.
#pragma once

#include <cstdint>

#include "sdk/connection.h"

namespace lumora {

// Base of the objects a session carries as its attached context.
class lm_base_ctx {
 public:
  virtual ~lm_base_ctx() = default;
};

// An attached context that stands for one object (for example the play
// stream controller that started an HTTP request).
class lm_ptr_ctx : public lm_base_ctx {
 public:
  explicit lm_ptr_ctx(void* p) : ptr(p) {}
  void* ptr;
};

// Shared between a session and the parties that may ask it to stop: they set
// the cancel bit, the session notices it at its next callback and destroys
// itself. Whoever drops the last reference frees the record.
struct lm_cancel_record {
  uint8_t flags = 0;  // bit 0: cancelled
  int32_t refs = 1;
};

constexpr uint8_t kCancelBit = 1;

lm_cancel_record* cancel_record_create();
lm_cancel_record* cancel_record_ref(lm_cancel_record* r);  // returns r
void cancel_record_unref(lm_cancel_record* r);
inline bool is_cancelled(const lm_cancel_record* r) { return r && (r->flags & kCancelBit); }
inline void cancel(lm_cancel_record* r) {
  if (r) r->flags |= kCancelBit;
}

class lm_base_session {
 public:
  lm_base_session();                         // creates its own connection
  explicit lm_base_session(lm_connection* adopted);
  lm_base_session(const lm_base_session&) = delete;
  lm_base_session& operator=(const lm_base_session&) = delete;
  virtual ~lm_base_session();
  virtual void close() = 0;

  // Closes, destroys and frees the connection (if any).
  void drop_connection();
  bool cancelled() const { return is_cancelled(cancel_record); }

  lm_connection* connection;
  lm_cancel_record* cancel_record;
};

}  // namespace lumora
