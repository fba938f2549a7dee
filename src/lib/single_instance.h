// One running instance per user session: an exclusive lock on a file named
// "velto-single-instance" in the session's runtime folder, held until the
// process ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velto {

enum class InstanceLock { Acquired, AlreadyHeld };

// The folder of the lock file: $XDG_RUNTIME_DIR, or, when it is unset or
// empty, a per-user folder under the system's temporary folder, created when
// missing and refused when it belongs to another user.
std::expected<std::filesystem::path, std::string> instance_lock_dir();

// Takes the lock in `dir`. Acquired: the descriptor stays open (and the lock
// held) for the life of the process. An error when the file cannot be created
// or locked for another reason.
std::expected<InstanceLock, std::string> acquire_instance_lock(const std::filesystem::path& dir);

}  // namespace velto
