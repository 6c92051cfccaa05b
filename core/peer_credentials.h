#pragma once

#include <sys/types.h>

#include "core/errors.h"

namespace tarnwick_core {

// The user id of the process at the other end of a connected Unix-domain socket, as the kernel
// records it (for a listener: whoever made it listen). A failure's detail is the system's text.
Result<uid_t> peer_uid(int stream);

}  // namespace tarnwick_core
