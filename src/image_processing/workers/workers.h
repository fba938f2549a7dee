// Image workers: every command that decodes a user's file runs the decoding
// in a process of its own, the program's executable started again as a
// worker. A decoder that crashes, a drawing that never ends or a file that
// asks for gigabytes then costs that file only, and a cancel can end the work
// at once, whatever it is doing.
//
// A worker serves one request at a time over a socket, under bounds that the
// kernel holds: memory for every worker, processor time per file for the
// background commands; the program adds a bound on the wall-clock time of a
// background request. A worker starts with its standard streams on
// /dev/null and the socket, and no other descriptor of the program's. What
// it sends is checked as any input is. Workers start on first use, are
// reused, end after a while idle and end with the program, also when it is
// killed; each is reaped as soon as it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "image_processing/workers/worker_channel.h"

namespace velto::image::workers {

enum class Kind {
  // Information, folder scans, thumbnails and previews: bounded in memory
  // and in processor time per file.
  Background,
  // The pipeline: a larger memory bound and no time bound, since the user
  // sees its progress and can cancel it.
  Processing,
};

// The memory a worker of `kind` may hold, and the processor time a background
// worker may spend on one file.
std::uint64_t memory_bound(Kind kind);
inline constexpr unsigned kBackgroundSeconds = 30;
// The wall-clock time a background request may take, from the request to
// its whole answer: the processor-time bound cannot see a worker that waits
// or is stopped.
inline constexpr std::chrono::seconds kBackgroundWallBound{2 * kBackgroundSeconds};

// AddressSanitizer brings its own allocator, whose shadow memory the kernel's
// data limit would count: a build with it holds a worker's memory through
// the sanitizer's largest allocation instead (a larger one fails), and no
// worker ends with kMemoryBoundExit.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKernelMemoryBound = false;
#else
inline constexpr bool kKernelMemoryBound = true;
#endif

// Why a worker ended without answering.
struct Ended {
  bool cancelled = false;  // stopped by cancel_processing_in_flight
  std::string cause;       // the bound it passed, or how it ended
};

// Notes a worker sends before its answer (the temporary file it is about to
// create), in order.
using NoteHandler = std::function<void(const Message&)>;

// What an answer may be: the forms it may take (notes included), and what
// else it must satisfy (numbers that read as numbers), checked before the
// worker serves again.
struct Answers {
  Forms forms;
  std::function<bool(const Message&)> accept = [](const Message&) { return true; };
};

// The cause of an answer that is none of those its request allows.
inline constexpr const char* kNotAnAnswer = "the image worker sent something that is not an answer";

// Runs `request` in a worker of `kind` and gives its answer. Whatever else
// the worker sends, or a background request past kBackgroundWallBound, ends
// the worker and fails with the cause.
std::expected<Message, Ended> run(Kind kind, const Message& request, const Answers& answers,
                                  const NoteHandler& on_note = {});

// Ends every processing worker at work now; their requests end as cancelled.
void cancel_processing_in_flight();

// Ends the idle workers now and waits for them: for a program that wants
// their resource use counted in its own before it exits.
void end_idle_workers();

// When this process was started as an image worker: serves requests until
// the program closes the socket and gives the exit code. Every program's
// main calls it first. A process that has the worker's variables but was not
// started by its program as a worker is refused with a message.
std::optional<int> serve_if_worker();

// The program this process works for: in an image worker the program that
// started it, else this process itself.
pid_t program_pid();

// Holds this process to the memory bound of `kind`: an allocation that the
// bound refuses ends the process with kMemoryBoundExit (nothing under
// AddressSanitizer). A worker does this at its start.
void hold_memory_bound(Kind kind);

namespace testing {
// Sets the wall-clock bound of background requests in place of
// kBackgroundWallBound, for the requests that start after it.
void set_background_wall_bound(std::chrono::seconds bound);
}  // namespace testing

}  // namespace velto::image::workers
