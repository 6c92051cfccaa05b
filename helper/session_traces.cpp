/*
 * Removes what a session left in the user's folders, all through held folder descriptors and as
 * the ticket's user with the socket folder's group. Before each removal the code checks what it
 * would remove: the socket is removed only if the entry is a socket, the ticket only if its device
 * and inode match the file that was read, and the folder only if the parent's entry is still the
 * held folder. Every failure is ignored, and whatever cannot be removed stays.
 */
#include "helper/session_traces.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "helper/fs_ids.h"

namespace tarnwick_helper {

namespace {

// Whether `name` in `folder` is the file `want` (not followed when a link).
bool entry_is(int folder, const std::string& name, dev_t device, ino_t inode) {
  struct stat info {};
  // An fstatat failure counts as "not that file".
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == device &&
         info.st_ino == inode;
}

void remove_socket(const SocketPlace& place) {
  struct stat info {};
  if (::fstatat(place.folder.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode)) {
    ::unlinkat(place.folder.get(), place.name.c_str(), 0);
  }
}

// The folder is reached from its own descriptor; only an empty folder can go.
void remove_socket_folder(const SocketPlace& place, const std::string& name) {
  struct stat info {};
  // ".." of the held folder names its parent as it is now, not as the ticket's path says.
  const tarnwick_core::UniqueFd parent(::openat(place.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid() || ::fstat(place.folder.get(), &info) != 0) return;
  // The folder goes last, after the socket and the ticket, and AT_REMOVEDIR removes it only if it
  // is empty.
  if (entry_is(parent.get(), name, info.st_dev, info.st_ino)) ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void remove_session_traces(const TicketFile& ticket, const SocketPlace& place) {
  struct stat folder {};
  if (::fstat(place.folder.get(), &folder) != 0) return;
  const std::string folder_name = std::filesystem::path(ticket.ticket.pipe_name).parent_path().filename().string();
  as_fs_user(ticket.ticket.user_uid, folder.st_gid, [&] {
    remove_socket(place);
    if (entry_is(ticket.folder.get(), ticket.name, ticket.device, ticket.inode)) {
      ::unlinkat(ticket.folder.get(), ticket.name.c_str(), 0);
    }
    remove_socket_folder(place, folder_name);
    return 0;
  });
}

}  // namespace tarnwick_helper
