// process_image as a processing run calls it. With `logId`, the log that the
// run made when it started, each file is recorded in the store the moment it
// ends, on the native side: its library status, its log item and the log's
// counts together. The run's log then keeps every file whose outcome is known,
// also when the page stops answering or the program ends in the middle of the
// run.
#pragma once

#include <chrono>

#include "lib/dispatcher.h"

namespace velto::commands {

// How long the program, once its window has gone, waits for the files in hand
// to be recorded: a cancel ends the image in flight at once, so this bounds
// only a store that does not answer.
inline constexpr std::chrono::milliseconds kRunFilesEndWait{1000};

// The dispatcher's handler of process_image: `inputPath`, `settings`,
// `batchIndex` and `logId` (optional, a signed 64-bit integer).
Handler process_image_handler();

// For the end of the program: cancels the image in flight, as Cancel does, and
// waits up to kRunFilesEndWait for the files in hand to be recorded, so that
// no output written to the folder is missing from its log.
void end_run_files();

}  // namespace velto::commands
