// The application run: image-library set-up, shell assembly, configuration
// and the event loop. Called by the entry point once the single-instance
// guard and the environment are in place.
#pragma once

#include <string>

namespace velto {

// Writes the message to the standard error stream and ends the process with
// exit code 101.
[[noreturn]] void fatal_error(const std::string& message);

// Does not return in practice: the shell ends the process when its window
// closes.
void run();

}  // namespace velto
