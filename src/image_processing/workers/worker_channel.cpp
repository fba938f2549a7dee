/*
 * Sends and receives the same framing, a 32-bit part count then each part's 64-bit length and
 * bytes, using non-blocking calls gated by poll so every transfer stops at a deadline. Failures
 * come back as a ChannelError: TooLate at the deadline, Unread on a reset or broken pipe, Closed
 * for other ends, NotAMessage for framing no Form allows. A Reader takes the verb first, picks the
 * Form whose verb and part count match, then bounds each later part by that Form's part_bytes; its
 * first byte can pull the deadline in to once_begun after that moment.
 */
#include "image_processing/workers/worker_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace velto::image::workers {

namespace {

// On the wire: the number of parts, then each part's length and bytes.
constexpr std::uint32_t kMaxParts = 16;
constexpr std::uint64_t kMaxVerbBytes = 16;
// A part is taken this much at a time, so that memory grows only with the
// bytes that actually came.
constexpr std::size_t kPiece = 1 << 20;

using Result = std::expected<void, ChannelError>;

// The time left until `by` for poll: -1 for none, at least 0.
int poll_timeout(Clock::time_point by) {
  // time_point::max() means no deadline, and poll's -1 waits forever.
  if (by == Clock::time_point::max()) return -1;
  // Rounding up makes 0.4 ms left poll for 1 ms instead of 0 and spinning; a past deadline gives a
  // negative count, clamped to 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(by - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Waits until `fd` is ready for `events` or the peer is gone.
Result wait_for(int fd, short events, Clock::time_point by) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int timeout = poll_timeout(by);
    const int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ChannelError::Closed);
    // Ready also covers a hung-up or failed socket, which poll reports whatever was asked; the
    // following send or recv then fails.
    if (n > 0) return {};
    // A timeout clamped to INT_MAX can end before `by`, so the clock decides between TooLate and
    // polling again.
    if (timeout >= 0 && Clock::now() >= by) return std::unexpected(ChannelError::TooLate);
  }
}

Result send_all(int fd, const char* data, std::size_t size, Clock::time_point by) {
  while (size > 0) {
    if (auto ready = wait_for(fd, POLLOUT, by); !ready) return ready;
    // MSG_DONTWAIT keeps a send from blocking past the deadline when poll's readiness covers fewer
    // bytes; EAGAIN goes back to waiting.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
      return std::unexpected(ChannelError::Unread);
    if (n <= 0) return std::unexpected(ChannelError::Closed);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

class Reader {
 public:
  Reader(int fd, const Deadline& deadline) : fd_(fd), deadline_(deadline), by_(deadline.by) {}

  Result exactly(char* data, std::size_t size) {
    while (size > 0) {
      if (auto ready = wait_for(fd_, POLLIN, by_); !ready) return ready;
      const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A stream socket whose peer closes with bytes still queued for it
      // reports the reset to us; a peer that read everything gives an end.
      if (n < 0 && errno == ECONNRESET && !started_) return std::unexpected(ChannelError::Unread);
      if (n <= 0) return std::unexpected(ChannelError::Closed);
      begun();
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return {};
  }

  template <typename T>
  std::expected<T, ChannelError> number() {
    char bytes[sizeof(T)];
    if (auto read = exactly(bytes, sizeof bytes); !read) return std::unexpected(read.error());
    T value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }

  // A part of at most `most` bytes.
  Result part(std::string& out, std::uint64_t most) {
    const auto size = number<std::uint64_t>();
    if (!size) return std::unexpected(size.error());
    // The length is checked before anything is allocated for it.
    if (*size > most) return std::unexpected(ChannelError::NotAMessage);
    out.clear();
    for (std::uint64_t left = *size; left > 0;) {
      // A 2.5 MiB part grows out to 1, 2, then 2.5 MiB, so a peer that claims a large length and
      // stops costs only what it sent.
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
      const std::size_t at = out.size();
      out.resize(at + piece);
      if (auto read = exactly(out.data() + at, piece); !read) return read;
      left -= piece;
    }
    return {};
  }

 private:
  // The first byte sets the deadline for the rest.
  void begun() {
    if (started_) return;
    started_ = true;
    const auto now = Clock::now();
    // Skips the tightening when now + once_begun would overflow; otherwise the earlier of the two
    // deadlines wins.
    if (deadline_.once_begun < Clock::time_point::max() - now)
      by_ = std::min(by_, now + deadline_.once_begun);
  }

  int fd_;
  Deadline deadline_;
  Clock::time_point by_;
  bool started_ = false;
};

}  // namespace

std::expected<void, ChannelError> send_message(int fd, const Message& message,
                                               Clock::time_point by) {
  // Each part's length joins the bytes still pending, so the count and the first length leave in a
  // single send.
  std::string head(sizeof(std::uint32_t), '\0');
  const auto count = static_cast<std::uint32_t>(message.size());
  std::memcpy(head.data(), &count, sizeof count);
  for (const auto& part : message) {
    const std::uint64_t size = part.size();
    head.append(reinterpret_cast<const char*>(&size), sizeof size);
    if (auto sent = send_all(fd, head.data(), head.size(), by); !sent) return sent;
    if (auto sent = send_all(fd, part.data(), part.size(), by); !sent) return sent;
    head.clear();
  }
  // With no parts, the head still holds the count alone.
  if (!head.empty()) return send_all(fd, head.data(), head.size(), by);
  return {};
}

std::expected<Message, ChannelError> receive_message(int fd, const Forms& forms,
                                                     const Deadline& deadline) {
  Reader reader(fd, deadline);
  const auto count = reader.number<std::uint32_t>();
  if (!count) return std::unexpected(count.error());
  // At least one part is needed, since the verb picks the form.
  if (*count == 0 || *count > kMaxParts) return std::unexpected(ChannelError::NotAMessage);
  Message message(1);
  // The verb is bounded by kMaxVerbBytes before any form is known.
  if (auto read = reader.part(message[0], kMaxVerbBytes); !read)
    return std::unexpected(read.error());
  const auto form = std::ranges::find_if(forms, [&](const Form& f) {
    // A Form with two part_bytes entries matches only a count of 3.
    return f.verb == message[0] && f.part_bytes.size() + 1 == *count;
  });
  if (form == forms.end()) return std::unexpected(ChannelError::NotAMessage);
  message.resize(*count);
  // Part i is bounded by part_bytes[i - 1], since the verb occupies index 0.
  for (std::size_t i = 1; i < message.size(); ++i)
    if (auto read = reader.part(message[i], form->part_bytes[i - 1]); !read)
      return std::unexpected(read.error());
  return message;
}

}  // namespace velto::image::workers
