#pragma once

#include "helper/ticket_file.h"

// The session's traces in the user's folders: the ticket file, the socket and its folder. They are
// the program's to remove; once it is gone without removing them, the helper removes them instead.
namespace tarnwick_helper {

// Removes the socket in `place`, the very ticket file that was read and then the socket's folder
// when that is empty, through the folders' descriptors and as the ticket's user, so that nothing is
// removed that the user could not remove. Whatever cannot be removed stays.
void remove_session_traces(const TicketFile& ticket, const SocketPlace& place);

}  // namespace tarnwick_helper
