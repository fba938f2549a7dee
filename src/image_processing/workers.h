// Image workers: every command that decodes a user's file runs the decoding
// in a process of its own, the program's executable started again as a
// worker. A decoder that crashes, a drawing that never ends or a file that
// asks for gigabytes then costs that file only, and a cancel can end the work
// at once, whatever it is doing.
//
// A worker serves one request at a time over a socket, under bounds that the
// kernel holds: memory for every worker, processor time per file for the
// background commands. Workers start on first use, are reused, end after a
// while idle and end with the program, also when it is killed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "image_processing/worker_channel.h"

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

// Why a worker ended without answering.
struct Ended {
  bool cancelled = false;  // stopped by cancel_processing_in_flight
  std::string cause;       // the bound it passed, or how it ended
};

// Notes a worker sends before its answer (the temporary file it is about to
// create), in order.
using NoteHandler = std::function<void(const Message&)>;

// Runs `request` in a worker of `kind` and gives its answer.
std::expected<Message, Ended> run(Kind kind, const Message& request,
                                  const NoteHandler& on_note = {});

// Ends every processing worker at work now; their requests end as cancelled.
void cancel_processing_in_flight();

// Ends the idle workers now and waits for them: for a program that wants
// their resource use counted in its own before it exits.
void end_idle_workers();

// When this process was started as an image worker: serves requests until
// the program closes the socket and gives the exit code. Every program's
// main calls it first.
std::optional<int> serve_if_worker();

}  // namespace velto::image::workers
