// What the image commands ask of their workers, both sides: the program's
// side sends a request and turns the answer (or the worker's end) into the
// command's result; the worker's side runs the image work of in_process.h.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "image_processing/workers/in_process.h"
#include "image_processing/workers/worker_channel.h"

namespace velto::image {

std::expected<ImageInfo, std::string> image_info_in_worker(const std::string& path,
                                                           bool metadata = false);
std::expected<std::string, std::string> thumbnail_in_worker(const std::string& path,
                                                            std::uint64_t max);
std::expected<std::string, std::string> preview_in_worker(const std::string& path,
                                                          const ProcessingSettings& settings);
// The whole pipeline: the image work in a worker, then the file moved into
// place here. A cancel ends the worker at once and removes its temporary file.
std::expected<std::string, std::string> process_in_worker(const std::string& path,
                                                          const ProcessingSettings& settings,
                                                          std::uint64_t index);

namespace workers {
// The worker's side: the requests it serves, and one request run; `note`
// sends a message ahead of the answer.
const Forms& request_forms();
Message serve_request(const Message& request, const std::function<void(const Message&)>& note);
}  // namespace workers

}  // namespace velto::image
