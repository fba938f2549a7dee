// The messages between the program and its image workers, over a stream
// socket: a message is a few byte strings (a verb, then its values), so that
// a path that is not UTF-8 and an encoded image travel unchanged.
//
// A worker decodes hostile files, so what it sends is read as input: each
// length is checked against the form the reader allows before anything is
// allocated for it, bytes are taken in bounded pieces, and a reader can give
// up at a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace velto::image::workers {

using Message = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// How a worker is started: the program's executable with these variables
// set, the socket on this descriptor.
inline constexpr int kChannelFd = 3;
inline constexpr const char* kKindVariable = "VELTO_IMAGE_WORKER";        // "background" or "processing"
inline constexpr const char* kParentVariable = "VELTO_IMAGE_WORKER_PARENT";  // the program's pid
// A worker whose allocation its memory bound refused ends with this code.
inline constexpr int kMemoryBoundExit = 86;
// A worker that could not start the thread it needs ends with this code.
inline constexpr int kNoThreadExit = 87;
// A message the worker sends ahead of its answer starts with this part.
inline constexpr const char* kNote = "note";

// One form a message may take: its first part, and the most bytes each part
// after it may have.
struct Form {
  std::string verb;
  std::vector<std::uint64_t> part_bytes;
};
using Forms = std::vector<Form>;

// What a reader waits for at most: the whole message by `by`, and once its
// first byte has come, the rest within `once_begun`.
struct Deadline {
  Clock::time_point by = Clock::time_point::max();
  Clock::duration once_begun = Clock::duration::max();
};

enum class ChannelError {
  Closed,       // the peer closed the socket, also in the middle of a message
  Unread,       // the peer ended before it had read all that was sent to it
  NotAMessage,  // what came fits none of the forms allowed
  TooLate,      // the deadline came first
};

// Writes `message` whole.
std::expected<void, ChannelError> send_message(int fd, const Message& message,
                                               Clock::time_point by = Clock::time_point::max());

// The next message, which must take one of `forms`.
std::expected<Message, ChannelError> receive_message(int fd, const Forms& forms,
                                                     const Deadline& deadline = {});

}  // namespace velto::image::workers
