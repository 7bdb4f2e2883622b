#include "tools/client/slot_lock.h"

#include <fcntl.h>

#include <cstring>

#include "lib/file_guard.h"
#include "lib/filesys.h"
#include "tools/client/client_files.h"

namespace client {

bool slot_lock_holder(const std::string& slot_dir, pid_t& holder) {
    // Never blocks, never creates the file: a slot without it is free.
    FdGuard fd(open_slot_file_read(join_path(slot_dir, "kalto_lockfile").c_str()));
    if (fd.get() < 0) return false;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;  // conflicts with any lock at all
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd.get(), F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return false;
    holder = fl.l_pid;
    return true;
}

}  // namespace client
