// The messages between the program and its image workers, over a stream
// socket: a message is a few byte strings (a verb, then its values), so that
// a path that is not UTF-8 and an encoded image travel unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto::image::workers {

using Message = std::vector<std::string>;

// How a worker is started: the program's executable with these variables
// set, the socket on this descriptor.
inline constexpr int kChannelFd = 3;
inline constexpr const char* kKindVariable = "VELTO_IMAGE_WORKER";        // "background" or "processing"
inline constexpr const char* kParentVariable = "VELTO_IMAGE_WORKER_PARENT";  // the program's pid
// A worker whose allocation its memory bound refused ends with this code.
inline constexpr int kMemoryBoundExit = 86;
// A message the worker sends ahead of its answer starts with this part.
inline constexpr const char* kNote = "note";

// Writes `message` whole; false when the peer is gone.
bool send_message(int fd, const Message& message);

// The next message, or none when the peer closed the socket or sent
// something that is not a message.
std::optional<Message> receive_message(int fd);

}  // namespace velto::image::workers
