/*
 * Ties a session to the connection it owns and to a counted cancel record that further references
 * can keep alive after it.
 */
#include "http/session_base.h"

#include <new>

#include "sdk/worker_loop.h"

namespace lumora {

// Null when memory runs out, which ref and unref both accept.
lm_cancel_record* cancel_record_create() { return new (std::nothrow) lm_cancel_record; }

lm_cancel_record* cancel_record_ref(lm_cancel_record* r) {
  if (r) ++r->refs;
  return r;
}

void cancel_record_unref(lm_cancel_record* r) {
  if (r && --r->refs <= 0) delete r;
}

lm_base_session::lm_base_session()
    : connection(new lm_connection(global_loop())), cancel_record(cancel_record_create()) {
  connection->owner = this;
}

lm_base_session::lm_base_session(lm_connection* adopted)
    : connection(adopted), cancel_record(cancel_record_create()) {
  if (connection) connection->owner = this;
}

lm_base_session::~lm_base_session() {
  drop_connection();
  cancel_record_unref(cancel_record);
}

void lm_base_session::drop_connection() {
  if (!connection) return;
  connection->close();
  delete connection;
  // Makes a repeated call harmless, such as the destructor's after an earlier drop.
  connection = nullptr;
}

}  // namespace lumora
