// The desktop program's entry point.
#include <cstdlib>

#include "image_processing/magick_env.h"
#include "image_processing/workers/workers.h"
#include "lib/run.h"
#include "lib/single_instance.h"

namespace velto {

// Guard, environment, then the application run.
int main_entry() {
  // Both failure paths end through fatal_error with exit code 101, before any of the environment
  // is set up.
  auto dir = instance_lock_dir();
  if (!dir) fatal_error("cannot create the single-instance lock: " + dir.error());
  auto lock = acquire_instance_lock(*dir);
  if (!lock) fatal_error("cannot create the single-instance lock: " + lock.error());
  // A second instance exits quietly with code 1.
  if (*lock == InstanceLock::AlreadyHeld) return 1;

  image::configure_magick_environment();
  run();
  return 0;
}

}  // namespace velto

int main() {
  // A process that serve_if_worker answers with a code exits with it, before the lock or the run
  // are touched.
  if (auto code = velto::image::workers::serve_if_worker()) return *code;
  return velto::main_entry();
}
