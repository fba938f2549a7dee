/*
 * Starts the desktop application. It prepares the image library and resets runs that were left
 * interrupted in the store. It then sets up the shell builder with its opener, file system and
 * dialog facilities, the app-state slot, the command handler and the exit hook. Next it builds the
 * configuration and runs the app. The configuration comes from app_context() on a separate thread
 * with an 8 MiB stack, and that thread is joined before the result is used. A failure there, or in
 * building the app, ends the process with exit code 101.
 */
#include "lib/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "image_processing/magick_env.h"
#include "lib/app_context.h"
#include "lib/dispatcher.h"
#include "lib/run_files.h"
#include "platform/shell.h"
#include "store/store.h"

namespace velto {

namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

struct ConfigurationJob {
  // The default holds an error until build_configuration overwrites it with app_context()'s
  // result.
  std::expected<AppContext, std::string> result = std::unexpected("not built");
};

void* build_configuration(void* job) {
  static_cast<ConfigurationJob*>(job)->result = app_context();
  return nullptr;
}

// Builds app_context() on a thread with an 8 MiB stack and waits for it.
AppContext configuration_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigurationStack);
  ConfigurationJob job;
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, &build_configuration, &job);
  pthread_attr_destroy(&attributes);
  if (started != 0) fatal_error("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "create-config");
  // The thread writes into job, which lives on this stack, so the result may only be read once the
  // join has returned.
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::cerr << "the generated configuration failed while it was being created: "
              << job.result.error() << std::endl;
    std::exit(101);
  }
  return std::move(*job.result);
}

}  // namespace

void fatal_error(const std::string& message) {
  std::cerr << "velto: " << message << std::endl;
  std::fflush(nullptr);
  // std::_Exit skips destructors and stream flushing, so the flush just before it is what gets the
  // message out.
  std::_Exit(101);
}

void run() {
  image::ensure_magick();
  store::reset_interrupted_runs_at_first_connection();
  auto builder = platform::default_builder();
  builder->facility(platform::Facility::Opener)
      .facility(platform::Facility::FileSystem)
      .facility(platform::Facility::Dialog)
      .manage(http_server::make_app_state_slot())
      .invoke_handler(&invoke_handler)
      .on_exit(&commands::end_run_files);
  AppContext context = configuration_on_large_stack();
  auto app = builder->build(std::move(context));
  if (!app) fatal_error("error while running the application: " + app.error());
  (*app)->run();
}

}  // namespace velto
