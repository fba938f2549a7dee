/*
 * base_dir answers the path a test stored under the mutex when one is set, and otherwise the
 * parent folder of the executable read from the /proc/self/exe link. An unreadable link, or a link
 * without a parent, gives no answer.
 */
#include "lib/paths.h"

#include <mutex>
#include <system_error>

namespace velto {

namespace fs = std::filesystem;

namespace {
std::mutex override_mutex;
std::optional<fs::path> base_override;
}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> base_dir() {
  {
    std::lock_guard lock(override_mutex);
    // The lock covers only the override, so reading the link happens unlocked.
    if (base_override) return base_override;
  }
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

void set_base_dir_for_tests(std::optional<fs::path> dir) {
  std::lock_guard lock(override_mutex);
  base_override = std::move(dir);
}

}  // namespace velto
