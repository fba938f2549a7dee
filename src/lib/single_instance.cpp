/*
 * Keeps one instance per user. instance_lock_dir picks the folder for the lock: XDG_RUNTIME_DIR,
 * or else a private per-user folder under the temporary folder. acquire_instance_lock takes a
 * non-blocking exclusive flock on a file in that folder. On success the descriptor stays open, so
 * the lock lasts until the process ends, and errors come back as text carrying the OS error
 * number.
 */
#include "lib/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "velto-single-instance";

std::string system_error_text(const std::string& what, int error) {
  // For example, ENOENT on Linux gives "what: No such file or directory (os error 2)".
  return what + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

// A folder only this user may use; refuses one that belongs to someone else,
// since another user could then hold our lock.
std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  // EEXIST is accepted because the folder may already exist from an earlier run; the check below
  // then decides whether it is usable.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_error_text("cannot create " + dir.string(), errno));
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in place of the folder fails the S_ISDIR
  // test.
  if (lstat(dir.c_str(), &info) != 0)
    return std::unexpected(system_error_text("cannot read " + dir.string(), errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid())
    return std::unexpected(dir.string() + " is not a folder of the current user");
  return {};
}

}  // namespace

std::expected<fs::path, std::string> instance_lock_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return fs::path(runtime);
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // For example, user id 1000 with the default temporary folder gives /tmp/velto-1000.
  const fs::path dir = temp / ("velto-" + std::to_string(getuid()));
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<InstanceLock, std::string> acquire_instance_lock(const fs::path& dir) {
  const fs::path file = dir / kLockName;
  // Deliberately never closed: the lock lives as long as the process.
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(system_error_text("cannot create " + file.string(), errno));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the other
  // instance.
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceLock::Acquired;
  const int error = errno;
  // Only the failed attempt closes its descriptor; errno was saved before close could change it.
  close(fd);
  if (error == EWOULDBLOCK) return InstanceLock::AlreadyHeld;
  return std::unexpected(system_error_text("cannot lock " + file.string(), error));
}

}  // namespace velto
