/*
 * Frames a Message on a stream socket as a 32-bit part count, then each part's 64-bit length and
 * bytes, with numbers in host byte order as memcpy lays them out. send_message and receive_message
 * mirror each other over loops that retry on EINTR and treat any other error or a zero-byte
 * transfer as the peer being gone. The receiver checks the count against kMaxParts and each length
 * against kMaxPartBytes before allocating for them.
 */
#include "image_processing/worker_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace velto::image::workers {

namespace {

// A message holds at most a verb and four values; one value at most an
// encoded image of the largest size a thumbnail or preview can have.
constexpr std::uint32_t kMaxParts = 16;
// 2ull << 30 is 2 GiB per part.
constexpr std::uint64_t kMaxPartBytes = 2ull << 30;

// send may write fewer bytes than asked, hence the loop; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, so false comes back rather than the process ending.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// recv returning 0 means the peer closed; like an error, it fails the whole read even partway
// through a value.
bool receive_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

template <typename T>
bool send_number(int fd, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return send_all(fd, bytes, sizeof bytes);
}

template <typename T>
std::optional<T> receive_number(int fd) {
  char bytes[sizeof(T)];
  if (!receive_all(fd, bytes, sizeof bytes)) return std::nullopt;
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

bool send_message(int fd, const Message& message) {
  if (!send_number<std::uint32_t>(fd, static_cast<std::uint32_t>(message.size()))) return false;
  for (const auto& part : message)
    if (!send_number<std::uint64_t>(fd, part.size()) || !send_all(fd, part.data(), part.size()))
      return false;
  return true;
}

std::optional<Message> receive_message(int fd) {
  const auto count = receive_number<std::uint32_t>(fd);
  if (!count || *count > kMaxParts) return std::nullopt;
  // A count of 0 yields an empty message, returned as is.
  Message message(*count);
  for (auto& part : message) {
    const auto size = receive_number<std::uint64_t>(fd);
    if (!size || *size > kMaxPartBytes) return std::nullopt;
    part.resize(*size);
    if (!receive_all(fd, part.data(), part.size())) return std::nullopt;
  }
  return message;
}

}  // namespace velto::image::workers
