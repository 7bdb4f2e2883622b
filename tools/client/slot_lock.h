// Whether an application is running in a slot: the runtime of the
// application holds a write lock on the slot's "kalto_lockfile" for as long
// as it runs (the lock is an fcntl(2) record lock, so it belongs to that
// process and goes when the process ends).
//
// The test takes no lock. It asks with F_GETLK on a descriptor of its own,
// opened for reading only, so nothing the running application holds can
// change: a try-lock would create a window in which the slot looked free to
// another starter, and a descriptor closed in the holder's own process would
// drop the holder's lock.
#ifndef KALTO_TOOLS_CLIENT_SLOT_LOCK_H
#define KALTO_TOOLS_CLIENT_SLOT_LOCK_H

#include <sys/types.h>

#include <string>

namespace client {

// True when another live process holds the lock on "kalto_lockfile" in
// `slot_dir`; its process id then goes to `holder`. False when there is no
// such file, it is not a regular file, it cannot be opened or nobody else
// holds a lock on it (a lock of the calling process itself never counts).
bool slot_lock_holder(const std::string& slot_dir, pid_t& holder);

}  // namespace client

#endif  // KALTO_TOOLS_CLIENT_SLOT_LOCK_H
