#include "netconn/netstream_base.h"

namespace rtmfp {

// The handles name the session and flows by id; nothing here is owned, so
// there is nothing to free. Closing the session is the derived class's job.
NetStreamBase::~NetStreamBase() = default;

}  // namespace rtmfp
