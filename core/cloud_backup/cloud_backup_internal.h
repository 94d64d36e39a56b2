// What the cloud backup's files share: the lock that puts uploads, switching
// off and the cloud restore one after another.
#pragma once

#include <mutex>

namespace vorlen::cloud_backup::detail {

// Held for the whole of an upload, a switch-off or a cloud restore.
std::mutex& transfer_lock();

}  // namespace vorlen::cloud_backup::detail
